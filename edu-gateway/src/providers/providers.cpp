/*
 * Turns a provider form into stored settings: input is trimmed and checked, optionally tried over
 * HTTP, then written as a provider list, an engine file derived from that list, and a credentials
 * entry. save_checked sits on top, running the checks and the connection test before it hands over
 * to Store::save, which checks again because it can be called alone. The three files are the
 * shared state; Store keeps no copy, so each operation reads them afresh. Keys live only in the
 * credentials file, and text that held one is overwritten when its scope ends. Failures travel
 * back as Expected values.
 */
#include "edu-gateway/src/providers/providers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "edu-gateway/src/origin.hpp"
#include "edu-gateway/src/text.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/net/http_client.hpp"

namespace edu_gateway::providers {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Errors

error::EduError invalid_input() {
  return error::EduError::make("EDU_INVALID_INPUT", "the provider input is not valid");
}
error::EduError internal(std::string message) {
  return error::EduError::make(error::code::internal, std::move(message));
}
std::unexpected<error::EduError> refuse() { return std::unexpected(invalid_input()); }
std::unexpected<error::EduError> refuse_internal(std::string message) {
  return std::unexpected(internal(std::move(message)));
}

// ---------------------------------------------------------------------------
// Text: UTF-8, Unicode white space, control characters

// No control character (U+0000 to U+001F, U+007F to U+009F), no "{" or "}";
// false for ill-formed UTF-8.
bool plain_characters(std::string_view text) {
  return text::all_of(text, [](char32_t c) { return !text::is_control(c) && c != U'{' && c != U'}'; });
}

using text::trim;

// Plain range tests do not depend on the locale and, unlike std::isalpha, are well defined for a
// negative char, so a byte of a multi-byte character simply fails both.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Overwrites a buffer that held a key before it is released.
void wipe(std::string& bytes) {
  // OPENSSL_cleanse is used because a plain memset on a buffer about to be released may be
  // optimised away. Only the current size is overwritten, so the wipe has to come before the
  // string is shortened or cleared.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// Holds a reference, so it must be declared after the string it guards: locals are destroyed in
// reverse order, and the wipe then runs while the string still exists, on every return path.
struct WipeOnExit {
  std::string& bytes;
  ~WipeOnExit() { wipe(bytes); }
};

// Overwrites every string of a JSON value (keys of "auth.json" entries).
void wipe(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Recurses through arrays and objects down to the string values. Member names are left alone,
    // as are numbers and booleans, so the value keeps its shape but all its texts become empty.
    for (auto& item : value) wipe(item);
  }
}

// The same guard for a parsed credentials value, with the same order rule: declare it directly
// after the value, before any return that could skip the wipe.
struct WipeJsonOnExit {
  Json& value;
  ~WipeJsonOnExit() { wipe(value); }
};

// ---------------------------------------------------------------------------
// JSON of the provider record

template <class J>
void provider_to_json(J& j, const Provider& p) {
  // Starting from an empty object drops whatever j held before. The assignments below fix the
  // member order for ordered_json; plain json sorts its members by name.
  j = J::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["protocol"] = p.protocol;
  j["baseUrl"] = p.base_url;
  j["models"] = p.models;
  // "vendor" is written for a plan only, so what is written here is read back by to_kind as the
  // same kind.
  if (const auto vendor = p.kind.vendor()) {
    j["kind"] = "coding-plan";
    j["vendor"] = *vendor;
  } else {
    j["kind"] = "api";
  }
}

// A provider as "providers.json" holds it.
struct SavedProvider {
  std::string id;
  std::string name;
  Protocol protocol = Protocol::openai;
  std::string base_url;
  std::vector<std::string> models;
  // Kind and vendor stay as raw optional values here, because whether they fit together is judged
  // later by to_kind and not by the record reader.
  std::optional<std::string> kind;
  std::optional<plans::Vendor> vendor;
};
// Reflection sees only the members named in this list, so a field added to the struct has to be
// added here as well.
BOOST_DESCRIBE_STRUCT(SavedProvider, (), (id, name, protocol, base_url, models, kind, vendor))

std::string saved_provider_words(const support::json::Refusal& r) {
  if (r.kind == support::json::Refusal::Kind::not_record)
    return support::json::fault_text(support::json::Fault::type_error, "a provider must be an object");
  return support::json::library_wording(r);
}

// ---------------------------------------------------------------------------
// The engine provider file

Json engine_model(const std::string& id) {
  // Every model gets the same limits and capability flags; only "name" differs, and it repeats the
  // model id.
  return Json{{"attachment", false}, {"limit", {{"context", 128000}, {"output", 16000}}},
              {"name", id},          {"reasoning", false},
              {"temperature", true}, {"tool_call", true}};
}

// The protocol is decided first: anthropic gives the same package for a custom API and for a plan.
// With the openai protocol, a custom API gets the compatible package, and a plan gets the native
// one only if its vendor's endpoint exists and is marked openai_native.
std::string_view client_package(const Provider& p) {
  if (p.protocol == Protocol::anthropic) return "@ai-sdk/anthropic";
  const auto vendor = p.kind.vendor();
  if (!vendor) return "@ai-sdk/openai-compatible";
  const plans::Endpoint* e = plans::endpoint(*vendor, Protocol::openai);
  return e != nullptr && e->openai_native ? "@ai-sdk/openai" : "@ai-sdk/openai-compatible";
}

// ---------------------------------------------------------------------------
// Files

constexpr std::size_t max_file_bytes = 1 << 20;

// Creates the missing folders of `dir`, each owner-only, and makes sure that
// `dir` itself is a private folder of this user. The nearest folder that exists
// already must be a folder (not a link); the ones above it are left as they are.
Expected<void> create_folders(const fs::path& dir) {
  // Filled from the deepest folder upwards and later walked backwards, so parents are created
  // before children. For a/b/c where only a exists it holds a/b/c, a/b, and the folders are made
  // as a/b, then a/b/c.
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    // lstat does not follow links, so a link in this place is reported as not being a folder, even
    // if it points to one.
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return refuse_internal(fmt::format("{} is not a folder", at.string()));
      break;
    }
    // Only "does not exist" lets the walk go on to the parent. Any other failure, such as a denied
    // search, stops here, since the state of the path is then unknown.
    if (errno != ENOENT) return refuse_internal(support::files::os_error(errno));
    missing.push_back(at);
    // The root is its own parent, so without this stop the loop would never end. A relative path
    // ends through the empty parent instead.
    if (at == at.parent_path()) break;
  }
  if (missing.empty()) missing.push_back(dir);  // there already: checked and closed to others all the same
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto opened = support::files::open_private_dir_steps(*it);
    if (opened) continue;
    switch (opened.error().fault) {
      case support::files::PrivateDirFault::create:
        return refuse_internal(fmt::format("cannot create {}: {}", it->string(), opened.error().message));
      case support::files::PrivateDirFault::link:
      case support::files::PrivateDirFault::not_folder:
        return refuse_internal(fmt::format("{} is not a folder", it->string()));
      default:
        return refuse_internal(std::move(opened.error().message));
    }
  }
  return {};
}

