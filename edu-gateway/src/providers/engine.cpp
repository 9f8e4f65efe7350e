/*
 * Turns a GatewayView into the environment variables the local service is started with.
 * environment is the outer step: it has config_content build the JSON, writes that as the value of
 * one variable, then appends switches, directories and service addresses. Both strip the base URL
 * through service_base, so paths are joined to the same root. student_root computes a directory
 * path of the kind environment takes as its second argument. Nothing is kept between calls;
 * results depend on the arguments and on constant tables.
 */
#include "edu-gateway/src/providers/engine.hpp"

#include <algorithm>
#include <array>

#include "edu-gateway/src/providers/providers.hpp"
#include "edu-gateway/src/text.hpp"
#include "support/crypto.hpp"

namespace edu_gateway::engine {

namespace {

using Json = nlohmann::json;

// The coding-plan providers the local service knows, with their vendors.
constexpr std::array<std::pair<std::string_view, plans::Vendor>, 4> plan_providers{{
    {"zhipuai-coding-plan", plans::Vendor::bigmodel_coding},
    {"zai-coding-plan", plans::Vendor::zai_coding},
    {"kimi-code-plan-cn", plans::Vendor::kimi_code},
    {"kimi-code-plan-global", plans::Vendor::kimi_code_intl},
}};

// These ids go into "enabled_providers". The four plan ids stand here as well as in
// plan_providers, which only adds their "provider" entries, so a new plan needs a line in both.
constexpr std::array<std::string_view, 7> builtin_providers{
    "openai",          "anthropic",         "github-copilot",       "zhipuai-coding-plan",
    "zai-coding-plan", "kimi-code-plan-cn", "kimi-code-plan-global"};

// The base URL without every trailing "/v1".
std::string service_base(std::string_view base_url) {
  while (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url);
}

// The text of a path, ill-formed UTF-8 replaced by U+FFFD (one per maximal
// ill-formed part).
std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // next moves i past one character or one ill-formed part, so the start must be saved first to
    // copy the bytes between the two.
    const std::size_t start = i;
    if (text::next(bytes, i) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes, start, i - start);
  }
  return out;
}

Json model_entry(const models::ModelSpec& d) {
  Json entry{{"attachment", d.attachment},
             {"limit", {{"context", d.context}, {"output", d.output}}},
             {"modalities",
              {{"input", d.image ? Json::array({"text", "image"}) : Json::array({"text"})},
               {"output", Json::array({"text"})}}},
             {"name", d.name},
             {"reasoning", d.reasoning},
             {"temperature", true},
             {"tool_call", true}};
  // Models of another API get no "provider" key here, which leaves them with the "npm" package
  // named for the whole "edu" provider in config_content.
  if (d.api == models::Api::messages) entry["provider"] = Json{{"npm", "@ai-sdk/anthropic"}};
  return entry;
}

// Takes the first candidate that the student's list contains, so the result is in view.models or
// absent. With models "a" and "c", a default of "b" is passed over; if the built-in default is not
// listed either, "a" is chosen.
std::optional<std::string> chosen_model(const GatewayView& view) {
  const auto listed = [&](std::string_view id) {
    return std::find(view.models.begin(), view.models.end(), id) != view.models.end();
  };
  if (view.default_model && listed(*view.default_model)) return view.default_model;
  if (listed(models::default_model_id)) return std::string(models::default_model_id);
  if (!view.models.empty()) return view.models.front();
  return std::nullopt;
}

}  // namespace

Json config_content(const GatewayView& view) {
  const std::string base = service_base(view.base_url);

  // Starting from an explicit object makes an empty model list come out as {} rather than null.
  Json edu_models = Json::object();
  for (const auto& id : view.models) edu_models[id] = model_entry(models::lookup(view.catalog, id));

  Json permission = Json::object();
  for (const char* tool : {"site_publish", "image_generate", "video_generate"}) {
    // image_generate loses its denial under the same condition that makes environment hand out the
    // image address and token; the two must stay in step. The string_view makes this a comparison
    // of text, not of pointers.
    if (view.images && std::string_view(tool) == "image_generate") continue;
    permission[tool] = "deny";
  }

  Json enabled = Json::array({"edu"});
  for (const auto& slot : providers::slot_ids()) enabled.push_back(slot);
  for (const auto id : builtin_providers) enabled.push_back(id);

  Json provider = Json::object();
  // expose() puts the key's text into the returned object, so whatever handles this content, or
  // the variable made from it, handles the secret too.
  provider["edu"] = Json{
      {"api", view.base_url},
      {"env", Json::array()},
      {"models", std::move(edu_models)},
      {"name", "Orvella Edu"},
      {"npm", "@ai-sdk/openai-compatible"},
      {"options", {{"apiKey", std::string(view.key.expose())}, {"baseURL", view.base_url}, {"litellmProxy", true}}},
      {"whitelist", view.models}};
  for (const auto& [id, vendor] : plan_providers)
    provider[std::string(id)] = Json{{"plan", {{"batchAllowed", false}, {"vendor", vendor}}}};

  Json content{{"disabled_providers", Json::array()},
               {"share", "disabled"},
               {"autoupdate", false},
               {"ccm", {{"inject", false}}},
               {"archive", {{"enabled", true}, {"upload", {{"url", base + "/archive"}}}}},
               {"permission", std::move(permission)},
               {"provider", std::move(provider)},
               {"enabled_providers", std::move(enabled)}};
  // The "edu/" prefix must equal the provider key set above. With no models the "model" key is
  // left out altogether.
  if (const auto model = chosen_model(view)) content["model"] = "edu/" + *model;
  return content;
}

