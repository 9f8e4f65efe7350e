#include "platform/window_system/entry_program.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <regex>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "support/files.hpp"

namespace platform::window_system {

namespace {

namespace fs = std::filesystem;

// How many scripts past the entry's own program an exec line is followed.
constexpr int kScriptsFollowed = 1;
// The most spellings a variable, or an exec line's program, expands to.
constexpr std::size_t kExpansionsLimit = 16;

constexpr std::string_view kDeletedSuffix = " (deleted)";

struct FileId {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)};
}

// The first `limit` bytes of the regular file at `path` (a link followed);
// opened without blocking, so that a FIFO there answers nothing at once.
std::optional<std::string> read_head(const fs::path& path, std::size_t limit) {
  auto head = support::files::read_head(path, limit, support::files::Links::follow);
  if (!head) return std::nullopt;
  return std::move(head->bytes);
}

bool executable_file(const fs::path& path) {
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program word as a launcher finds it: a path with a slash as it is (an
// absolute one only), a bare name in the first folder of `search_path` that
// holds an executable file of that name.
std::optional<fs::path> resolve(std::string_view word, std::string_view search_path) {
  if (word.empty()) return std::nullopt;
  if (word.find('/') != std::string_view::npos) {
    if (word.front() != '/' || !executable_file(fs::path(word))) return std::nullopt;
    return fs::path(word);
  }
  for (std::size_t at = 0; at <= search_path.size();) {
    const auto end = std::min(search_path.find(':', at), search_path.size());
    const auto folder = search_path.substr(at, end - at);
    at = end + 1;
    if (!folder.starts_with('/')) continue;  // relative folders are never searched
    const auto candidate = fs::path(folder) / word;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Whether `path` (or the file its links lead to) is a general interpreter,
// which runs whatever it is handed and so proves nothing by itself.
bool interpreter(const fs::path& path) {
  static const std::regex names(
      "(sh|bash|dash|zsh|ksh|mksh|fish|csh|tcsh|busybox|env|python[0-9.]*|pypy[0-9.]*|perl[0-9.]*|ruby[0-9.]*|"
      "node|nodejs|gjs|lua[0-9.]*|luajit|tclsh[0-9.]*|wish[0-9.]*|php[0-9.]*|java|mono|dotnet|wine|wine64)");
  std::error_code ec;
  const auto real = fs::canonical(path, ec);
  return std::regex_match(path.filename().string(), names) ||
         (!ec && std::regex_match(real.filename().string(), names));
}

// Whether the process's executable is the file at `path`.
bool runs_file(const ProcessImage& process, const fs::path& path) {
  if (const auto id = file_id(path); id && *id == FileId{process.device, process.inode}) return true;
  // An update replaced the file it runs: the path it ran from is what the
  // kernel kept of it.
  const auto exe = process.exe.string();
  if (!process.deleted || !exe.ends_with(kDeletedSuffix)) return false;
  std::error_code ec;
  const auto real = fs::weakly_canonical(path, ec);
  return !ec && real == fs::path(exe.substr(0, exe.size() - kDeletedSuffix.size()));
}

// Whether the process's script argument (the one after its program's name,
// past `skipped` when the "#!" line gave one) is the file `script`.
bool runs_script(const ProcessImage& process, const std::optional<std::string>& skipped, const fs::path& script) {
  std::size_t at = 1;
  if (skipped && process.arguments.size() > 2 && process.arguments[1] == *skipped) at = 2;
  if (process.arguments.size() <= at || process.arguments[at].empty()) return false;
  fs::path argument(process.arguments[at]);
  if (argument.is_relative()) {
    if (process.cwd.empty()) return false;
    argument = process.cwd / argument;
  }
  const auto named = file_id(argument);
  return named && named == file_id(script);
}

std::vector<std::string> shell_words(const std::string& text) {
  gchar** argv = nullptr;
  gint count = 0;
  std::vector<std::string> out;
  if (!g_shell_parse_argv(text.c_str(), &count, &argv, nullptr)) return out;
  for (gint at = 0; at < count; ++at) out.emplace_back(argv[at]);
  g_strfreev(argv);
  return out;
}

bool variable_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

using Variables = std::map<std::string, std::vector<std::string>, std::less<>>;

// The spellings of `word` with its `$NAME` and `${NAME}` replaced by what
// the script set them to; none when it holds anything else a shell would
// expand (`$@`, `$(…)`, a backtick, a variable the script never set).
std::vector<std::string> expand(std::string_view word, const Variables& variables) {
  if (word.find('`') != std::string_view::npos) return {};
  std::vector<std::string> out{""};
  for (std::size_t at = 0; at < word.size();) {
    if (word[at] != '$') {
      const auto next = std::min(word.find('$', at), word.size());
      for (auto& spelling : out) spelling += word.substr(at, next - at);
      at = next;
      continue;
    }
    std::string_view name;
    if (at + 1 < word.size() && word[at + 1] == '{') {
      const auto close = word.find('}', at + 2);
      if (close == std::string_view::npos) return {};
      name = word.substr(at + 2, close - at - 2);
      at = close + 1;
    } else {
      std::size_t end = at + 1;
      while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) != 0 || word[end] == '_')) ++end;
      name = word.substr(at + 1, end - at - 1);
      at = end;
    }
    const auto set = variables.find(name);
    if (!variable_name(name) || set == variables.end()) return {};
    std::vector<std::string> grown;
    for (const auto& spelling : out)
      for (const auto& value : set->second)
        if (grown.size() < kExpansionsLimit) grown.push_back(spelling + value);
    out = std::move(grown);
  }
  return out;
}

struct Script {
  fs::path interpreter;
  std::optional<std::string> argument;  // the "#!" line's one argument
  // The commands of its exec lines, each spelling of their first two words.
  std::vector<std::vector<std::string>> execs;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The script at `path`, none when it is not one ("#!") or its interpreter
// cannot be found.
std::optional<Script> read_script(const fs::path& path, std::string_view search_path) {
  const auto text = read_head(path, kScriptBytesLimit);
  if (!text || !text->starts_with("#!")) return std::nullopt;
  std::string_view rest(*text);
  const auto first_end = std::min(rest.find('\n'), rest.size());
  const auto line = trimmed(rest.substr(2, first_end - 2));
  rest.remove_prefix(std::min(first_end + 1, rest.size()));

  Script script;
  const auto space = std::min(line.find_first_of(" \t"), line.size());
  const auto named = line.substr(0, space);
  const auto argument = trimmed(line.substr(space));
  if (!named.starts_with('/')) return std::nullopt;
  if (fs::path(named).filename() == "env") {
    // `#!/usr/bin/env NAME`: env runs NAME found on PATH, handing it the script.
    if (argument.empty() || argument.front() == '-' || argument.find_first_of(" \t") != std::string_view::npos)
      return std::nullopt;
    auto found = resolve(argument, search_path);
    if (!found) return std::nullopt;
    script.interpreter = std::move(*found);
  } else {
    script.interpreter = fs::path(named);
    if (!argument.empty()) script.argument = std::string(argument);
  }

  static const std::regex assignment("(?:export[ \t]+|readonly[ \t]+)?([A-Za-z_][A-Za-z0-9_]*)=(.*)");
  Variables variables;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    const std::string current(trimmed(rest.substr(0, end)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (current.empty() || current.front() == '#') continue;
    std::smatch set;
    if (std::regex_match(current, set, assignment)) {
      const auto words = shell_words(set[2].str());
      if (set[2].length() == 0 || words.size() != 1) continue;  // an empty value, or a command run with it
      auto& values = variables[set[1].str()];
      for (auto& value : expand(words.front(), variables))
        if (values.size() < kExpansionsLimit && std::find(values.begin(), values.end(), value) == values.end())
          values.push_back(std::move(value));
      continue;
    }
    if (!current.starts_with("exec ") && !current.starts_with("exec\t")) continue;
    auto words = shell_words(current.substr(5));
    // exec's own options: -a NAME (the name the program is given), -c, -l.
    std::size_t at = 0;
    while (at < words.size() && words[at].starts_with('-')) {
      if (words[at] == "--") {
        ++at;
        break;
      }
      at += words[at] == "-a" ? 2 : 1;
    }
    if (at >= words.size()) continue;
    const auto programs = expand(words[at], variables);
    const auto firsts = at + 1 < words.size() ? expand(words[at + 1], variables) : std::vector<std::string>{};
    for (const auto& program : programs) {
      if (firsts.empty()) script.execs.push_back({program});
      for (const auto& first : firsts) script.execs.push_back({program, first});
    }
  }
  return script;
}

// Whether the process runs the command `words` (a program and its first
// arguments), `depth` scripts past the entry's own program.
bool runs_command(const ProcessImage& process, std::vector<std::string> words, std::string_view search_path,
                  int depth) {
  if (words.empty()) return false;
  // `env NAME=VALUE … PROGRAM`: the program is what runs.
  if (fs::path(words.front()).filename() == "env") {
    std::size_t at = 1;
    while (at < words.size() && words[at].find('=') != std::string::npos &&
           variable_name(std::string_view(words[at]).substr(0, words[at].find('='))))
      ++at;
    if (at >= words.size() || words[at].starts_with('-')) return false;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const auto program = resolve(words.front(), search_path);
  if (!program) return false;
  if (interpreter(*program)) {
    // Only with its script, named right after it.
    if (words.size() < 2 || !words[1].starts_with('/')) return false;
    return runs_file(process, *program) && runs_script(process, std::nullopt, fs::path(words[1]));
  }
  if (runs_file(process, *program)) return true;
  const auto script = read_script(*program, search_path);
  if (!script) return false;
  if (runs_file(process, script->interpreter) && runs_script(process, script->argument, *program)) return true;
  if (depth >= kScriptsFollowed) return false;
  return std::any_of(script->execs.begin(), script->execs.end(), [&](const std::vector<std::string>& command) {
    return runs_command(process, command, search_path, depth + 1);
  });
}

std::vector<std::string> split_arguments(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto end = std::min(bytes.find('\0'), bytes.size());
    out.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  return out;
}

}  // namespace

std::optional<ProcessImage> process_image(std::int64_t pid, const fs::path& proc) {
  if (pid <= 0) return std::nullopt;
  const auto folder = proc / std::to_string(pid);
  ProcessImage image;
  std::error_code ec;
  image.exe = fs::read_symlink(folder / "exe", ec);
  if (ec || image.exe.empty()) return std::nullopt;
  struct stat file {};
  if (::stat((folder / "exe").c_str(), &file) != 0) return std::nullopt;
  image.device = static_cast<std::uint64_t>(file.st_dev);
  image.inode = static_cast<std::uint64_t>(file.st_ino);
  image.deleted = file.st_nlink == 0;
  const auto arguments = read_head(folder / "cmdline", kArgumentsLimit);
  if (!arguments) return std::nullopt;
  image.arguments = split_arguments(*arguments);
  image.cwd = fs::read_symlink(folder / "cwd", ec);
  if (ec) image.cwd.clear();
  return image;
}

std::optional<std::string> process_environment_value(std::int64_t pid, std::string_view name, const fs::path& proc) {
  if (pid <= 0) return std::nullopt;
  const auto environment = read_head(proc / std::to_string(pid) / "environ", kEnvironmentLimit);
  if (!environment) return std::nullopt;
  for (const auto& entry : split_arguments(*environment))
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

bool runs_entry(const ProcessImage& process, const DesktopEntry& entry, std::string_view search_path) {
  if (!entry.try_exec.empty() && runs_command(process, {entry.try_exec}, search_path, 0)) return true;
  return !entry.exec.empty() && runs_command(process, shell_words(entry.exec), search_path, 0);
}

}  // namespace platform::window_system
