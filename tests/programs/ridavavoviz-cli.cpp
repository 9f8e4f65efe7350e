// The stand-in local service, installed beside OrvellaEdu in the build tree.
#include "tests/harness/service_stand_in.hpp"

int main(int argc, char** argv) { return test_support::run_service_stand_in(argc, argv); }
