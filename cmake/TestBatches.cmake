# A test binary's cases as a few ctest entries, never one per case: a case
# started alone starts the whole sanitizer build of its binary, which costs
# more than most cases do. GoogleTest's own sharding deals the binary's cases
# out among BATCHES entries in the order they are declared, so each entry
# gets its share of every test suite; a failing case is named in its entry's
# output. Each LONG case (a gtest filter naming one case) runs as an entry of
# its own, started first.
#
# dravik_add_test_batches(<target> BATCHES <n> TIMEOUT <seconds>
#   [LONG <filter>... LONG_TIMEOUT <seconds>]
#   [ENVIRONMENT <variable=value>...] [PROPERTIES <property> <value>...])
function(dravik_add_test_batches target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BATCHES;TIMEOUT;LONG_TIMEOUT" "LONG;ENVIRONMENT;PROPERTIES")
  foreach(filter IN LISTS arg_LONG)
    set(name "${target}.${filter}")
    add_test(NAME "${name}" COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}" TIMEOUT ${arg_LONG_TIMEOUT} COST 900
      ${arg_PROPERTIES})
  endforeach()
  set(rest "")
  if(arg_LONG)
    list(JOIN arg_LONG ":" long_filter)
    set(rest "--gtest_filter=-${long_filter}")
  endif()
  if(arg_BATCHES EQUAL 1)
    add_test(NAME ${target} COMMAND ${target} ${rest})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}" TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
    return()
  endif()
  math(EXPR last "${arg_BATCHES} - 1")
  foreach(index RANGE ${last})
    set(name "${target}.batch${index}")
    add_test(NAME ${name} COMMAND ${target} ${rest})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${arg_BATCHES};GTEST_SHARD_INDEX=${index};${arg_ENVIRONMENT}"
      TIMEOUT ${arg_TIMEOUT} COST 100 ${arg_PROPERTIES})
  endforeach()
endfunction()
