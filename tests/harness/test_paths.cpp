#include "tests/harness/test_paths.hpp"
