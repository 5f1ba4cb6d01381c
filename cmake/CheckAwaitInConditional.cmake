# cmake -DSOURCE_DIR=<tree> -P CheckAwaitInConditional.cmake
#
# g++ 12 destroys the result of a co_await inside a conditional expression
# twice (a double free this code base once shipped). Fails when one statement
# of core/ or server/ holds both a `?` and a `co_await`: await into a local
# first. Comments and string or character literals are blanked before the
# search, and statements are cut at `;`, `{` and `}`.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

file(GLOB_RECURSE sources
  ${SOURCE_DIR}/core/*.cpp ${SOURCE_DIR}/core/*.hpp
  ${SOURCE_DIR}/server/*.cpp ${SOURCE_DIR}/server/*.hpp)

# One pass from the left, so whichever of these starts first wins, as a
# lexer would: raw strings (empty delimiter), comments, strings, characters.
set(noise "R\"\\(([^)]|\\)[^\"])*\\)\"|//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/|\"([^\"\\\\\n]|\\\\.)*\"|'([^'\\\\\n]|\\\\.)*'")
set(found "")
foreach(source IN LISTS sources)
  file(READ ${source} text)
  if(NOT text MATCHES "co_await")
    continue()
  endif()
  string(REGEX REPLACE "${noise}" " " code "${text}")
  string(REGEX MATCHALL "\\?[^;{}]*co_await|co_await[^;{}]*\\?" hits "${code}")
  if(hits)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
    string(REPLACE ";" "\n    " hits_text "${hits}")
    string(APPEND found "  ${shown}:\n    ${hits_text}\n")
  endif()
endforeach()

if(found)
  message(FATAL_ERROR "co_await and ?: in one statement (await into a local first):\n${found}")
endif()
message(STATUS "No co_await inside a conditional expression in core/ or server/")
