#include "src/lib.hpp"

int main() { return lib::run(); }
