# Writes OUT: the linker's dynamic list of what the application exports, read
# from the window module MODULE with NM. Run as `cmake -DNM=... -DMODULE=...
# -DOUT=... -P module_exports.cmake`.
#
# The list holds every name in the module's dynamic symbol table, those it
# needs and those it defines itself: the linker exports those of them the
# application defines, so the module binds to the application's code and to
# its one copy of what both define (inline and template functions, their
# static data, type information). The C entry points (ov_*) are exported too.
execute_process(COMMAND "${NM}" --dynamic --format=posix "${MODULE}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE failure RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}: ${failure}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line ${lines})
  # "NAME TYPE [VALUE SIZE]"; a needed name may carry its version ("NAME@VERSION").
  string(REGEX MATCH "^[^ @]+" name "${line}")
  if(name)
    list(APPEND names "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "${MODULE} has no dynamic symbols")
endif()
set(text "/* Generated from ${MODULE} by cmake/module_exports.cmake. */\n{\n  ov_*;\n")
foreach(name ${names})
  string(APPEND text "  \"${name}\";\n")
endforeach()
string(APPEND text "};\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
