# The rooms of a folder (helper/, src/computer/) as static libraries in the
# order of the folder's floors file, lowest first: PREFIX_ROOM, or the rooms of
# a shared floor joined by "_". Each holds every source under its rooms and
# links the floor below it (the lowest links BASE), never one above; the
# folder's top library is set in TOP_VAR. Sources matching EXCLUDE (a regular
# expression) stay out. Like the floors of src/, each library is linked whole,
# with nothing dropped, against the libraries below it alone, in a program
# PREFIX_ROOM_links under LINKS_DIR that is never run: a function that a room
# calls and only a room above defines fails the build.
function(orvella_rooms)
  cmake_parse_arguments(ROOMS "" "DIR;PREFIX;TOP_VAR;EXCLUDE;LINKS_DIR" "BASE" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ROOMS_DIR}/floors)
  file(STRINGS ${ROOMS_DIR}/floors room_lines)
  set(below ${ROOMS_BASE})
  set(libraries)
  foreach(line ${room_lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" rooms "${line}")
    list(JOIN rooms "_" floor)
    set(library ${ROOMS_PREFIX}_${floor})
    set(sources)
    foreach(room ${rooms})
      orvella_glob(room_sources ${ROOMS_DIR}/${room}/*.cpp)
      list(APPEND sources ${room_sources})
    endforeach()
    if(ROOMS_EXCLUDE)
      list(FILTER sources EXCLUDE REGEX "${ROOMS_EXCLUDE}")
    endif()
    add_library(${library} STATIC ${sources})
    target_link_libraries(${library} PUBLIC ${below})
    list(APPEND libraries ${library})
    set(below ${library})
  endforeach()
  set(${ROOMS_TOP_VAR} ${below} PARENT_SCOPE)

  set(links_main ${CMAKE_CURRENT_BINARY_DIR}/${ROOMS_PREFIX}_link_main.cpp)
  file(CONFIGURE OUTPUT ${links_main} CONTENT "// The rooms' link check needs a program entry.\nint main() { return 0; }\n")
  foreach(library ${libraries})
    add_executable(${library}_links ${links_main})
    target_link_libraries(${library}_links PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
    target_link_options(${library}_links PRIVATE LINKER:--no-gc-sections LINKER:--strip-all)
    set_target_properties(${library}_links PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ROOMS_LINKS_DIR})
  endforeach()
endfunction()
