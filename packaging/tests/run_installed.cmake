# Installs the build into a scratch folder (LAYOUT install: cmake --install, then the tree is
# moved; LAYOUT zip: the package cpack makes, unpacked), checks that it holds exactly
# EXPECTED_FILES, and runs the installed ufhost from another folder on PART, where it was
# installed and again where it was moved: everything it produces must equal what the build's
# own ufhost (PROGRAM) produces. An installed build's bin/ holds what the installed bin/ does.
#
#   cmake -DBUILD_DIR=<build> -DLAYOUT=install|zip -DPROGRAM=<built ufhost> -DPART=<part.exp>
#         -DEXPECTED_FILES=<paths in the tree> -DSCRATCH=<folder> [-DWRAPPER=<emulator>]
#         -DLICENCE=<its path in the tree> -DNOTICES=<the notices' path> -DSOURCE_LICENCE=<LICENSE>
#         -DOWN_MODULES=<the project's programs and libraries>
#         [-DOBJDUMP=<objdump> -DHOST_LIBRARIES=<the host's DLLs> -DUSER_FUNCTION=<its DLL>]
#         -P run_installed.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable BUILD_DIR LAYOUT PROGRAM PART EXPECTED_FILES SCRATCH LICENCE NOTICES SOURCE_LICENCE
                 OWN_MODULES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_installed.cmake needs -D${variable}=...")
  endif()
endforeach()

# Runs a command in a folder and fails the test when it fails.
function(run_in folder)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${folder}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status}):\n${output}")
  endif()
endfunction()

cmake_path(GET PROGRAM FILENAME program_name)
cmake_path(GET PART FILENAME part_name)

# Runs a ufhost on PART in a folder of its own, SCRATCH/RUN, which then holds what it
# produced and its status.
function(run_on_part run program)
  file(MAKE_DIRECTORY ${SCRATCH}/${run})
  file(COPY ${PART} DESTINATION ${SCRATCH}/${run})
  # The part by its absolute path: a file on Windows too, not a /option.
  execute_process(COMMAND ${WRAPPER} ${program} ${SCRATCH}/${run}/${part_name}
                          --save out.exp --listing out.listing --report out.json
                  WORKING_DIRECTORY ${SCRATCH}/${run}
                  OUTPUT_FILE ${SCRATCH}/${run}/stdout ERROR_FILE ${SCRATCH}/${run}/stderr
                  RESULT_VARIABLE status TIMEOUT 45)
  file(WRITE ${SCRATCH}/${run}/status "${status}")
endfunction()

# Fails unless the installed ufhost's run (SCRATCH/RUN) gave what the built one's did.
function(expect_as_built run)
  file(READ ${SCRATCH}/${run}/status status)
  if(NOT status STREQUAL reference_status)
    file(READ ${SCRATCH}/${run}/stderr errors)
    message(FATAL_ERROR "the installed ufhost (${run}) exited with ${status}, the built one with "
                        "${reference_status}; its standard error:\n${errors}")
  endif()
  set(failures "")
  foreach(output stdout stderr out.exp out.listing out.json)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SCRATCH}/${run}/${output}
                            ${SCRATCH}/reference/${output}
                    RESULT_VARIABLE different)
    if(different)
      string(APPEND failures " ${output}")
    endif()
  endforeach()
  if(failures)
    message(FATAL_ERROR "the installed ufhost's output (${run}) differs from the built one's in:"
                        "${failures} (see ${SCRATCH})")
  endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/package ${SCRATCH}/unpacked ${SCRATCH}/installed)
run_on_part(reference ${PROGRAM})
file(READ ${SCRATCH}/reference/status reference_status)
if(NOT reference_status EQUAL 0)
  file(READ ${SCRATCH}/reference/stderr errors)
  message(FATAL_ERROR "the built ufhost exited with ${reference_status}:\n${errors}")
