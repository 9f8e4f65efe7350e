// Speech recognition as dictation sees it: whether the application may use it,
// which languages it recognises, and what a recogniser for one language offers.
// Recognition itself joins when takes record (dictation's second part).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::speech {

// An authorisation as the system reports it; dictation writes it as its text.
enum class Authorization { not_determined, restricted, denied, authorized };

// "notDetermined", "restricted", "denied" or "authorized".
std::string_view authorization_text(Authorization authorization);

// What a recogniser made for one language offers.
struct Recognizer {
  bool available = false;  // it can recognise now
  bool on_device = false;  // it recognises on this machine
};

class Speech {
 public:
  virtual ~Speech() = default;
  // Whether the application may use speech recognition.
  virtual Authorization authorization() = 0;
  // The identifiers of every language recognised ("en-US"), in ascending order.
  virtual std::vector<std::string> locales() = 0;
  // A recogniser for `locale`, or none when the system can make none for it.
  virtual std::optional<Recognizer> recognizer(std::string_view locale) = 0;
};

}  // namespace platform::speech
