// Starts the application context from this build's tables with one value broken,
// as a build with that configuration would; expected to end with status 101.
//
//   broken_context version|pattern|dev-url
#include <cstdio>
#include <string_view>

#include "src/config/context.hpp"

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "version";
  auto source = context::generated_source();
  static constexpr std::string_view bad_patterns[] = {"main-[0-9"};
  static context::RawEntry bad_entry[] = {{"new_window", 0, bad_patterns, {}, true}};
  if (what == "version") source.version = "3.3";
  else if (what == "pattern") source.allowed = bad_entry;
  else if (what == "dev-url") source.dev_url = "localhost:14520 not a url";
  const auto ctx = context::start(source);
  std::printf("context built for %s\n", ctx.config.product_name.c_str());
  return 0;
}
