# Libraries that come from Debian's source packages (tools/setup-deps.sh fetches them),
# built here with the project's cross compiler. Nothing of their source is in the tree.
set(THIRD_PARTY_DIR "${CMAKE_SOURCE_DIR}/third_party" CACHE PATH "Where tools/setup-deps.sh put sources")
set(GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "Debian's googletest sources")

# TinyXML, with its STL interface (TIXML_USE_STL).
set(TINYXML_DIR "${THIRD_PARTY_DIR}/tinyxml")
if(NOT EXISTS "${TINYXML_DIR}/tinyxml.h")
  message(FATAL_ERROR "TinyXML source missing in ${TINYXML_DIR}: run tools/setup-deps.sh")
endif()
add_library(tinyxml STATIC
  ${TINYXML_DIR}/tinyxml.cpp ${TINYXML_DIR}/tinystr.cpp
  ${TINYXML_DIR}/tinyxmlerror.cpp ${TINYXML_DIR}/tinyxmlparser.cpp)
target_compile_definitions(tinyxml PUBLIC TIXML_USE_STL)
target_include_directories(tinyxml SYSTEM PUBLIC ${TINYXML_DIR})
target_compile_options(tinyxml PRIVATE -w)
