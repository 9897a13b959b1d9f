# Registers a GoogleTest program with CTest. Natively each test case is a test of its own,
# found when the tests run. Under an emulator (Wine) every process takes a while to start, so
# the program runs whole, as one test.
function(add_test_program target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
