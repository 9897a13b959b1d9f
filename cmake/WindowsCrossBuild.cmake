# What a cross build for Windows needs beyond the toolchain: the build machine's header-only
# packages, GoogleTest built from source for the target, the compiler's runtime DLLs beside
# the programs, and Wine in a private prefix to run them.

# --- Header-only packages from the build machine ------------------------------------------
# Their package files point at /usr/include, which must not reach the cross compiler's
# include path (the build machine's C library headers would shadow the target's); each gets
# a folder of its own headers only.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
# Each entry: package, its header folder, its target.
foreach(entry "CLI11|CLI|CLI11::CLI11" "nlohmann_json|nlohmann|nlohmann_json::nlohmann_json")
  string(REPLACE "|" ";" entry ${entry})
  list(GET entry 0 package)
  list(GET entry 1 folder)
  list(GET entry 2 target)
  set(include_dir ${host_headers}/${package}/include)
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK /usr/include/${folder} ${include_dir}/${folder} SYMBOLIC)
  set(config_dir ${host_headers}/${package}/cmake)
  file(WRITE ${config_dir}/${package}Config.cmake
    "include(/usr/share/cmake/${package}/${package}Config.cmake)\n"
    "set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${include_dir})\n")
  file(WRITE ${config_dir}/${package}ConfigVersion.cmake
    "include(/usr/share/cmake/${package}/${package}ConfigVersion.cmake)\n")
  set(${package}_DIR ${config_dir} CACHE PATH "${package} package files for the cross build" FORCE)
endforeach()

# --- GoogleTest, built for the target from Debian's sources -------------------------------
# find_package(GTest) then finds these targets.
if(BUILD_TESTING)
  include(FetchContent)
  FetchContent_Declare(GTest SOURCE_DIR /usr/src/googletest OVERRIDE_FIND_PACKAGE)
  set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with the project" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "Build GoogleMock" FORCE)
  FetchContent_MakeAvailable(GTest)
  # GoogleTest names its own targets GTest::gtest and so on; these are FindGTest's names.
  add_library(GTest::GTest ALIAS gtest)
  add_library(GTest::Main ALIAS gtest_main)
endif()

# Windows libraries carry no "lib" prefix (libufun and libopenpp name themselves so).
set(CMAKE_SHARED_LIBRARY_PREFIX "")

