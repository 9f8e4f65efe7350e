#include "host/backends.hpp"

#include "host/headless/backend.hpp"

namespace host::backends {

std::shared_ptr<Backend> make(Kind kind) {
  switch (kind) {
    case Kind::headless:
      break;
  }
  return std::make_shared<headless::Backend>();
}

}  // namespace host::backends
