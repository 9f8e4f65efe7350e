// Starts the application context from this build's tables with one value broken,
// as a build with that configuration would; expected to end with status 101.
//
//   broken_context version|pattern|dev-url
#include <cstdio>
#include <string_view>

#include "src/config/context.hpp"
#include "support/command_line.hpp"

// Changes at most one field of a local copy of the tables before handing it to context::start, so
// a failed start can be put down to that one value.
int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "broken_context",
      "[version|pattern|dev-url|none]",
      "Starts the application context from this build's tables with one value broken (the version,\n"
      "a window label pattern or the development address; default version; \"none\" breaks nothing),\n"
      "as a build with that configuration would. Expected to end with status 101 when one is broken.",
      {},
      0,
      1};
  auto line = support::command_line::parse_main(program, argc, argv);
  if (!line.parsed) return line.exit_code;
  const std::string what = line.parsed->arguments.empty() ? "version" : line.parsed->arguments[0];
  auto source = context::generated_source();
  // The bracket is never closed, which makes the pattern malformed. Both arrays are static, so
  // views of them held in source stay valid for the rest of the run.
  static constexpr std::string_view bad_patterns[] = {"main-[0-9"};
  static context::RawEntry bad_entry[] = {{"new_window", 0, bad_patterns, {}, true}};
  // A word that matches no branch, such as "none", leaves the tables as generated.
  if (what == "version")
    source.version = "3.3";
  else if (what == "pattern")
    source.allowed = bad_entry;
  else if (what == "dev-url")
    source.dev_url = "localhost:14520 not a url";
  // The line below prints, and the program exits with 0, only if this call returns.
  const auto ctx = context::start(source);
  std::printf("context built for %s\n", ctx.config.product_name.c_str());
  return 0;
}
