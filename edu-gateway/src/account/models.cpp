/*
 * Turns the credential's "catalog" value into a map of model descriptions and answers lookups by
 * id. catalog() passes the array's elements through entry(), which accepts an element whole or not
 * at all, and keeps those whose id is among the student's models. lookup() prefers that map and
 * falls back to describe(), which reads the built-in table or fills in plain defaults. No mutable
 * state is kept between calls.
 */
#include "edu-gateway/src/account/models.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "edu-gateway/src/text.hpp"
#include "support/json.hpp"

namespace edu_gateway::models {
namespace {

// The limits are inclusive and judge catalogue elements; built-in rows and the defaults of
// describe() do not pass through them.
constexpr std::uint64_t min_context = 1000;
constexpr std::uint64_t max_context = 10'000'000;
constexpr std::uint64_t min_output = 1000;
constexpr std::size_t max_name_chars = 64;

struct Row {
  std::string_view id;
  std::string_view name;
  std::uint64_t context;
  std::uint64_t output;
  bool image;  // image input and attachments go together in every row
  bool reasoning;
};

constexpr std::array<Row, 7> builtin{{
    {"openai/gpt-6-luna", "GPT-6 Luna", 272000, 128000, true, true},
    {"openai/gpt-6.1-sol", "GPT-6.1 Sol", 272000, 128000, true, true},
    {"anthropic/claude-sonnet-5.5", "Claude Sonnet 5.5", 200000, 128000, true, true},
    {"anthropic/claude-haiku-5.5", "Claude Haiku 5.5", 100000, 64000, true, true},
    {"zai/glm-5.3-flash", "GLM 5.3 Flash", 256000, 64000, true, false},
    {"deepseek/deepseek-v4-flash", "DeepSeek V4 Flash", 256000, 64000, false, false},
    {default_model_id, "Orvella Turbo 1.0", 256000, 32000, false, false},
}};

// Serves describe(); a catalogue element names its protocol itself. The slash is part of the test,
// so "anthropic/x" gives messages and "anthropic-x" gives chat.
Api api_of(std::string_view id) { return id.starts_with("anthropic/") ? Api::messages : Api::chat; }

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<bool> boolean(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Takes either of the library's integer kinds when the value is not negative. 1000 reads; -1,
// 1000.0 and "1000" do not.
std::optional<std::uint64_t> count(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The pointer refers into the JSON document and is good only while that document lives unchanged.
const std::string* string(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Trimming only detects a blank name. The limit counts the scalars of the whole name, outer spaces
// included, because the name is stored untrimmed.
bool usable_name(const std::string& name) {
  const auto trimmed = text::trim(name);
  if (!trimmed || trimmed->empty()) return false;
  const auto chars = text::scalar_count(name);
  if (!chars || *chars > max_name_chars) return false;
  return text::all_of(name, [](char32_t c) { return !text::is_control(c); });
}

// One element of "catalog" as an id and its description, or none when any
// rule fails.
std::optional<std::pair<std::string, ModelSpec>> entry(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto* id = string(element, "id");
  const auto* name = string(element, "name");
  const auto* api = string(element, "api");
  const auto context = count(element, "context");
  const auto output = count(element, "output");
  const auto image = boolean(element, "image");
  const auto reasoning = boolean(element, "reasoning");
  const auto attachment = boolean(element, "attachment");
  // This tests presence, not value: an "image" of false is accepted, a missing one is not.
  if (!id || !name || !api || !context || !output || !image || !reasoning || !attachment) return std::nullopt;
  Api protocol;
  if (*api == "chat")
    protocol = Api::chat;
  else if (*api == "messages")
    protocol = Api::messages;
  else
    return std::nullopt;
  if (!usable_name(*name)) return std::nullopt;
  if (*context < min_context || *context > max_context) return std::nullopt;
  // With a context of 8000, an output of 8000 passes and 8001 is refused.
  if (*output < min_output || *output > *context) return std::nullopt;
  return std::pair{*id, ModelSpec{*name, *context, *output, *image, *reasoning, *attachment, protocol}};
}

}  // namespace

Catalog catalog(const nlohmann::json* value, const std::vector<std::string>& models) {
  Catalog out;
  if (!value || !value->is_array() || value->size() > max_catalog_entries) return out;
  for (const auto& element : *value) {
    auto usable = entry(element);
    if (!usable) continue;
    if (std::find(models.begin(), models.end(), usable->first) == models.end()) continue;
    // try_emplace leaves an existing entry untouched, which is what makes the first usable element
    // win.
    out.try_emplace(std::move(usable->first), std::move(usable->second));
  }
  return out;
}

ModelSpec describe(std::string_view id) {
  for (const auto& row : builtin) {
    // row.image is passed twice, the second time as the attachment flag.
    if (row.id == id)
      return {std::string(row.name), row.context, row.output, row.image, row.reasoning, row.image, api_of(id)};
  }
  return {std::string(id), 128000, 16000, false, false, false, api_of(id)};
}

ModelSpec lookup(const Catalog& catalog, std::string_view id) {
  const auto it = catalog.find(std::string(id));
  return it != catalog.end() ? it->second : describe(id);
}

}  // namespace edu_gateway::models