// The whole file, or nothing when it does not exist.
Expected<std::optional<std::string>> read_file(const fs::path& path) {
  struct stat st {};
  // Only a name that is truly absent counts as a missing file. A link whose target is gone still
  // passes lstat and goes on to read_private, so it is not mistaken for an empty store.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return refuse_internal(fmt::format("cannot read {}: {}", path.string(), support::files::os_error(errno)));
  }
  auto bytes = support::files::read_private(path, max_file_bytes);
  if (!bytes) return refuse_internal(fmt::format("cannot read {}: {}", path.string(), bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

// The caller receives live keys and has to wipe the returned value itself, as list, stored_key and
// set_key do with WipeJsonOnExit. The raw file text is wiped here. The error texts name the path
// only and never quote the content.
Expected<Json> read_credentials(const fs::path& path) {
  auto bytes = TRY(read_file(path));
  if (!bytes) return Json::object();
  WipeOnExit wipe_bytes{*bytes};
  auto value = support::json::parse_strict(*bytes, {.max_bytes = max_file_bytes, .max_depth = 64});
  if (!value) return refuse_internal(fmt::format("{} is not valid JSON", path.string()));
  if (!value->is_object()) {
    // This value is not handed to a caller, so its strings are overwritten here before it is
    // dropped.
    wipe(*value);
    return refuse_internal(fmt::format("{} does not hold an object", path.string()));
  }
  return std::move(*value);
}

// Turns an id into its one-based slot, used for sorting: "custom-3" gives 3, and an id outside the
// slot list gives nothing.
std::optional<int> slot_number(std::string_view id) {
  const auto& ids = slot_ids();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == id) return static_cast<int>(i) + 1;
  return std::nullopt;
}

}  // namespace

}  // namespace edu_gateway::providers

