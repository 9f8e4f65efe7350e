// Names that never reach the local service, whoever set them: service,
// provider and gateway keys and endpoints, account, device, project and gateway
// tokens, test and model-catalogue overrides, and the private-volume markers.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

inline constexpr std::array<std::string_view, 37> scrub_list{
    "RIDAVAVOVIZ_CONFIG",
    "RIDAVAVOVIZ_PERMISSION",
    "RIDAVAVOVIZ_TEST_MANAGED_CONFIG_DIR",
    "RIDAVAVOVIZ_TEST_HOME",
    "RIDAVAVOVIZ_MODELS_URL",
    "RIDAVAVOVIZ_MODELS_PATH",
    "RIDAVAVOVIZ_ENABLE_EXPERIMENTAL_MODELS",
    "ORVELLA_GATEWAY_TOKEN",
    "ORVELLA_AI_GATEWAY_BILLING",
    "ORVELLA_CONSOLE_URL",
    "ORVELLA_AI_GATEWAY_URL",
    "ORVELLA_LICENSE_TOKEN",
    "ORVELLA_DEVICE_ID",
    "ORVELLA_EDU_TASK_IDENTITY",
    "ORVELLA_PROJECT_ID",
    "ORVELLA_PROJECT_TOKEN",
    "ORVELLA_API_KEY",
    "AI_GATEWAY_API_KEY",
    "VERCEL_OIDC_TOKEN",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "ZHIPU_API_KEY",
    "KIMI_API_KEY",
    "GITHUB_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "RIDAVAVOVIZ_STORAGE_URL",
    "RIDAVAVOVIZ_STORAGE_API_KEY",
    "FLY_APP_NAME",
    "ORVELLA_PRIVATE_ROOT",
    "ORVELLA_PRIVATE_ACCOUNT",
    "ORVELLA_PRIVATE_REQUIRED",
    "ORVELLA_PRIVATE_LEGACY_DESKTOP",
    "ORVELLA_PRIVATE_LEGACY_IMPORT",
    "ORVELLA_PRIVATE_LEGACY_LOGS",
    "ORVELLA_PRIVATE_LEGACY_USER",
};

// Removes every name of the list from a child's environment ("NAME=value"
// entries), in the list's order; the last change before the local service is
// spawned.
void scrub(std::vector<std::string>& environment);

}  // namespace cli
