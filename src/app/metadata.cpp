#include "src/app/metadata.hpp"

#include <expected>
#include <tuple>

#include "src/app/command_table.hpp"
#include "src/app/event_rows.hpp"

namespace metadata {

const Json* TypeCollection::find(std::string_view id) const {
  const auto it = index_.find(std::string(id));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Json* TypeCollection::find(std::string_view id) {
  const auto it = index_.find(std::string(id));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void TypeCollection::insert(std::string id, Json entry) {
  if (index_.contains(id)) return;
  index_.emplace(id, entries_.size());
  entries_.emplace_back(std::move(id), std::move(entry));
}

Json TypeCollection::to_json() const {
  Json out = Json::object();
  for (const auto& [id, entry] : entries_) out[id] = entry;
  return out;
}

Json named_entry(std::string_view id, Json shape, Json generics, std::string_view documentation) {
  const auto split = id.rfind("::");
  const auto name = split == std::string_view::npos ? id : id.substr(split + 2);
  const auto module_path = split == std::string_view::npos ? std::string_view() : id.substr(0, split);
  return {{"name", name},           {"module_path", module_path},      {"documentation", documentation},
          {"deprecation", nullptr}, {"generics", std::move(generics)}, {"shape", std::move(shape)}};
}

Json field_entry(std::string_view name, std::string_view wire, Json type, std::string_view documentation,
                 bool omissible) {
  return {{"name", name},
          {"wire", wire},
          {"type", std::move(type)},
          {"omissible", omissible},
          {"documentation", documentation}};
}

Json reference_to(std::string_view id, Json generics) {
  return {{"kind", "reference"}, {"name", id}, {"generics", std::move(generics)}};
}

// Written in lower case; "default" is no identifier.
template <>
Json shape<appearance::DockIconChoice>(TypeCollection&) {
  Json variants = Json::array();
  for (const auto choice : appearance::kChoices) {
    variants.push_back({{"name", std::string(appearance::choice_label(choice))},
                        {"wire", std::string(appearance::choice_name(choice))}});
  }
  return {{"kind", "enum"}, {"variants", std::move(variants)}};
}

namespace {

Json field(std::string_view name, Json type) { return field_entry(name, name, std::move(type)); }

Json variant(std::string_view name, std::string_view wire, Json fields = Json::array()) {
  return {{"name", name}, {"wire", wire}, {"fields", std::move(fields)}};
}

}  // namespace

template <>
Json shape<server::ServerReadyData>(TypeCollection& types) {
  return {{"kind", "record"},
          {"rename_all", nullptr},
          {"deny_unknown_fields", false},
          {"fields", Json::array({field("url", describe<std::string>(types)),
                                  field("username", describe<std::optional<std::string>>(types)),
                                  field("password", describe<std::optional<std::string>>(types)),
                                  field("is_sidecar", describe<bool>(types))})}};
}

template <>
Json shape<server::InitStep>(TypeCollection& types) {
  return {
      {"kind", "tagged"},
      {"tag", "phase"},
      {"content", nullptr},
      {"variants", Json::array({variant("ServerWaiting", "server_waiting"),
                                variant("ServerConnecting", "server_connecting",
                                        Json::array({field("connection", describe<server::ServerReadyData>(types))})),
                                variant("SqliteWaiting", "sqlite_waiting"), variant("Done", "done")})}};
}

// An epoch is a plain number to the page.
template <>
Json shape<computer::control::ComputerControlEpoch>(TypeCollection& types) {
  return describe<std::uint64_t>(types);
}

// One object whose "type" holds the variant's tag beside the variant's fields.
template <>
Json shape<computer::ComputerAction>(TypeCollection& types) {
  const auto member = [](std::string_view name, std::string_view wire, Json type) -> Json {
    return field_entry(name, wire, std::move(type));
  };
  const Json f64 = describe<double>(types);
  const Json u32 = describe<std::uint32_t>(types);
  const Json i32 = describe<std::int32_t>(types);
  const Json text = describe<std::string>(types);
  const Json duration = describe<std::optional<std::uint32_t>>(types);
  const Json x = member("x", "x", f64);
  const Json y = member("y", "y", f64);
  return {{"kind", "tagged"},
          {"tag", "type"},
          {"content", nullptr},
          {"variants",
           Json::array({
               variant("Open", "open"),
               variant("Activate", "activate"),
               variant("Perform", "perform",
                       Json::array({member("snapshot_id", "snapshotId", text), member("element_id", "elementId", u32),
                                    member("action", "action", text)})),
               variant("SetValue", "setValue",
                       Json::array({member("snapshot_id", "snapshotId", text), member("element_id", "elementId", u32),
                                    member("value", "value", text)})),
               variant("Click", "click", Json::array({x, y, member("right", "right", describe<bool>(types))})),
               variant("Move", "move", Json::array({x, y, member("duration_ms", "durationMs", duration)})),
               variant("Drag", "drag",
                       Json::array({member("from_x", "fromX", f64), member("from_y", "fromY", f64),
                                    member("to_x", "toX", f64), member("to_y", "toY", f64),
                                    member("duration_ms", "durationMs", duration)})),
               variant("Type", "type", Json::array({member("text", "text", text)})),
               variant("Key", "key",
                       Json::array({member("key", "key", text),
                                    member("modifiers", "modifiers", describe<std::vector<std::string>>(types))})),
               variant("Scroll", "scroll",
                       Json::array({x, y, member("dx", "dx", i32), member("dy", "dy", i32)})),
           })}};
}

// The pet page's action: "type" beside the kind's fields, in their order.
template <>
Json shape<companion_records::CompanionWindowAction>(TypeCollection& types) {
  const auto member = [](std::string_view name, Json type) -> Json { return field_entry(name, name, std::move(type)); };
  const Json text = member("token", describe<std::string>(types));
  const Json flag = describe<bool>(types);
  return {{"kind", "tagged"},
          {"tag", "type"},
          {"content", nullptr},
          {"variants",
           Json::array({
               variant("Open", "open", Json::array({member("taskID", describe<std::string>(types))})),
               variant("Voice", "voice", Json::array({text, member("active", flag)})),
               variant("Mute", "mute", Json::array({text, member("muted", flag)})),
               variant("Output", "output", Json::array({text, member("muted", flag)})),
               variant("Review", "review", Json::array({text})),
               variant("Screen", "screen", Json::array({text})),
               variant("Submit", "submit",
                       Json::array({text, member("text", describe<std::string>(types)),
                                    member("context", describe<std::optional<std::vector<std::string>>>(types)),
                                    member("id", describe<std::optional<std::string>>(types))})),
               variant("Layout", "layout", Json::array({member("height", describe<std::uint16_t>(types))})),
               variant("Paint", "paint", Json::array({member("image", describe<std::string>(types))})),
               variant("Hide", "hide"),
               variant("Drag", "drag"),
               variant("Expand", "expand", Json::array({member("expanded", flag)})),
           })}};
}

template <>
Json shape<cli::sqlite_migration::SqliteMigrationProgress>(TypeCollection& types) {
  return {
      {"kind", "tagged"},
      {"tag", "type"},
      {"content", "value"},
      {"variants",
       Json::array({variant("InProgress", "InProgress", Json::array({field("value", describe<std::uint8_t>(types))})),
                    variant("Done", "Done")})}};
}

template <>
Json shape<window_commands::LinuxDisplayBackend>(TypeCollection&) {
  return {
      {"kind", "enum"},
      {"variants", Json::array({{{"name", "Wayland"}, {"wire", "wayland"}}, {{"name", "Auto"}, {"wire", "auto"}}})}};
}

template <>
Json shape<init_progress::LoadingWindowComplete>(TypeCollection&) {
  return {{"kind", "null"}};
}

template <>
Json shape<edu::session::EduPlanVendor>(TypeCollection&) {
  Json variants = Json::array();
  for (const auto vendor : {edu::session::EduPlanVendor::openai_chatgpt, edu::session::EduPlanVendor::bigmodel_coding,
                            edu::session::EduPlanVendor::zai_coding, edu::session::EduPlanVendor::kimi_code,
                            edu::session::EduPlanVendor::kimi_code_intl})
    variants.push_back({{"name", std::string(edu::session::vendor_text(vendor))},
                        {"wire", std::string(edu::session::vendor_text(vendor))}});
  return {{"kind", "enum"}, {"variants", std::move(variants)}};
}

// Its one wire string, "audio/wav", is no identifier.
template <>
Json shape<dictation::DictationMime>(TypeCollection&) {
  return {{"kind", "enum"}, {"variants", Json::array({{{"name", "Wav"}, {"wire", "audio/wav"}}})}};
}

template <>
Json shape<menu_bar::ComputerMenuDestination>(TypeCollection&) {
  Json variants = Json::array();
  for (const auto& [name, wire] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Open", "open"},
           {"ComputerSettings", "computer-settings"},
           {"HistorySettings", "history-settings"},
           {"HistoryApp", "history-app"},
           {"HistoryClear", "history-clear"},
           {"Task", "task"}}) {
    variants.push_back({{"name", name}, {"wire", wire}});
  }
  return {{"kind", "enum"}, {"variants", std::move(variants)}};
}

namespace {

// Parameters that the host supplies are not arguments of the front end.
using commands::signature::host_supplied;
using commands::signature::is_result;

template <class R>
std::optional<Json> describe_result(TypeCollection& types) {
  if constexpr (std::is_void_v<R>) {
    (void)types;
    return std::nullopt;
  } else if constexpr (is_result<R>::value) {
    using T = typename R::value_type;
    Json ok;
    if constexpr (std::is_void_v<T>)
      ok = empty_tuple();
    else
      ok = describe<T>(types);
    return Json{{"ok", std::move(ok)}, {"error", describe<typename R::error_type>(types)}};
  } else {
    return Json{{"value", describe<R>(types)}};
  }
}

template <command_table::Id I>
CommandRecord describe_command(TypeCollection& types) {
  using Declaration = command_table::Command<I>;
  using Function = typename Declaration::Function;
  using Parameters = typename commands::signature::Of<Function>::Parameters;
  CommandRecord record;
  record.asynchronous = Declaration::mode == command_table::Mode::async;
  record.name = std::string(Declaration::name);
  // Walk the parameters in order, each using up its declared name; only the
  // ones the front end supplies become arguments.
  [&]<std::size_t... N>(std::index_sequence<N...>) {
    (
        [&] {
          using P = std::tuple_element_t<N, Parameters>;
          if constexpr (!host_supplied<P>) {
            record.arguments.emplace_back(std::string(Declaration::parameters[N]),
                                          describe<std::remove_cvref_t<P>>(types));
          }
        }(),
        ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Parameters>>{});
  record.result = describe_result<typename commands::signature::Of<Function>::Result>(types);
  record.documentation = std::string(Declaration::documentation_text);
  return record;
}

// Adds every typed event's payload type description to `types`.
void describe_event_payloads(TypeCollection& types) {
#define ORVELLA_DESCRIBE_EVENT(event_name, Payload) describe<Payload>(types);
  ORVELLA_TYPED_EVENTS(ORVELLA_DESCRIBE_EVENT)
#undef ORVELLA_DESCRIBE_EVENT
}

}  // namespace

std::vector<CommandRecord> export_commands(TypeCollection& types) {
  std::vector<CommandRecord> records;
  records.reserve(command_table::count);
  command_table::for_each_command([&]<command_table::Id I>() { records.push_back(describe_command<I>(types)); });
  return records;
}

void rewrite_channel(TypeCollection& types) {
  if (auto* entry = types.find(channel_id);
      entry && (*entry)["name"] == "Channel" && (*entry)["module_path"].get<std::string>().starts_with("host")) {
    (*entry)["shape"] = {{"kind", "opaque"}, {"rendering", "Channel"}};
  }
}

Json to_json(const CommandRecord& record) {
  Json arguments = Json::array();
  for (const auto& [name, type] : record.arguments) arguments.push_back(Json::array({name, type}));
  return {{"asynchronous", record.asynchronous},
          {"name", record.name},
          {"arguments", std::move(arguments)},
          {"result", record.result ? *record.result : Json(nullptr)},
          {"documentation", record.documentation},
          {"deprecation", record.deprecation ? Json(*record.deprecation) : Json(nullptr)}};
}

Metadata build() {
  Metadata out;
  out.commands = export_commands(out.types);
  rewrite_channel(out.types);
  describe_event_payloads(out.types);
  return out;
}

Json to_json(const Metadata& metadata) {
  Json commands = Json::array();
  for (const auto& record : metadata.commands) commands.push_back(to_json(record));
  return {{"commands", std::move(commands)}, {"types", metadata.types.to_json()}};
}

}  // namespace metadata