// Stands outside the provider namespace because a template may be specialised only in a namespace
// that encloses it, and before the reader below because a specialisation has to be declared before
// its first use.
template <>
inline constexpr support::json::RecordRules support::json::record_rules<edu_gateway::providers::SavedProvider> = {
    .name = "Provider", .wording = edu_gateway::providers::saved_provider_words};

// Reads in two steps, the raw record first and then its kind. The target is assigned only after
// both succeed, so a refused provider leaves it as it was.
support::Status support::json::Reader<edu_gateway::providers::Provider>::read(const Json& j,
                                                                              edu_gateway::providers::Provider& out) {
  using namespace edu_gateway::providers;
  SavedProvider saved;
  TRY_STATUS(read_into(j, saved));
  auto kind = to_kind(KindWire{.kind = std::move(saved.kind), .vendor = saved.vendor});
  if (!kind) return fail(fault_text(Fault::other_error, kind.error()));
  out = Provider{.id = std::move(saved.id),
                 .name = std::move(saved.name),
                 .protocol = saved.protocol,
                 .base_url = std::move(saved.base_url),
                 .models = std::move(saved.models),
                 .kind = *kind};
  return ok();
}

namespace edu_gateway::providers {

// ---------------------------------------------------------------------------
// Record

std::optional<plans::Vendor> Kind::vendor() const {
  if (const auto* plan = std::get_if<CodingPlan>(&value_)) return plan->vendor;
  return std::nullopt;
}

// The kind text alone selects the case. With no kind and a vendor present the result is a custom
// API and the vendor is dropped; "coding-plan" without a vendor is an error, as is a differently
// spelled text such as "API".
std::expected<Kind, std::string> to_kind(const KindWire& wire) {
  if (!wire.kind || *wire.kind == "api") return Kind(Kind::Api{});
  if (*wire.kind == "coding-plan") {
    if (!wire.vendor) return std::unexpected(std::string("a coding plan needs a vendor"));
    return Kind(Kind::CodingPlan{*wire.vendor});
  }
  return std::unexpected(fmt::format("unknown provider kind \"{}\"", *wire.kind));
}

bool Provider::oauth() const {
  const auto v = kind.vendor();
  return v && plans::spec(*v).browser_sign_in;
}

// Both overloads use one template, so the two JSON types cannot drift apart in their members.
// Store::write uses the ordered one to keep the declared order in the file.
void to_json(OrderedJson& j, const Provider& provider) { provider_to_json(j, provider); }
void to_json(Json& j, const Provider& provider) { provider_to_json(j, provider); }
void from_json(const Json& j, Provider& provider) { support::json::ReadStrictly<Provider>::from_json(j, provider); }
void from_json(const OrderedJson& j, Provider& provider) {
  support::json::ReadStrictly<Provider>::from_json(j, provider);
}

// ---------------------------------------------------------------------------
// Input rules

Expected<std::string> name(std::string_view text) {
  const auto trimmed = trim(text);
  if (!trimmed) return refuse();
  // The limit counts Unicode scalar values and not bytes: forty letters of two bytes each pass,
  // although they take 80 bytes. Ill-formed UTF-8 has no count and is refused.
  const auto count = text::scalar_count(*trimmed);
  if (!count || *count == 0 || *count > 40 || !plain_characters(*trimmed)) return refuse();
  return std::string(*trimmed);
}

// Keeps the order of first appearance, which matters because save_checked tests the first model.
// One bad entry refuses the whole list instead of being skipped.
Expected<std::vector<std::string>> models(const std::vector<std::string>& entries) {
  if (entries.empty()) return refuse();
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    const auto trimmed = trim(entry);
    if (!trimmed || trimmed->empty() || trimmed->size() > 128) return refuse();
    const bool allowed = std::all_of(trimmed->begin(), trimmed->end(), [](char c) {
      return ascii_alpha(c) || ascii_digit(c) || std::string_view("+-./:@_").find(c) != std::string_view::npos;
    });
    if (!allowed) return refuse();
    // Repeats are compared after trimming, so "a", " a " and "b" become "a" and "b". The limit of
    // 32 below is applied to this shortened list, so 40 entries with 10 distinct names pass.
    if (std::find(out.begin(), out.end(), *trimmed) == out.end()) out.emplace_back(*trimmed);
  }
  if (out.empty() || out.size() > 32) return refuse();
  return out;
}

