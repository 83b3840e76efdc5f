# Libraries that come from Debian's source packages (tools/setup-deps.sh fetches them),
# built here with the project's cross compiler. Nothing of their source is in the tree.
set(THIRD_PARTY_DIR "${CMAKE_SOURCE_DIR}/third_party" CACHE PATH "Where tools/setup-deps.sh put sources")
set(GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "Debian's googletest sources")

# TinyXML without its STL interface: that interface adds virtual stream functions, which
# pull the whole iostream and locale code (some 800 KiB) into every program, and the program
# must end before its stamped block at 0xF8000. Debian's header forces TIXML_USE_STL, so the
# sources are copied into the build folder with that forcing dropped.
set(TINYXML_DIR "${THIRD_PARTY_DIR}/tinyxml")
if(NOT EXISTS "${TINYXML_DIR}/tinyxml.h")
  message(FATAL_ERROR "TinyXML source missing in ${TINYXML_DIR}: run tools/setup-deps.sh")
endif()
set(TINYXML_BUILD_DIR "${CMAKE_BINARY_DIR}/third_party/tinyxml")
foreach(f tinyxml.h tinystr.h tinyxml.cpp tinystr.cpp tinyxmlerror.cpp tinyxmlparser.cpp)
  file(READ "${TINYXML_DIR}/${f}" _tinyxml_text)
  string(REGEX REPLACE "#ifndef TIXML_USE_STL[ \t\r\n]+#define TIXML_USE_STL[ \t\r\n]+#endif"
         "" _tinyxml_text "${_tinyxml_text}")
  if(f STREQUAL "tinyxml.h" AND _tinyxml_text MATCHES "\n[ \t]*#[ \t]*define[ \t]+TIXML_USE_STL")
    message(FATAL_ERROR "${TINYXML_DIR}/tinyxml.h still turns TIXML_USE_STL on")
  endif()
  # Rewritten only when changed, so a new configure does not rebuild TinyXML.
  set(_tinyxml_old "")
  if(EXISTS "${TINYXML_BUILD_DIR}/${f}")
    file(READ "${TINYXML_BUILD_DIR}/${f}" _tinyxml_old)
  endif()
  if(NOT _tinyxml_old STREQUAL _tinyxml_text)
    file(WRITE "${TINYXML_BUILD_DIR}/${f}" "${_tinyxml_text}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TINYXML_DIR}/${f}")
endforeach()
add_library(tinyxml STATIC
  ${TINYXML_BUILD_DIR}/tinyxml.cpp ${TINYXML_BUILD_DIR}/tinystr.cpp
  ${TINYXML_BUILD_DIR}/tinyxmlerror.cpp ${TINYXML_BUILD_DIR}/tinyxmlparser.cpp)
target_include_directories(tinyxml SYSTEM PUBLIC ${TINYXML_BUILD_DIR})
target_compile_options(tinyxml PRIVATE -w -ffunction-sections -fdata-sections)
