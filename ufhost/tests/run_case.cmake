# Runs ufhost on one end-to-end case and compares what it produced with what is expected.
#
#   cmake -DPROGRAM=ufhost [-DWRAPPER=wine;...] -DCASE=<case folder> -DSCRATCH=<folder>
#         -P run_case.cmake
#
# A case folder holds its input files, `args` (one argument a line, run from the folder
# the inputs are copied to), optionally `inputs` (more input files, one path a line relative
# to the case folder: fixtures that cases share, copied in under their own names),
# optionally `stdin` (the name of one input, whose bytes the run reads on standard input;
# without it standard input is empty, so that no run waits on the terminal) and `expected/`:
#   status            the exit status
#   stdout, stderr    the exact bytes of each stream (stderr only when the file is there)
#   files/NAME        each file the run must leave in the folder, byte for byte (NAME may be
#                     in a folder the run makes)
# Every other file in the folder must be an input, unchanged: nothing else is written.
# A review page names the time of its run and the ufhost that wrote it: every case runs at
# the time SOURCE_DATE_EPOCH gives, and a page's "ufhost (tarnwick) VERSION (commit COMMIT)"
# is compared with those two words in its place.
cmake_minimum_required(VERSION 3.25)

foreach(variable PROGRAM CASE SCRATCH)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_case.cmake needs -D${variable}=...")
  endif()
endforeach()

set(failures "")
macro(expect_same_bytes expected actual what)
  set(compared "${actual}")
  if("${actual}" MATCHES "[.]html$" AND EXISTS "${actual}")
    file(READ "${actual}" page)
    string(REGEX REPLACE "ufhost \\(tarnwick\\) [^ <]+ \\(commit [^)<]+\\)"
           "ufhost (tarnwick) VERSION (commit COMMIT)" page "${page}")
    set(compared "${SCRATCH}/compared.html")
    file(WRITE "${compared}" "${page}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${expected}" "${compared}"
                  RESULT_VARIABLE different)
  if(different)
    if(EXISTS "${actual}")
      file(READ "${actual}" actual_text)
    else()
      set(actual_text "<missing>")
    endif()
    file(READ "${expected}" expected_text)
    string(APPEND failures "\n${what} differs.\n--- expected\n${expected_text}\n--- actual\n${actual_text}\n")
  endif()
endmacro()

set(work "${SCRATCH}/work")
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${work}")
file(GLOB inputs RELATIVE "${CASE}" "${CASE}/*")
list(REMOVE_ITEM inputs args inputs stdin expected)
foreach(input IN LISTS inputs)
  set(source_of_${input} "${CASE}/${input}")
endforeach()
if(EXISTS "${CASE}/inputs")
  file(STRINGS "${CASE}/inputs" shared)
  foreach(path IN LISTS shared)
    get_filename_component(input "${path}" NAME)
    list(APPEND inputs "${input}")
    set(source_of_${input} "${CASE}/${path}")
  endforeach()
endif()
foreach(input IN LISTS inputs)
  file(COPY "${source_of_${input}}" DESTINATION "${work}")
endforeach()

set(ENV{SOURCE_DATE_EPOCH} 1700000000)
set(arguments "")
if(EXISTS "${CASE}/args")
  file(STRINGS "${CASE}/args" arguments)
endif()
set(standard_input "${SCRATCH}/empty_input")
file(WRITE "${standard_input}" "")
if(EXISTS "${CASE}/stdin")
  file(STRINGS "${CASE}/stdin" fed)
  set(standard_input "${work}/${fed}")
endif()
# A run that hangs is ended well within the test's own timeout, and says so as its status.
execute_process(COMMAND ${WRAPPER} "${PROGRAM}" ${arguments}
                WORKING_DIRECTORY "${work}"
                INPUT_FILE "${standard_input}"
                OUTPUT_FILE "${SCRATCH}/stdout"
                ERROR_FILE "${SCRATCH}/stderr"
                RESULT_VARIABLE status
                TIMEOUT 45)

file(READ "${CASE}/expected/status" expected_status)
string(STRIP "${expected_status}" expected_status)
if(NOT status STREQUAL expected_status)
  file(READ "${SCRATCH}/stderr" error_text)
  string(APPEND failures "\nexit status ${status}, expected ${expected_status}\nstderr:\n${error_text}\n")
endif()
expect_same_bytes("${CASE}/expected/stdout" "${SCRATCH}/stdout" "standard output")
if(EXISTS "${CASE}/expected/stderr")
  expect_same_bytes("${CASE}/expected/stderr" "${SCRATCH}/stderr" "standard error")
endif()

file(GLOB_RECURSE produced RELATIVE "${CASE}/expected/files" "${CASE}/expected/files/*")
foreach(name IN LISTS produced)
  expect_same_bytes("${CASE}/expected/files/${name}" "${work}/${name}" "file ${name}")
endforeach()
# Files in folders the run made count as files it wrote; an input folder is left alone.
file(GLOB_RECURSE left LIST_DIRECTORIES false RELATIVE "${work}" "${work}/*" "${work}/.*")
foreach(name IN LISTS left)
  string(REGEX REPLACE "/.*" "" top "${name}")
  if(name IN_LIST produced)
    continue()
  elseif(top IN_LIST inputs)
    if(IS_DIRECTORY "${work}/${top}")
      continue()
    endif()
    expect_same_bytes("${source_of_${name}}" "${work}/${name}" "input ${name}")
  else()
    string(APPEND failures "\nthe run left a file it should not have written: ${name}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "case ${CASE}:${failures}")
endif()
