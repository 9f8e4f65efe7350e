// Resolves the application's configuration file, command list, framework
// catalogue and capability files into the constant tables of the application
// context (a C++ source compiled into the core).
//
//   orvella_gen_context --config app.json --commands commands.txt
//       --framework framework.json --capabilities <folder> [--set NAME=VALUE]...
//       [--development] --out <file.cpp> [--names-out <file.hpp>]
//
// A line of the command list is a name, or a name followed by the note
// "# permission without a command" for a permission that no command of the
// table answers. --names-out writes both kinds of name as constant lists, which
// the command table checks itself against when the core is compiled.
//
// Any inconsistency (an unknown permission, a duplicate capability or command,
// an unset ${NAME}) fails the build with a message.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

#include "support/command_line.hpp"

namespace {

[[noreturn]] void die(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Json read_json(const fs::path& p) {
  try {
    return Json::parse(read_file(p));
  } catch (const std::exception& e) {
    die(p.string() + ": " + e.what());
  }
}

// Replaces ${NAME} in every string of the document.
void substitute(Json& j, const std::map<std::string, std::string>& vars) {
  if (j.is_string()) {
    auto s = j.get<std::string>();
    std::size_t at = 0;
    while ((at = s.find("${", at)) != std::string::npos) {
      const auto end = s.find('}', at);
      if (end == std::string::npos) die("unclosed ${ in \"" + s + "\"");
      const auto name = s.substr(at + 2, end - at - 2);
      const auto it = vars.find(name);
      if (it == vars.end() || it->second.empty()) die("build setting " + name + " is not set");
      s.replace(at, end - at + 1, it->second);
      at += it->second.size();
    }
    j = s;
  } else if (j.is_structured()) {
    for (auto& item : j) substitute(item, vars);
  }
}

std::string hyphens(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

struct Permission {
  std::vector<std::string> allowed, denied;
};
struct Manifest {
  std::map<std::string, Permission> permissions;
};

struct Entry {
  std::string command;
  std::uint64_t scope_id = 0;
  std::vector<std::string> windows, webviews;
  bool local = true;
};

struct Scope {
  std::uint64_t id;
  std::vector<std::string> allow, deny;
};

std::string literal(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

class Emitter {
 public:
  // Interns a list of texts as a constant array; returns an expression for its span.
  std::string list(const std::vector<std::string>& items) {
    if (items.empty()) return "{}";
    auto it = lists_.find(items);
    if (it == lists_.end()) {
      const auto name = "l" + std::to_string(lists_.size());
      decls_ << "constexpr std::string_view " << name << "[] = {";
      for (std::size_t i = 0; i < items.size(); ++i) decls_ << (i ? ", " : "") << literal(items[i]);
      decls_ << "};\n";
      it = lists_.emplace(items, name).first;
    }
    return "std::span<const std::string_view>(" + it->second + ")";
  }
  std::ostringstream& decls() { return decls_; }

 private:
  std::map<std::vector<std::string>, std::string> lists_;
  std::ostringstream decls_;
};

std::vector<std::uint8_t> decode_png(const fs::path& file, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str()))
    die("cannot read icon " + file.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) die("cannot decode icon " + file.string());
  width = image.width;
  height = image.height;
  return pixels;
}

// Replaces `path` only when its text changed, so that nothing is rebuilt needlessly.
void write_if_changed(const fs::path& path, const std::string& text) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) die("cannot write " + tmp);
  }
  std::error_code ec;
  if (fs::exists(path) && read_file(path) == text) {
    fs::remove(tmp, ec);
  } else {
    fs::rename(tmp, path);
  }
}

struct Options {
  fs::path config, commands, framework, capabilities, out, names_out;
  std::map<std::string, std::string> vars;
  bool development = false;
};

