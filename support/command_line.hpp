// Command lines of the programs a person runs. One table of options gives both
// the parsing and the help text, so the two cannot disagree; every program
// answers --help the same way and refuses an unknown option by its name.
//
//   constexpr support::command_line::Option options[] = {
//       {"home", "DIR", "keep the per-user folders under DIR"},
//       {"quiet", {}, "print nothing but errors"},
//   };
//   const support::command_line::Program program{"tool", "[OPTIONS] FILE", "Does one thing.", options, 1, 1};
//   auto line = support::command_line::parse_main(program, argc, argv);
//   if (!line.parsed) return line.exit_code;  // help printed (0) or a bad command line (2)
//
// Options are "--name VALUE", "--name=VALUE" or "--name" for a flag; "--" ends
// the options; "-" alone is an argument (standard input, by convention).
// Header-only, so that the build's own generators use it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support::command_line {

struct Option {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // the value's placeholder ("FILE"); empty for a flag
  std::string_view help;
  bool repeatable = false;  // may be given more than once (every value is kept)
};

struct Program {
  std::string_view name;
  std::string_view synopsis;     // what follows the name in the usage line
  std::string_view description;  // what the program does
  std::span<const Option> options = {};
  std::size_t min_arguments = 0;
  std::size_t max_arguments = 0;
  std::string_view details = {};  // after the options: files, examples, exit status
};

struct Parsed {
  std::map<std::string, std::string, std::less<>> options;  // the last value; flags hold ""
  std::vector<std::pair<std::string, std::string>> given;   // every option in command-line order
  std::vector<std::string> arguments;
  bool help = false;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : given)
      if (n == name) out.push_back(v);
    return out;
  }

  bool has(std::string_view name) const { return options.find(name) != options.end(); }
  std::optional<std::string> value(std::string_view name) const {
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

inline std::string help_text(const Program& program) {
  std::string out = "usage: " + std::string(program.name) + " " + std::string(program.synopsis) + "\n\n";
  out += program.description;
  if (!program.description.ends_with('\n')) out += '\n';
  out += "\noptions:\n";
  std::size_t width = std::string_view("-h, --help").size();
  const auto head = [](const Option& o) {
    std::string text = "--" + std::string(o.name);
    if (!o.value.empty()) text += " " + std::string(o.value);
    return text;
  };
  for (const auto& o : program.options) width = std::max(width, head(o).size());
  const auto row = [&](const std::string& left, std::string_view help) {
    out += "  " + left + std::string(width - left.size() + 2, ' ');
    // Continuation lines of a long help text stay in the help column.
    std::size_t at = 0;
    while (at <= help.size()) {
      const auto end = help.find('\n', at);
      const auto line = help.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      if (at != 0) out += std::string(width + 4, ' ');
      out += line;
      out += '\n';
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  };
  for (const auto& o : program.options) row(head(o), o.help);
  row("-h, --help", "print this help and exit");
  if (!program.details.empty()) {
    out += '\n';
    out += program.details;
    if (!program.details.ends_with('\n')) out += '\n';
  }
  return out;
}

inline std::expected<Parsed, std::string> parse(const Program& program, std::span<const std::string_view> args) {
  Parsed out;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_end || arg == "-" || !arg.starts_with('-')) {
      out.arguments.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      out.help = true;
      return out;  // the help answers whatever else was given
    }
    if (!arg.starts_with("--")) return std::unexpected("unknown option " + std::string(arg));
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inline_value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* option = nullptr;
    for (const auto& o : program.options) {
      if (o.name == name) option = &o;
    }
    if (option == nullptr) return std::unexpected("unknown option --" + std::string(name));
    if (out.has(name) && !option->repeatable) return std::unexpected("--" + std::string(name) + " is given twice");
    std::string value;
    if (option->value.empty()) {
      if (inline_value) return std::unexpected("--" + std::string(name) + " takes no value");
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected("--" + std::string(name) + " needs a value (" + std::string(option->value) + ")");
    }
    out.options.insert_or_assign(std::string(name), value);
    out.given.emplace_back(std::string(name), std::move(value));
  }
  if (out.arguments.size() < program.min_arguments) return std::unexpected("missing arguments");
  if (out.arguments.size() > program.max_arguments) {
    return std::unexpected("unexpected argument " + out.arguments[program.max_arguments]);
  }
  return out;
}

// What main() does with its command line.
struct Outcome {
  std::optional<Parsed> parsed;  // empty: exit with exit_code
  int exit_code = 0;
};

// Prints "NAME: PROBLEM" and where the help is to standard error; gives 2.
inline int refuse(const Program& program, std::string_view problem) {
  std::fprintf(stderr, "%.*s: %.*s\nTry '%.*s --help' for more information.\n", static_cast<int>(program.name.size()),
               program.name.data(), static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(program.name.size()), program.name.data());
  return 2;
}

// Parses argv[first..]: --help prints the help to standard output (exit 0); a
// bad command line is refused on standard error (exit 2).
inline Outcome parse_main(const Program& program, int argc, char** argv, int first = 1) {
  std::vector<std::string_view> args;
  for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse(program, args);
  if (!parsed) return {std::nullopt, refuse(program, parsed.error())};
  if (parsed->help) {
    const auto text = help_text(program);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {std::nullopt, 0};
  }
  return {std::move(*parsed), 0};
}

}  // namespace support::command_line