Expected<support::Secret> api_key(std::string_view text) {
  const auto trimmed = trim(text);
  if (!trimmed || trimmed->empty() || trimmed->size() > 1024) return refuse();
  const bool printable = std::all_of(trimmed->begin(), trimmed->end(), [](char c) {
    // Where char is signed, a byte above 0x7F would be negative and the comparison would mislead,
    // hence the cast. A space inside the key is 0x20 and is refused; spaces around it are already
    // trimmed.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E;
  });
  if (!printable) return refuse();
  return support::Secret(*trimmed);
}

Expected<std::string> base_url(std::string_view text) {
  // The untrimmed text is checked first, so a line break is refused even at the ends, where
  // trimming alone might have removed it.
  if (!plain_characters(text)) return refuse();
  const auto trimmed = trim(text);
  if (!trimmed) return refuse();
  const auto url = Url::parse(*trimmed);
  if (!url) return refuse();
  // Only these two spellings count as loopback. Plain http to another host, including other
  // loopback addresses, is refused.
  const bool loopback = url->host() == "127.0.0.1" || url->host() == "localhost";
  if (url->scheme() != "https" && !(url->scheme() == "http" && loopback)) return refuse();
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) return refuse();
  // The serialised form is what gets saved, so length and characters are checked on it and not on
  // the typed text. Trailing slashes are cut because check appends paths such as "/models": a path
  // "/v1//" becomes "/v1", and the request goes to "/v1/models".
  std::string out = url->serialize();
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (url->host().empty() || out.size() > 512 || !plain_characters(out)) return refuse();
  return out;
}

// Built once on first use, which the language makes thread-safe, and never changed afterwards, so
// the returned reference stays valid. The list also sets how many providers can be added: eight.
const std::vector<std::string>& slot_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int slot = 1; slot <= 8; ++slot) out.push_back("custom-" + std::to_string(slot));
    return out;
  }();
  return ids;
}

Expected<std::string> plan_base_url(std::optional<plans::Vendor> vendor, Protocol protocol, std::string_view text) {
  if (!vendor) return base_url(text);
  const auto no_endpoint = [] {
    return std::unexpected(error::EduError::make("EDU_PLAN_ENDPOINT", "the base URL is not an endpoint of the plan"));
  };
  const plans::Endpoint* e = plans::endpoint(*vendor, protocol);
  if (e == nullptr) return no_endpoint();
  const auto trimmed = trim(text);
  if (!trimmed) return no_endpoint();
  // The vendor table's own text is returned and not the typed one, so another accepted spelling of
  // the endpoint is saved in one uniform form.
  if (trimmed->empty() || plans::is_plan_endpoint(*vendor, protocol, *trimmed)) return e->base_url;
  return no_endpoint();
}

// ---------------------------------------------------------------------------
// Engine provider file

