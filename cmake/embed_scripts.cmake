# Writes OUT: a C++ source that defines, in namespace NAMESPACE, one
# `const std::string_view NAME` per entry of ENTRIES ("NAME=FILE|..."), each
# holding FILE's text as it is. Run as `cmake -DOUT=... -DNAMESPACE=...
# -DHEADER=... -DENTRIES=... -P embed_scripts.cmake`.
set(text "// Generated from the page scripts; edit the .js files, not this.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\n")
string(REPLACE "|" ";" entries "${ENTRIES}")
foreach(entry ${entries})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${file}" body)
  string(FIND "${body}" ")ovjs\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the literal's closing sequence")
  endif()
  string(APPEND text "const std::string_view ${name} = R\"ovjs(${body})ovjs\";\n\n")
endforeach()
string(APPEND text "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
