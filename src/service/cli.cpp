#include "src/service/cli.hpp"

#include "support/log.hpp"
#include "support/runtime.hpp"

namespace cli {

void spawn_cli_sync_task(host::App&) {
  runtime::spawn(
      []() -> runtime::Task<void> {
        co_await runtime::blocking([] {
          support::log::info("ridavavoviz_lib::cli", "No CLI installation found, skipping sync");
        });
      },
      "cli-sync");
}

}  // namespace cli