std::vector<Variable> environment(const GatewayView& view, const std::filesystem::path& student_root) {
  const std::string base = service_base(view.base_url);
  const std::string key(view.key.expose());
  std::vector<Variable> out;
  // An indent of -1 gives one compact line. The replace handler turns ill-formed UTF-8 into
  // U+FFFD, where the default handler would throw.
  out.emplace_back("RIDAVAVOVIZ_CONFIG_CONTENT",
                   config_content(view).dump(-1, ' ', false, Json::error_handler_t::replace));
  for (const char* name :
       {"RIDAVAVOVIZ_DISABLE_MODELS_FETCH", "RIDAVAVOVIZ_DISABLE_AUTOUPDATE", "RIDAVAVOVIZ_DISABLE_CONFIG_INSTALL",
        "RIDAVAVOVIZ_DISABLE_DEFAULT_PLUGINS", "RIDAVAVOVIZ_DISABLE_SHARE", "RIDAVAVOVIZ_DISABLE_PROJECT_CONFIG",
        "RIDAVAVOVIZ_DISABLE_HOME_CONFIG"})
    out.emplace_back(name, "1");
  out.emplace_back("RIDAVAVOVIZ_PROVIDER_LABEL", "edu=Kestrant");
  // This directory lies inside XDG_CONFIG_HOME: a root of /r gives /r/config/edu and /r/config.
  // The paths are only written out as text, not created.
  out.emplace_back("RIDAVAVOVIZ_CONFIG_DIR", path_text(student_root / "config" / "edu"));
  out.emplace_back("XDG_DATA_HOME", path_text(student_root / "data"));
  out.emplace_back("XDG_CONFIG_HOME", path_text(student_root / "config"));
  out.emplace_back("XDG_CACHE_HOME", path_text(student_root / "cache"));
  out.emplace_back("XDG_STATE_HOME", path_text(student_root / "state"));
  out.emplace_back("TMPDIR", path_text(student_root / "tmp"));
  if (view.images) {
    out.emplace_back("RIDAVAVOVIZ_EDU_IMAGE_URL", base + "/v3/ai");
    out.emplace_back("RIDAVAVOVIZ_EDU_IMAGE_TOKEN", key);
    out.emplace_back("RIDAVAVOVIZ_EDU_IMAGE_MODEL", view.images->generate);
    out.emplace_back("RIDAVAVOVIZ_EDU_IMAGE_EDIT_MODEL", view.images->edit);
  }
  if (view.latex) {
    out.emplace_back("RIDAVAVOVIZ_LATEX_SERVICE_URL", base + "/latex");
    out.emplace_back("RIDAVAVOVIZ_LATEX_SERVICE_TOKEN", key);
  }
  if (view.citation) {
    out.emplace_back("RIDAVAVOVIZ_CITATION_SERVICE_URL", base + "/citation");
    out.emplace_back("RIDAVAVOVIZ_CITATION_SERVICE_TOKEN", key);
  }
  out.emplace_back("RIDAVAVOVIZ_DISABLE_LATEX_ONLINE", "1");
  return out;
}

std::filesystem::path student_root(const std::filesystem::path& data_home, std::string_view student) {
  const auto digest = support::crypto::sha256(student);
  // The explicit length matters because digest bytes may be zero. Sixteen bytes give 32 hex
  // digits, and since only the digest enters the path, a "/" or ".." in the student text cannot
  // change the directory.
  const std::string first_half(reinterpret_cast<const char*>(digest.data()), 16);
  return data_home / "edu" / "students" / support::crypto::hex_encode(first_half);
}

}  // namespace edu_gateway::engine