int generate(const Options& o) {
  Json app = read_json(o.config);
  substitute(app, o.vars);

  // The application's own manifest: allow- and deny- for every command name.
  std::map<std::string, Manifest> manifests;
  auto& own = manifests["__app-acl__"];
  std::set<std::string> own_names;
  std::vector<std::string> with_command, without_command;
  {
    std::istringstream lines(read_file(o.commands));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::string name = line;
      bool permission_only = false;
      if (const auto hash = line.find('#'); hash != std::string::npos) {
        name = line.substr(0, hash);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        std::string note = line.substr(hash + 1);
        while (!note.empty() && note.front() == ' ') note.erase(0, 1);
        if (note != "permission without a command") die("unknown note in the command list: " + line);
        permission_only = true;
      }
      if (name.empty()) die("a note without a command name: " + line);
      for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || c == '_')) die("command name with an unexpected character: " + line);
      if (!own_names.insert(name).second) die("duplicate command name " + name);
      (permission_only ? without_command : with_command).push_back(name);
      own.permissions["allow-" + hyphens(name)].allowed.push_back(name);
      own.permissions["deny-" + hyphens(name)].denied.push_back(name);
    }
  }
  // The framework's manifests: "<key>.<operation>" commands with "allow-"/"deny-" permissions.
  const Json framework = read_json(o.framework);
  for (const auto& [key, ops] : framework.at("plugins").items()) {
    if (manifests.contains(key)) die("duplicate framework manifest " + key);
    auto& m = manifests[key];
    for (const auto& op : ops) {
      const auto name = op.get<std::string>();
      const auto command = key + "." + name;
      if (!m.permissions.emplace("allow-" + hyphens(name), Permission{{command}, {}}).second)
        die("duplicate operation " + command);
      m.permissions.emplace("deny-" + hyphens(name), Permission{{}, {command}});
    }
  }

  // The enabled capabilities, resolved in identifier order.
  std::map<std::string, Json> available;
  for (const auto& file : fs::directory_iterator(o.capabilities)) {
    if (file.path().extension() != ".json") continue;
    Json cap = read_json(file.path());
    substitute(cap, o.vars);
    const auto id = cap.at("identifier").get<std::string>();
    if (!available.emplace(id, std::move(cap)).second) die("duplicate capability " + id);
  }
  const auto& security = app.at("app").at("security");
  std::vector<std::string> enabled;
  for (const auto& id : security.at("capabilities")) enabled.push_back(id.get<std::string>());
  std::vector<std::string> order = enabled;
  std::sort(order.begin(), order.end());
  if (std::adjacent_find(order.begin(), order.end()) != order.end()) die("a capability is enabled twice");

  std::map<std::string, std::vector<Entry>> allowed, denied;
  std::vector<Scope> scopes;
  std::uint64_t next_scope = 1;
  for (const auto& id : order) {
    const auto it = available.find(id);
    if (it == available.end()) die("enabled capability " + id + " has no capability file");
    const Json& cap = it->second;
    Entry base;
    if (cap.contains("windows")) base.windows = cap.at("windows").get<std::vector<std::string>>();
    if (cap.contains("webviews")) base.webviews = cap.at("webviews").get<std::vector<std::string>>();
    std::sort(base.windows.begin(), base.windows.end());
    std::sort(base.webviews.begin(), base.webviews.end());
    base.local = cap.value("local", true);
    if (!base.local) die("capability " + id + ": remote capabilities are not supported by this build");
    if (base.windows.empty() && base.webviews.empty()) die("capability " + id + " names no window or web view");
    for (const auto& item : cap.at("permissions")) {
      const auto ident = item.is_string() ? item.get<std::string>() : item.at("identifier").get<std::string>();
      const auto colon = ident.find(':');
      const auto key = colon == std::string::npos ? std::string("__app-acl__") : ident.substr(0, colon);
      const auto local_id = colon == std::string::npos ? ident : ident.substr(colon + 1);
      const auto m = manifests.find(key);
      if (m == manifests.end()) die("capability " + id + ": unknown permission " + ident);
      const auto p = m->second.permissions.find(local_id);
      if (p == m->second.permissions.end()) die("capability " + id + ": unknown permission " + ident);
      const bool scoped = item.is_object() && (item.contains("allow") || item.contains("deny"));
      for (const auto& command : p->second.allowed) {
        Entry e = base;
        e.command = command;
        if (scoped) {
          Scope s{next_scope++, {}, {}};
          for (const auto& v : item.value("allow", Json::array())) s.allow.push_back(v.dump());
          for (const auto& v : item.value("deny", Json::array())) s.deny.push_back(v.dump());
          e.scope_id = s.id;
          scopes.push_back(std::move(s));
        }
        allowed[command].push_back(e);
      }
      for (const auto& command : p->second.denied) {
        Entry e = base;
        e.command = command;
        denied[command].push_back(e);
      }
    }
  }

  // The policies.
  auto policy = [](const Json& directives, const Json* additions) {
    std::string out;
    for (const auto& [name, sources] : directives.items()) {
      if (!out.empty()) out += "; ";
      out += name + " " + sources.get<std::string>();
      if (additions && additions->contains(name)) out += " " + additions->at(name).get<std::string>();
    }
    return out;
  };
  const auto csp = policy(security.at("csp"), nullptr);
  const auto dev_additions = security.at("devCspAdditions");
  const auto dev_csp = policy(security.at("csp"), &dev_additions);

  // The default window icon: the first PNG of the icon list, decoded here.
  const auto icons = app.at("bundle").at("icon").get<std::vector<std::string>>();
  if (icons.empty()) die("the icon list is empty");
  std::uint32_t icon_w = 0, icon_h = 0;
  const auto pixels = decode_png(o.config.parent_path() / icons.front(), icon_w, icon_h);

  Emitter em;
  std::ostringstream body;
  std::size_t mi = 0;
  std::ostringstream manifest_rows;
  for (const auto& [key, m] : manifests) {
    if (m.permissions.empty()) {
      manifest_rows << "    {" << literal(key) << ", {}},\n";
      continue;
    }
    body << "constexpr RawPermission m" << mi << "[] = {\n";
    for (const auto& [ident, p] : m.permissions)
      body << "    {" << literal(ident) << ", " << em.list(p.allowed) << ", " << em.list(p.denied) << "},\n";
    body << "};\n";
    manifest_rows << "    {" << literal(key) << ", std::span<const RawPermission>(m" << mi << ")},\n";
    ++mi;
  }
  body << "constexpr RawManifest manifests[] = {\n" << manifest_rows.str() << "};\n";
  auto entries = [&](const char* name, const std::map<std::string, std::vector<Entry>>& table) {
    std::ostringstream rows;
    std::size_t n = 0;
    for (const auto& [command, list] : table)
      for (const auto& e : list) {
        rows << "    {" << literal(command) << ", " << e.scope_id << ", " << em.list(e.windows) << ", "
             << em.list(e.webviews) << ", " << (e.local ? "true" : "false") << "},\n";
        ++n;
      }
    if (n == 0) return std::string("std::span<const RawEntry>{}");
    body << "constexpr RawEntry " << name << "[] = {\n" << rows.str() << "};\n";
    return "std::span<const RawEntry>(" + std::string(name) + ")";
  };
  const auto allowed_span = entries("allowed", allowed);
  const auto denied_span = entries("denied", denied);
  body << "constexpr RawScope scopes[] = {\n";
  for (const auto& s : scopes) body << "    {" << s.id << ", " << em.list(s.allow) << ", " << em.list(s.deny) << "},\n";
  body << "};\n";
  body << "alignas(4) constexpr std::uint8_t icon[] = {";
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (i > 0) body << ",";
    if (i % 24 == 0) body << "\n    ";
    body << int(pixels[i]);
  }
  body << "};\n";

  const auto& win = app.at("app").at("windows").at(0);
  const auto& build = app.at("build");
  const auto& bundle = app.at("bundle");
  const auto& pkg = app.at("package");
  std::ostringstream src;
  src << "const Source& generated_source() {\n  static const Source source{\n"
      << "      .product_name = " << literal(app.at("productName").get<std::string>()) << ",\n"
      << "      .main_binary_name = " << literal(app.at("mainBinaryName").get<std::string>()) << ",\n"
      << "      .version = " << literal(app.at("version").get<std::string>()) << ",\n"
      << "      .identifier = " << literal(app.at("identifier").get<std::string>()) << ",\n"
      << "      .window_label = " << literal(win.at("label").get<std::string>()) << ",\n"
      << "      .window_url = " << literal(win.at("url").get<std::string>()) << ",\n"
      << "      .window_create = " << (win.value("create", true) ? "true" : "false") << ",\n"
      << "      .csp = " << literal(csp) << ",\n"
      << "      .dev_csp = " << literal(dev_csp) << ",\n"
      << "      .capabilities = " << em.list(enabled) << ",\n"
      << "      .dev_url = " << literal(build.at("devUrl").get<std::string>()) << ",\n"
      << "      .frontend_dist = " << literal(build.at("frontendDist").get<std::string>()) << ",\n"
      << "      .runner = " << literal(build.at("runner").get<std::string>()) << ",\n"
      << "      .icons = " << em.list(icons) << ",\n"
      << "      .external_bins = " << em.list(bundle.at("externalBin").get<std::vector<std::string>>()) << ",\n"
      << "      .macos_minimum = " << literal(bundle.at("macOS").at("minimumSystemVersion").get<std::string>()) << ",\n"
      << "      .plugins_json = " << literal(app.at("plugins").dump()) << ",\n"
      << "      .authors = " << literal(pkg.at("authors").get<std::string>()) << ",\n"
      << "      .description = " << literal(pkg.at("description").get<std::string>()) << ",\n"
      << "      .package_name = " << literal(pkg.at("name").get<std::string>()) << ",\n"
      << "      .icon_rgba = std::span<const std::uint8_t>(icon),\n"
      << "      .icon_width = " << icon_w << ",\n"
      << "      .icon_height = " << icon_h << ",\n"
      << "      .manifests = std::span<const RawManifest>(manifests),\n"
      << "      .allowed = " << allowed_span << ",\n"
      << "      .denied = " << denied_span << ",\n"
      << "      .scopes = std::span<const RawScope>(scopes),\n"
      << "      .development = " << (o.development ? "true" : "false") << ",\n"
      << "  };\n  return source;\n}\n\n}  // namespace context\n";
  const std::string text =
      "// Generated by orvella_gen_context from the configuration and capability files. Do not edit.\n"
      "#include \"src/config/context.hpp\"\n\nnamespace context {\nnamespace {\n\n" +
      em.decls().str() + body.str() + "\n}  // namespace\n\n" + src.str();

  write_if_changed(o.out, text);
  if (!o.names_out.empty()) {
    const auto list = [](const std::vector<std::string>& names) {
      std::string out = "std::to_array<std::string_view>({\n";
      for (const auto& name : names) out += "    " + literal(name) + ",\n";
      return out + "});\n";
    };
    write_if_changed(o.names_out,
                     "// Generated by orvella_gen_context from config/commands.txt. Do not edit.\n"
                     "#pragma once\n\n#include <array>\n#include <string_view>\n\n"
                     "namespace permission_names {\n\n"
                     "// The names that are commands of the table.\n"
                     "inline constexpr auto commands = " +
                         list(with_command) +
                         "\n// The names marked as permissions without a command.\n"
                         "inline constexpr auto without_command = " +
                         list(without_command) + "\n}  // namespace permission_names\n");
  }
  std::size_t n_allowed = 0;
  for (const auto& [c, l] : allowed) n_allowed += l.size();
  std::cout << "resolved " << allowed.size() << " commands with " << n_allowed << " grant entries and " << scopes.size()
            << " scopes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr support::command_line::Option options[] = {
      {"config", "FILE", "the application's configuration (app.json)"},
      {"commands", "FILE", "the list of the application's own command names (commands.txt)"},
      {"framework", "FILE", "the catalogue of framework operations (framework.json)"},
      {"capabilities", "DIR", "the folder of capability files (*.json)"},
      {"set", "NAME=VALUE", "the value of ${NAME} in the configuration; may be repeated", true},
      {"development", {}, "a development build: the development server's pages are the application's own"},
      {"out", "FILE", "the C++ source to write"},
      {"names-out", "FILE", "also write the command and permission names as constant lists (a header)"},
  };
  static constexpr support::command_line::Program program{
      "orvella_gen_context", "--config FILE --commands FILE --framework FILE --capabilities DIR --out FILE [OPTIONS]",
      "Resolves the application's configuration, command list, framework catalogue and capability\n"
      "files into the constant tables of the application context, a C++ source compiled into the\n"
      "core. Any inconsistency (an unknown permission, a duplicate capability or command, an unset\n"
      "${NAME}) is an error. The build runs it; exit status 0, or 1 with a message.",
      options};
  auto line = support::command_line::parse_main(program, argc, argv);
  if (!line.parsed) return line.exit_code;
  Options o;
  try {
    o.config = line.parsed->value("config").value_or("");
    o.commands = line.parsed->value("commands").value_or("");
    o.framework = line.parsed->value("framework").value_or("");
    o.capabilities = line.parsed->value("capabilities").value_or("");
    o.out = line.parsed->value("out").value_or("");
    o.names_out = line.parsed->value("names-out").value_or("");
    o.development = line.parsed->has("development");
    for (const auto& kv : line.parsed->values("set")) {
      const auto eq = kv.find('=');
      if (eq == std::string::npos) return support::command_line::refuse(program, "--set needs NAME=VALUE, not " + kv);
      o.vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (o.config.empty() || o.commands.empty() || o.framework.empty() || o.capabilities.empty() || o.out.empty())
      return support::command_line::refuse(program,
                                           "--config, --commands, --framework, --capabilities and --out are required");
    return generate(o);
  } catch (const std::exception& e) {
    std::cerr << "orvella_gen_context: " << e.what() << "\n";
    return 1;
  }
}