Json engine_config(const std::vector<Provider>& providers) {
  // Starts as an object so that an empty provider list is written as {} and not as null. Entries
  // are keyed by provider id, as are the models below by model id.
  Json entries = Json::object();
  for (const auto& p : providers) {
    Json models = Json::object();
    for (const auto& id : p.models) models[id] = engine_model(id);
    Json entry{{"api", p.base_url}, {"env", Json::array()},     {"models", std::move(models)},
               {"name", p.name},    {"npm", client_package(p)}, {"options", {{"baseURL", p.base_url}}}};
    const auto vendor = p.kind.vendor();
    if (vendor) entry["plan"] = Json{{"batchAllowed", plans::spec(*vendor).batch_allowed}, {"vendor", *vendor}};
    // The saved models become a whitelist except for plans with a browser sign-in, whose entry
    // carries the models without restricting the engine to them.
    if (!vendor || !plans::spec(*vendor).browser_sign_in) entry["whitelist"] = p.models;
    entries[p.id] = std::move(entry);
  }
  return Json{{"$schema", engine_schema_url}, {"provider", std::move(entries)}};
}

// ---------------------------------------------------------------------------
// Store

Expected<void> private_write(const fs::path& path, std::string_view bytes) {
  // Checked before anything is created: a bare file name gives no folder to make private, and a
  // path ending in a slash names no file.
  if (!path.has_parent_path() || !path.has_filename()) return refuse_internal("the file has no folder");
  TRY_STATUS(create_folders(path.parent_path()));
  auto written =
      support::files::write_atomic(path, bytes, {.mode = 0600, .keep_existing_mode = false, .private_file = true});
  if (!written) return refuse_internal(fmt::format("cannot write {}: {}", path.string(), written.error()));
  return {};
}

// The first two files share one folder, while the credentials lie under the data folder named by
// data_dir. Only the paths are put together here; folders appear with the first write.
Store::Store(const fs::path& student_root, std::string_view data_dir, Writer writer)
    : providers_(student_root / "config" / "edu" / "providers.json"),
      engine_(student_root / "config" / "edu" / "ridavavoviz.json"),
      credentials_(student_root / "data" / std::string(data_dir) / "auth.json"),
      writer_(std::move(writer)) {}

Expected<std::vector<Provider>> Store::saved() const {
  const auto bytes = TRY(read_file(providers_));
  if (!bytes) return std::vector<Provider>{};
  auto value = support::json::parse_strict(*bytes, {.max_bytes = max_file_bytes, .max_depth = 64});
  if (!value) return refuse_internal(fmt::format("{} is not valid JSON", providers_.string()));
  // A file that exists but has no "providers" member is an error and not an empty list. Otherwise
  // the next save would replace a damaged file with a list of one.
  if (!value->is_object() || !value->contains("providers"))
    return refuse_internal(fmt::format("{} holds no provider list", providers_.string()));
  auto list = support::json::decode<std::vector<Provider>>(value->at("providers"));
  if (!list) return refuse_internal(fmt::format("{} is not readable: {}", providers_.string(), list.error()));
  return std::move(*list);
}

Expected<Json> Store::credentials() const { return read_credentials(credentials_); }

bool Store::has_key(const Json& credentials, std::string_view id) {
  const auto it = credentials.find(id);
  if (it == credentials.end() || !it->is_object()) return false;
  // Gives an empty text for a member that is absent or not a string, so both cases count as no
  // credential in the tests below.
  const auto text = [&](const char* member) -> std::string_view {
    const auto m = it->find(member);
    return m != it->end() && m->is_string() ? std::string_view(m->get_ref<const std::string&>()) : std::string_view();
  };
  const auto type = it->find("type");
  if (type == it->end() || !type->is_string()) return false;
  if (*type == "api") return !text("key").empty();
  if (*type == "oauth") return !text("refresh").empty();
  return false;
}

Expected<std::vector<Listed>> Store::list() const {
  // The keys are needed only to work out each flag; the result carries a bool and no key text. An
  // unreadable credentials file makes the whole listing fail.
  Json creds = TRY(credentials());
  WipeJsonOnExit wipe_creds{creds};
  const auto providers = TRY(saved());
  std::vector<Listed> out;
  out.reserve(providers.size());
  for (const auto& p : providers) out.push_back(Listed{p, has_key(creds, p.id)});
  return out;
}

