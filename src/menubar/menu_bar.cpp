#include "src/menubar/menu_bar.hpp"

namespace menu_bar::native {

support::Status setup(host::App&) { return support::ok(); }

}  // namespace menu_bar::native
