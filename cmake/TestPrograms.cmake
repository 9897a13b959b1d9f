# Registers a GoogleTest program with CTest. Natively each test case is a test of its own,
# found when the tests run. Under an emulator (Wine) every process takes a while to start, so
# the program runs whole, as one test. Either way a hang fails within its timeout, far below
# CTest's default of 1500 s: a case takes seconds, a whole program under Wine a minute or two
# on two loaded cores.
function(add_test_program target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  endif()
endfunction()
