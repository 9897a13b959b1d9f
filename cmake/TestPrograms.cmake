# Builds test and benchmark programs into TARNWICK_TEST_PROGRAM_DIR, apart from what a user
# runs. Natively a test's own modules (hostile user functions) go there too; on Windows they
# stay beside the host's DLLs they import, as a user function does.
function(place_with_test_programs)
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARNWICK_TEST_PROGRAM_DIR})
    if(NOT WIN32)
      set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TARNWICK_TEST_PROGRAM_DIR})
    endif()
  endforeach()
endfunction()

# Registers a GoogleTest program with CTest. Natively each test case is a test of its own,
# found when the tests run. Under an emulator (Wine) every process takes a while to start, so
# the program runs whole, as one test. Either way a hang fails within its timeout, far below
# CTest's default of 1500 s: a case takes seconds, a whole program under Wine a minute or two
# on two loaded cores.
function(add_test_program target)
  place_with_test_programs(${target})
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    # Windows finds a program's DLLs in its own folder, else on the PATH: the host's and the
    # runtime's are in the user programs' folder.
    string(REPLACE "/" "\\" dll_folder "Z:${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    set_tests_properties(${target} PROPERTIES TIMEOUT 900 ENVIRONMENT "WINEPATH=${dll_folder}")
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  endif()
endfunction()
