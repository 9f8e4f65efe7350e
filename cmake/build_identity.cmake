# Writes the build's identity unit: the source revision and a build id (a UUID
# made from the revision and the build folder's own salt). Runs at every build;
# the file is rewritten only when its text changes, so an unchanged revision
# recompiles and relinks nothing.
#
#   cmake -DSOURCE_DIR=... -DOUT=.../build_identity.cpp -DSALT=... -P build_identity.cmake
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
string(UUID build_id NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8 NAME "${commit}/${SALT}" TYPE SHA1)
set(text "// Generated at build time by cmake/build_identity.cmake: the build's identity.
extern \"C\" {
extern const char orvella_build_commit[];
extern const char orvella_build_id[];
const char orvella_build_commit[] = \"${commit}\";
const char orvella_build_id[] = \"${build_id}\";
}
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