# --- The compiler's runtime DLLs beside the programs ---------------------------------------
# Every module shares one C++ runtime, so that an exception thrown in one DLL is caught in
# another. MINGW_RUNTIME_DLLS lists their paths, MINGW_RUNTIME_DLL_NAMES their names.
set(MINGW_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${dll_path}" AND EXISTS "${dll_path}")
    file(REAL_PATH "${dll_path}" dll_path)
    list(APPEND MINGW_RUNTIME_DLLS ${dll_path})
  endif()
endforeach()
if(NOT MINGW_RUNTIME_DLLS MATCHES "libstdc\\+\\+-6\\.dll")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no libstdc++-6.dll; is it a MinGW-w64 compiler?")
endif()
set(MINGW_RUNTIME_DLL_NAMES ${MINGW_RUNTIME_DLLS})
list(TRANSFORM MINGW_RUNTIME_DLL_NAMES REPLACE ".*/" "")
# They are stripped on the way, so that the programs are tested with the very DLLs the
# packages ship (the compiler's own carry their debugging information, ten times their code):
# MINGW_RUNTIME_DLLS_STRIPPED lists these copies.
set(MINGW_RUNTIME_DLLS_STRIPPED)
foreach(dll IN LISTS MINGW_RUNTIME_DLLS)
  cmake_path(GET dll FILENAME name)
  set(stripped ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
  add_custom_command(OUTPUT ${stripped}
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${stripped} ${dll}
    DEPENDS ${dll}
    COMMENT "Stripping ${name} into the programs' folder")
  list(APPEND MINGW_RUNTIME_DLLS_STRIPPED ${stripped})
endforeach()
add_custom_target(runtime_dlls ALL DEPENDS ${MINGW_RUNTIME_DLLS_STRIPPED})

# --- The runtime DLLs' licences, from the Debian packages that installed them -------------
# Each DLL's package's copyright file; libstdc++ and libgcc, under the GNU GPL version 3 with
# the GCC Runtime Library Exception, also get the GPL's text (COPYING3, as GCC names it) and
# the exception's (COPYING.RUNTIME), which GCC's copyright file holds. MINGW_RUNTIME_LICENCES
# lists the files, with CRLF line ends, as Windows' editors show text.

# Writes `text` to `file` with CRLF line ends (file(READ) has dropped any CR).
function(write_windows_text file text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${file} "${text}")
endfunction()

# Reads a text file the configuration depends on.
function(read_source_text file variable)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing; the Windows packages ship it beside the runtime DLLs")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

set(licences ${CMAKE_BINARY_DIR}/runtime-licences)
file(MAKE_DIRECTORY ${licences})
set(MINGW_RUNTIME_LICENCES)
set(gcc_copyright)
foreach(dll name IN ZIP_LISTS MINGW_RUNTIME_DLLS MINGW_RUNTIME_DLL_NAMES)
  execute_process(COMMAND dpkg-query --search ${dll} OUTPUT_VARIABLE owner RESULT_VARIABLE status
                  ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "No Debian package owns ${dll}, so its licence is unknown; install the "
                        "compiler's runtime from Debian (tools/install-deps windows)")
  endif()
  string(REGEX REPLACE ":.*" "" package "${owner}")
  read_source_text(/usr/share/doc/${package}/copyright copyright)
  set(licence ${licences}/${package}.copyright.txt)
  if(NOT licence IN_LIST MINGW_RUNTIME_LICENCES)
    write_windows_text(${licence} "${copyright}")
    list(APPEND MINGW_RUNTIME_LICENCES ${licence})
  endif()
  if(name MATCHES "^lib(stdc\\+\\+|gcc)")
    set(gcc_copyright "${copyright}")
  endif()
endforeach()
string(REGEX MATCH "GCC RUNTIME LIBRARY EXCEPTION.*requirements of the license of GCC\\.\n"
       exception "${gcc_copyright}")
if(NOT exception)
  message(FATAL_ERROR "The copyright file of the GCC runtime holds no GCC Runtime Library Exception")
endif()
write_windows_text(${licences}/COPYING.RUNTIME.txt "${exception}")
read_source_text(/usr/share/common-licenses/GPL-3 gpl)
write_windows_text(${licences}/COPYING3.txt "${gpl}")
list(APPEND MINGW_RUNTIME_LICENCES ${licences}/COPYING3.txt ${licences}/COPYING.RUNTIME.txt)
set(MINGW_RUNTIME_LICENCE_NAMES ${MINGW_RUNTIME_LICENCES})
list(TRANSFORM MINGW_RUNTIME_LICENCE_NAMES REPLACE ".*/" "")

# --- Wine ----------------------------------------------------------------------------------
# The toolchain names the Wine loader; every Windows program run by the build or its tests
# goes through wine-run, in a prefix of this build's own.
if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "No Wine loader to run the tests of this build: install the Debian "
                      "packages wine, wine32 and wine64 (tools/install-deps does), or "
                      "configure with -DBUILD_TESTING=OFF")
endif()
if(CMAKE_CROSSCOMPILING_EMULATOR)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(wine_arch win64)
  else()
    set(wine_arch win32)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run
      ${CMAKE_BINARY_DIR}/wine/prefix ${wine_arch} ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(NOT UFHOST_TEST_WRAPPER)
    set(UFHOST_TEST_WRAPPER ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
endif()

# --- Version resources ---------------------------------------------------------------------
# What Windows shows in a file's properties: product, version and description, from the
# project's version.
enable_language(RC)
function(add_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(prefix ${target} PREFIX)
  if(type STREQUAL "EXECUTABLE")
    set(version_file_type VFT_APP)
    set(version_file_name ${target}${CMAKE_EXECUTABLE_SUFFIX})
  else()
    set(version_file_type VFT_DLL)
    if(NOT prefix)
      set(prefix "")
    endif()
    set(version_file_name ${prefix}${target}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  set(version_target ${target})
  set(version_description ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  if(BUILD_TESTING)
    add_test(NAME ${target}_version_resource
             COMMAND ${CMAKE_COMMAND} -DWINDRES=${CMAKE_RC_COMPILER} -DMODULE=$<TARGET_FILE:${target}>
                     -DVERSION=${PROJECT_VERSION} "-DDESCRIPTION=${description}"
                     -P ${PROJECT_SOURCE_DIR}/packaging/tests/check_version_resource.cmake)
    set_tests_properties(${target}_version_resource PROPERTIES TIMEOUT 60)
  endif()
endfunction()
