# Instrumented builds. The program and every library it loads, ufhost and the user function it
# opens with dlopen alike, get the same flags: a module left out would miss its checks, and
# mixed instrumentation across a library boundary gives false reports.
option(TARNWICK_SANITIZE "Build every module with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TARNWICK_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

if((TARNWICK_SANITIZE OR TARNWICK_FUZZ) AND WIN32)
  message(FATAL_ERROR "TARNWICK_SANITIZE and TARNWICK_FUZZ are for native Linux builds; "
                      "configure them in a build folder of their own without the Windows toolchain")
endif()

set(TARNWICK_SANITIZERS "")
if(TARNWICK_SANITIZE OR TARNWICK_FUZZ)
  set(TARNWICK_SANITIZERS address,undefined)
endif()
if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs clang for libFuzzer; configure with "
                        "-DCMAKE_CXX_COMPILER=clang++-14 in a build folder of its own")
  endif()
  string(PREPEND TARNWICK_SANITIZERS "fuzzer-no-link,")
endif()

if(TARNWICK_SANITIZERS)
  # Any finding ends the test that caused it, instead of scrolling past in its output.
  add_compile_options(-fsanitize=${TARNWICK_SANITIZERS} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TARNWICK_SANITIZERS})
endif()
