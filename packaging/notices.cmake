# Tarnwick's licence and the notices of the code of others its installed binaries carry:
# CLI11 and nlohmann-json, header-only, are compiled into ufhost; a Windows build ships GCC's
# and MinGW-w64's runtime too, whose licences lie beside their DLLs. Each header-only
# library's text is its Debian package's copyright file, found by the package that owns its
# header. Sets TARNWICK_LICENSE_TEXT and TARNWICK_NOTICES_TEXT (LF line ends); `licence_name`
# is how the notices name the licence file, the strings after it what they say of the runtime.
function(tarnwick_notices licence_name)
  string(CONCAT runtime_section ${ARGN})
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/LICENSE)
  find_package(CLI11 REQUIRED)
  find_package(nlohmann_json REQUIRED)
  set(listing "")
  set(texts "")
  # Each entry: name, version, what it is, target, a header of it, SPDX licence.
  foreach(entry "CLI11|${CLI11_VERSION}|the command-line parser|CLI11::CLI11|CLI/CLI.hpp|BSD-3-Clause"
                "nlohmann-json (JSON for Modern C++)|${nlohmann_json_VERSION}|the JSON writer of the report|nlohmann_json::nlohmann_json|nlohmann/json.hpp|MIT")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 version)
    list(GET entry 2 what)
    list(GET entry 3 target)
    list(GET entry 4 header)
    list(GET entry 5 spdx)
    get_target_property(include_dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set(header_path "")
    foreach(include_dir IN LISTS include_dirs)
      if(NOT header_path AND EXISTS ${include_dir}/${header})
        set(header_path ${include_dir}/${header})
      endif()
    endforeach()
    if(NOT header_path)
      message(FATAL_ERROR "${target} has no ${header} in ${include_dirs}")
    endif()
    file(REAL_PATH ${header_path} header_path)
    execute_process(COMMAND dpkg-query --search ${header_path} OUTPUT_VARIABLE owner
                    RESULT_VARIABLE status ERROR_QUIET)
    string(REGEX REPLACE ":.*" "" package "${owner}")
    set(copyright /usr/share/doc/${package}/copyright)
    if(NOT status EQUAL 0 OR NOT EXISTS ${copyright})
      message(FATAL_ERROR "No Debian package's copyright file covers ${header_path}, so the "
                          "notices cannot give ${name}'s licence; install it from Debian "
                          "(tools/install-deps native)")
    endif()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${copyright})
    file(READ ${copyright} copyright_text)
    string(APPEND listing "${name} ${version}, ${what}, compiled into ufhost\n"
                          "    ${spdx}; its copyright and licence are below.\n")
    string(APPEND texts "\n-------- ${name}: ${copyright} (Debian package ${package}) --------\n\n"
                        "${copyright_text}")
  endforeach()
  set(TARNWICK_LICENSE_TEXT "${licence}" PARENT_SCOPE)
  string(CONCAT notices
      "Tarnwick: third-party notices\n"
      "=============================\n\n"
      "Tarnwick is under the MIT licence (${licence_name}). Its binaries carry code of others,\n"
      "each under its own licence:\n\n"
      "${listing}${runtime_section}${texts}")
  set(TARNWICK_NOTICES_TEXT "${notices}" PARENT_SCOPE)
endfunction()
