#include "edu-gateway/src/models.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace edu_gateway::models {

namespace {

constexpr std::size_t max_entries = 64;
constexpr std::size_t max_name_chars = 64;
constexpr std::uint64_t min_tokens = 1000;
constexpr std::uint64_t max_context = 10'000'000;

// Decodes UTF-8 (already validated by the JSON reader) into scalar values.
std::vector<char32_t> scalars(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < text.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(v);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool usable_name(const std::string& name) {
  const auto chars = scalars(name);
  if (chars.size() > max_name_chars) return false;
  if (std::any_of(chars.begin(), chars.end(), control)) return false;
  return !std::all_of(chars.begin(), chars.end(), white_space);
}

std::optional<std::pair<std::string, ModelSpec>> entry(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = element.find(key);
    return it == element.end() ? nullptr : &*it;
  };
  const auto *id = member("id"), *name = member("name"), *context = member("context"), *output = member("output"),
             *image = member("image"), *reasoning = member("reasoning"), *attachment = member("attachment"),
             *api = member("api");
  if (!id || !id->is_string() || !name || !name->is_string() || !context || !context->is_number_unsigned() ||
      !output || !output->is_number_unsigned() || !image || !image->is_boolean() || !reasoning ||
      !reasoning->is_boolean() || !attachment || !attachment->is_boolean() || !api || !api->is_string())
    return std::nullopt;
  ModelSpec spec;
  const auto& api_text = api->get_ref<const std::string&>();
  if (api_text == "chat") spec.api = Api::chat;
  else if (api_text == "messages") spec.api = Api::messages;
  else return std::nullopt;
  spec.name = name->get<std::string>();
  spec.context = context->get<std::uint64_t>();
  spec.output = output->get<std::uint64_t>();
  spec.image = image->get<bool>();
  spec.reasoning = reasoning->get<bool>();
  spec.attachment = attachment->get<bool>();
  if (!usable_name(spec.name)) return std::nullopt;
  if (spec.context < min_tokens || spec.context > max_context) return std::nullopt;
  if (spec.output < min_tokens || spec.output > spec.context) return std::nullopt;
  return std::pair{id->get<std::string>(), std::move(spec)};
}

}  // namespace

Catalog catalog(const nlohmann::json* value, const std::vector<std::string>& models) {
  Catalog out;
  if (!value || !value->is_array() || value->size() > max_entries) return out;
  for (const auto& element : *value) {
    auto usable = entry(element);
    if (!usable) continue;
    if (std::find(models.begin(), models.end(), usable->first) == models.end()) continue;
    out.emplace(std::move(usable->first), std::move(usable->second));  // the first usable entry wins
  }
  return out;
}

}  // namespace edu_gateway::models
