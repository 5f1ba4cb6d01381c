# Every time limit of the suite only bounds a hang. The limits are sized for
# this build (the sanitizers, no optimisation) on two cores that other work
# keeps busy; DRAVIK_TEST_TIME_SCALE stretches all of them by one factor:
# ctest's timeouts here, and the waits inside the tests, which read it from
# their environment (each test gets the value configured here).
set(DRAVIK_TEST_TIME_SCALE "1" CACHE STRING "Factor on every time limit of the tests (a decimal number, 1 or more)")
if(NOT DRAVIK_TEST_TIME_SCALE MATCHES "^([0-9]+)(\\.([0-9]+))?$")
  message(FATAL_ERROR "DRAVIK_TEST_TIME_SCALE is ${DRAVIK_TEST_TIME_SCALE}, not a decimal number such as 1 or 2.5")
endif()
# The factor in thousandths: CMake's arithmetic is on integers.
set(fraction "${CMAKE_MATCH_3}000")
string(SUBSTRING "${fraction}" 0 3 fraction)
math(EXPR DRAVIK_TEST_TIME_SCALE_MILLI "${CMAKE_MATCH_1} * 1000 + 1${fraction} - 1000")
if(DRAVIK_TEST_TIME_SCALE_MILLI LESS 1000)
  message(FATAL_ERROR "DRAVIK_TEST_TIME_SCALE is ${DRAVIK_TEST_TIME_SCALE}: a limit is never shorter than the one sized here")
endif()
unset(fraction)

# dravik_test_timeout(<variable> <seconds>): the ctest timeout for a hang
# guard of <seconds>, stretched by the factor.
function(dravik_test_timeout variable seconds)
  math(EXPR scaled "(${seconds} * ${DRAVIK_TEST_TIME_SCALE_MILLI} + 999) / 1000")
  set(${variable} ${scaled} PARENT_SCOPE)
endfunction()

# What every test's environment carries, so that its own waits stretch alike.
set(DRAVIK_TEST_TIME_ENV "DRAVIK_TEST_TIME_SCALE=${DRAVIK_TEST_TIME_SCALE}")