Expected<std::optional<support::Secret>> Store::stored_key(std::string_view id) const {
  Json creds = TRY(credentials());
  WipeJsonOnExit wipe_creds{creds};
  const auto it = creds.find(id);
  if (it == creds.end() || !it->is_object()) return std::optional<support::Secret>();
  const auto key = it->find("key");
  if (key == it->end() || !key->is_string()) return std::optional<support::Secret>();
  return std::optional<support::Secret>(support::Secret(key->get_ref<const std::string&>()));
}

// Reads, changes one entry and writes the whole object back, so entries of other ids are kept. An
// existing entry is replaced as a whole: storing a key over an "oauth" entry drops its "refresh".
// Removing an absent id is no error, and the file is written all the same.
Expected<void> Store::set_key(const fs::path& credentials_path, std::string_view id,
                              const std::optional<support::Secret>& key) const {
  Json creds = TRY(read_credentials(credentials_path));
  WipeJsonOnExit wipe_creds{creds};
  if (key) {
    creds[std::string(id)] = Json{{"key", std::string(key->expose())}, {"type", "api"}};
  } else {
    creds.erase(std::string(id));
  }
  auto text = support::json::dump(creds, 2);
  if (!text) return refuse_internal(fmt::format("{} cannot be written as JSON", credentials_path.string()));
  WipeOnExit wipe_text{*text};
  return writer_(credentials_path, *text);
}

Expected<void> Store::write(const std::vector<Provider>& providers) const {
  OrderedJson saved{{"providers", providers}};
  const auto saved_text = support::json::dump(saved, 2);
  if (!saved_text) return refuse_internal(fmt::format("{} cannot be written as JSON", providers_.string()));
  // The saved list goes first because the engine file is derived from it. If this write fails the
  // engine file is untouched; if only the second fails, the list is already current and sync can
  // build the engine file from it.
  TRY_STATUS(writer_(providers_, *saved_text));
  const auto engine_text = support::json::dump(engine_config(providers), 2);
  if (!engine_text) return refuse_internal(fmt::format("{} cannot be written as JSON", engine_.string()));
  return writer_(engine_, *engine_text);
}

// All input is checked and the list read before the first write, so a refusal leaves the files
// unchanged. With an id it replaces that provider; without one it takes a free slot.
Expected<Provider> Store::save(const ProviderInput& input, const std::optional<support::Secret>& key) const {
  const auto checked_name = TRY(providers::name(input.name));
  const auto url = TRY(plan_base_url(input.plan, input.protocol, input.base_url));
  auto checked_models = TRY(providers::models(input.models));
  std::optional<support::Secret> checked_key;
  if (key) checked_key = TRY(api_key(key->expose()));
  auto list = TRY(saved());

  std::string id;
  if (input.id) {
    const bool known = std::any_of(list.begin(), list.end(), [&](const Provider& p) { return p.id == *input.id; });
    // An id the caller supplies must already be in the list; a new one cannot be chosen from
    // outside.
    if (!known) return refuse();
    id = *input.id;
  } else {
    // A new provider needs a key unless its plan signs in through the browser. An edit may leave
    // the key out, and the stored entry then stays as it is.
    if (!checked_key && !(input.plan && plans::spec(*input.plan).browser_sign_in)) return refuse();
    const auto& ids = slot_ids();
    // Takes the lowest unused slot, so gaps left by a removal are filled: with "custom-1" and
    // "custom-3" saved, the next provider becomes "custom-2".
    const auto free = std::find_if(ids.begin(), ids.end(), [&](const std::string& slot) {
      return std::none_of(list.begin(), list.end(), [&](const Provider& p) { return p.id == slot; });
    });
    if (free == ids.end())
      return std::unexpected(error::EduError::make("EDU_PROVIDER_LIMIT", "no more providers may be added"));
    id = *free;
  }

  Provider provider{.id = id,
                    .name = checked_name,
                    .protocol = input.protocol,
                    .base_url = url,
                    .models = std::move(checked_models),
                    .kind = input.plan ? Kind(Kind::CodingPlan{*input.plan}) : Kind(Kind::Api{})};
  // Removing and appending serves both cases: an edit replaces the old record, and for a new id
  // nothing is removed. The sort afterwards restores slot order.
  std::erase_if(list, [&](const Provider& p) { return p.id == id; });
  list.push_back(provider);
  std::stable_sort(list.begin(), list.end(), [](const Provider& a, const Provider& b) {
    // An id outside the slot list counts as 0 and comes before slot 1; the stable sort keeps
    // several such ids in their earlier order.
    return slot_number(a.id).value_or(0) < slot_number(b.id).value_or(0);
  });

  // The key is stored before the list, so if this write fails no new or changed provider appears
  // in the list without its key.
  if (checked_key) TRY_STATUS(set_key(credentials_, id, checked_key));
  TRY_STATUS(write(list));
  return provider;
}

