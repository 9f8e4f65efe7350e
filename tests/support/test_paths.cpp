#include "tests/support/test_paths.hpp"