endif()
if(LAYOUT STREQUAL "install")
  run_in(${SCRATCH} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/installed)
  file(GLOB_RECURSE installed_program ${SCRATCH}/installed/${program_name})
  run_on_part(where_installed ${installed_program})
  expect_as_built(where_installed)
  # Nothing may point into the folder the tree was installed to.
  file(RENAME ${SCRATCH}/installed ${SCRATCH}/moved)
  set(tree ${SCRATCH}/moved)
  # What a build puts on a user's PATH is what the installed tree does.
  file(GLOB built RELATIVE ${BUILD_DIR} ${BUILD_DIR}/bin/*)
  file(GLOB installed RELATIVE ${tree} ${tree}/bin/*)
  if(NOT built STREQUAL installed)
    message(FATAL_ERROR "${BUILD_DIR}/bin holds ${built}, not what a user runs alone: ${installed}")
  endif()
elseif(LAYOUT STREQUAL "zip")
  run_in(${SCRATCH} ${CMAKE_CPACK_COMMAND} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake
         -B ${SCRATCH}/package)
  file(GLOB zip ${SCRATCH}/package/*.zip)
  run_in(${SCRATCH}/unpacked ${CMAKE_COMMAND} -E tar xf ${zip})
  file(GLOB tree LIST_DIRECTORIES true ${SCRATCH}/unpacked/*)
  list(LENGTH tree folders)
  if(NOT folders EQUAL 1)
    message(FATAL_ERROR "${zip} must hold one folder, holds: ${tree}")
  endif()
else()
  message(FATAL_ERROR "LAYOUT must be install or zip, not ${LAYOUT}")
endif()

file(GLOB_RECURSE found RELATIVE ${tree} ${tree}/*)
list(SORT found)
list(SORT EXPECTED_FILES)
if(NOT found STREQUAL EXPECTED_FILES)
  message(FATAL_ERROR "the installed tree holds\n  ${found}\nexpected\n  ${EXPECTED_FILES}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/check_notices.cmake)

# user-function/ stands alone beside the host's own libraries: every DLL the package ships that a DLL in
# user-function/ imports is in user-function/ too, and the user function there is the one tried here.
if(LAYOUT STREQUAL "zip")
  file(GLOB host_dlls RELATIVE ${tree}/user-function ${tree}/user-function/*.dll)
  file(GLOB shipped_dlls RELATIVE ${tree}/try-it ${tree}/try-it/*.dll)
  string(TOLOWER "${shipped_dlls}" shipped_dlls)
  string(TOLOWER "${HOST_LIBRARIES}" host_libraries)
  foreach(dll IN LISTS host_dlls)
    execute_process(COMMAND ${OBJDUMP} -p ${tree}/user-function/${dll} OUTPUT_VARIABLE headers
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${OBJDUMP} cannot read ${tree}/user-function/${dll}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    foreach(import IN LISTS imports)
      string(REPLACE "DLL Name: " "" import "${import}")
      string(TOLOWER "${import}" import)
      if(import IN_LIST shipped_dlls AND NOT import IN_LIST host_libraries
         AND NOT EXISTS ${tree}/user-function/${import})
        message(FATAL_ERROR "user-function/${dll} needs ${import}, which only try-it/ holds")
      endif()
    endforeach()
  endforeach()
  include(${CMAKE_CURRENT_LIST_DIR}/check_windows_kit.cmake)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${tree}/user-function/${USER_FUNCTION}
                          ${tree}/try-it/${USER_FUNCTION}
                  RESULT_VARIABLE different)
  if(different)
    message(FATAL_ERROR "user-function/${USER_FUNCTION} and try-it/${USER_FUNCTION} differ")
  endif()
endif()

file(GLOB_RECURSE installed_program ${tree}/${program_name})
run_on_part(elsewhere ${installed_program})
expect_as_built(elsewhere)
if(LAYOUT STREQUAL "zip")
  include(${CMAKE_CURRENT_LIST_DIR}/check_kit_readme.cmake)
endif()