Expected<void> Store::remove(std::string_view id) const {
  auto list = TRY(saved());
  const auto dropped = std::erase_if(list, [&](const Provider& p) { return p.id == id; });
  if (dropped == 0) return refuse();
  // The reverse of save: the provider leaves the list before its key is erased. If the first write
  // fails, the listed provider still has its key.
  TRY_STATUS(write(list));
  return set_key(credentials_, id, std::nullopt);
}

// Useful when the engine file is missing or out of step, since it is rebuilt from the saved list
// alone. With no saved file both are written for an empty list.
Expected<void> Store::sync() const {
  const auto list = TRY(saved());
  return write(list);
}

// ---------------------------------------------------------------------------
// Connection test

namespace {

error::EduError edu(std::string_view code, std::string message) {
  return error::EduError::make(code, std::move(message));
}

// The status that decides the test.
Expected<void> decide(int status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403)
    return std::unexpected(edu("EDU_PROVIDER_KEY_REJECTED", fmt::format("the provider answered {}", status)));
  return std::unexpected(edu("EDU_PROVIDER_FAILED", fmt::format("the provider answered {}", status)));
}

// A control character other than the horizontal tab.
bool unsendable(std::string_view value) {
  // Looser than the rule in api_key, since check also takes keys that never passed that rule. What
  // it stops is a line break or similar byte that could not stand in a header value; bytes from
  // 0x80 up are let through.
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u <= 0x08) || (u >= 0x0A && u <= 0x1F) || u == 0x7F;
  });
}

