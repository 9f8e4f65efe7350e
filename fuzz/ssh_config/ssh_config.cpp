// The SSH configuration check on arbitrary text. Whatever it accepts, read
// again more crudely (quotes and backslashes deleted, lower case, words split
// at white space and "="), must hold no line other than a comment that begins
// with Match, Include or a setting ending in "command".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/service/ssh_policy.hpp"

namespace {

std::string first_word(std::string_view line) {
  std::string word;
  for (const char c : line) {
    if (c == '"' || c == '\'' || c == '\\') continue;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '=') {
      if (!word.empty()) break;
      continue;
    }
    word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ssh::policy::refused_directive(text)) return 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto word = first_word(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (word.starts_with('#')) continue;  // a comment
    if (word == "match" || word == "include" || word.ends_with("command")) {
      std::fprintf(stderr, "accepted a line beginning with [%s]\n", word.c_str());
      std::abort();
    }
  }
  return 0;
}
