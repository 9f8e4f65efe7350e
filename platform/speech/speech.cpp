#include "platform/speech/speech.hpp"

namespace platform::speech {

std::string_view authorization_text(Authorization authorization) {
  switch (authorization) {
    case Authorization::restricted:
      return "restricted";
    case Authorization::denied:
      return "denied";
    case Authorization::authorized:
      return "authorized";
    case Authorization::not_determined:
      break;
  }
  return "notDetermined";
}

}  // namespace platform::speech