// The one-token chat request body; the same for both protocols.
std::string chat_body(const std::string& model) {
  OrderedJson body;
  body["max_tokens"] = 1;
  body["messages"] = OrderedJson::array({OrderedJson{{"content", "hi"}, {"role", "user"}}});
  body["model"] = model;
  // With the replace handler, ill-formed UTF-8 in the model name becomes the replacement
  // character; the default handler would throw.
  return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

// The arguments are taken by value because the coroutine is suspended during the requests, when a
// caller's temporaries may be gone.
boost::asio::awaitable<Expected<void>> check(std::string base, support::Secret key, Protocol protocol,
                                             std::optional<std::string> model, CheckOptions options) {
  // The base-URL rule is applied again here, which is what makes allow_plain_http below acceptable
  // for a caller that passes an unchecked address.
  const auto endpoint = base_url(base);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  const auto& client = options.client;
  auto read = support::http::Authorities::read(options.extra_ca_file);
  if (!client || !read) co_return std::unexpected(internal("the HTTP client could not be built"));
  const auto authorities = std::move(*read);

  support::Secret credential = key;
  if (protocol == Protocol::openai) {
    std::string bearer = "Bearer ";
    bearer += key.expose();
    credential = support::Secret(bearer);
    // The credential now holds the header text, so the plain string that joined the scheme and the
    // key is overwritten at once.
    wipe(bearer);
  }
  if (unsendable(credential.expose()))
    co_return std::unexpected(edu("EDU_INVALID_INPUT", "the key holds a control character"));

  const std::string agent = plans::user_agent("0.0.0");
  const auto request = [&](std::string method, std::string url) {
    support::http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.allow_plain_http = true;  // the base-URL rule allows http for loopback only
    // The key is therefore not carried on to another address. A redirect such as 302 reaches
    // decide as an ordinary status and ends as "EDU_PROVIDER_FAILED".
    r.follow_redirects = false;
    r.authorities = authorities;
    r.connect_limit = options.connect_limit;
    if (protocol == Protocol::openai) {
      r.headers.emplace_back("authorization", credential.expose(), true);
    } else {
      r.headers.emplace_back("x-api-key", credential.expose(), true);
      r.headers.emplace_back("anthropic-version", "2023-06-01");
    }
    r.headers.emplace_back("user-agent", agent);
    return r;
  };

  // The answer's status once its head is in; the body is dropped unread.
  const auto status_of = [&](support::http::Request r) -> boost::asio::awaitable<Expected<int>> {
    // The limit applies to each request separately, so with the default of 20 seconds a test that
    // needs both requests can wait about 40 seconds. The lambda captures locals by reference,
    // which holds because each call is awaited inside check.
    auto opened = co_await client->open(std::move(r), options.request_limit);
    if (!opened) co_return std::unexpected(edu("EDU_PROVIDER_UNREACHABLE", "the provider did not answer"));
    co_return (*opened)->head().status;
  };

  const auto listed = co_await status_of(request("GET", *endpoint + "/models"));
  if (!listed) co_return std::unexpected(listed.error());
  // Only 404 is taken to mean that there is no model list. A 200 passes and a 401 rejects the key
  // without a chat request; after a 404 the chat status decides, and a second 404 is a failure.
  if (*listed != 404) co_return decide(*listed);
  if (!model) co_return std::unexpected(edu("EDU_PROVIDER_FAILED", "the provider has no model list"));

  auto chat = request("POST", *endpoint + (protocol == Protocol::openai ? "/chat/completions" : "/messages"));
  chat.headers.emplace_back("content-type", "application/json");
  chat.body = chat_body(*model);
  const auto chatted = co_await status_of(std::move(chat));
  if (!chatted) co_return std::unexpected(chatted.error());
  co_return decide(*chatted);
}

// Everything that can be refused locally is refused before the network is used, and the store is
// written only after the test has passed.
boost::asio::awaitable<Expected<Provider>> save_checked(Store store, ProviderInput input,
                                                        std::optional<support::Secret> key, Checker checker) {
  if (input.plan && plans::spec(*input.plan).browser_sign_in) {
    if (key) {
      const auto trimmed = trim(key->expose());
      // A key that is blank after trimming counts as no key, so an empty form field does not block
      // a browser sign-in plan.
      if (!trimmed || !trimmed->empty())
        co_return std::unexpected(edu("EDU_PLAN_ENDPOINT", "this plan signs in through the browser and takes no key"));
    }
    if (auto url = plan_base_url(input.plan, input.protocol, input.base_url); !url)
      co_return std::unexpected(url.error());
    if (auto checked = models(input.models); !checked) co_return std::unexpected(checked.error());
    co_return store.save(input, std::nullopt);
  }

  std::optional<support::Secret> given;
  if (key) {
    auto checked = api_key(key->expose());
    if (!checked) co_return std::unexpected(checked.error());
    given = std::move(*checked);
  }
  std::optional<support::Secret> used = given;
  // The stored key is looked up only when editing, as a new provider has no id yet. A given key
  // takes precedence over the stored one.
  if (!used && input.id) {
    auto stored = store.stored_key(*input.id);
    if (!stored) co_return std::unexpected(stored.error());
    used = std::move(*stored);
  }
  if (!used) co_return std::unexpected(invalid_input());
  auto checked_models = models(input.models);
  if (!checked_models) co_return std::unexpected(checked_models.error());
  auto url = plan_base_url(input.plan, input.protocol, input.base_url);
  if (!url) co_return std::unexpected(url.error());

  if (!checker) {
    checker = [](std::string base, support::Secret k, Protocol protocol, std::optional<std::string> model) {
      return check(std::move(base), std::move(k), protocol, std::move(model));
    };
  }
  const auto tested = co_await checker(*url, *used, input.protocol, checked_models->front());
  if (!tested) co_return std::unexpected(tested.error());
  // Passes the given key and not the used one: handing over a reused key would make set_key
  // replace the whole stored entry and mark it "api".
  co_return store.save(input, given);
}

}  // namespace edu_gateway::providers
