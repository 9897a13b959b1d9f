# The Windows kit's README.txt as its reader follows it, checked on the unpacked tree:
# included by run_installed.cmake with `tree` (the kit's folder), SCRATCH, WRAPPER and the
# built ufhost's outputs on the source example in SCRATCH/reference.
#   - its commands, run under Wine from a copy of try-it\ as it says, give the statuses it
#     tells: 0 for the example part, 3 for the batches of examples\*.exp (bad.exp fails);
#   - the example part, with CRLF line ends, is renumbered byte for byte as the source's is,
#     each line keeping its CRLF, and its listing is the same;
#   - every CSV file they write starts with a UTF-8 byte-order mark, for Excel;
#   - every file and folder it names is in the kit or is written by those commands; it names
#     no text of the source tree (README, README.md).

set(kit_run ${SCRATCH}/kit-run)
file(REMOVE_RECURSE ${kit_run})
file(COPY ${tree}/ DESTINATION ${kit_run})
file(READ ${tree}/README.txt readme)
string(REPLACE "\r" "" readme "${readme}")

# The commands: the indented lines that run ufhost.exe.
string(REGEX MATCHALL "\n    ufhost\\.exe [^\n]+" commands "${readme}")
if(NOT commands)
  message(FATAL_ERROR "README.txt shows no ufhost.exe command")
endif()
set(single_part_runs 0)
set(present "")
set(csv_files "")
foreach(command IN LISTS commands)
  string(REGEX REPLACE "^\n    ufhost\\.exe " "" command_line "${command}")
  separate_arguments(arguments WINDOWS_COMMAND "${command_line}")
  # cmd.exe's redirection of standard error.
  set(error_file ${SCRATCH}/kit-command.err)
  list(FIND arguments "2>" redirect)
  if(NOT redirect EQUAL -1)
    math(EXPR target "${redirect} + 1")
    list(GET arguments ${target} error_file)
    set(error_file ${kit_run}/try-it/${error_file})
    list(REMOVE_AT arguments ${target} ${redirect})
  endif()
  execute_process(COMMAND ${WRAPPER} ${kit_run}/try-it/ufhost.exe ${arguments}
                  WORKING_DIRECTORY ${kit_run}/try-it
                  OUTPUT_FILE ${SCRATCH}/kit-command.out ERROR_FILE ${error_file}
                  RESULT_VARIABLE status TIMEOUT 45)
  if(command_line MATCHES "[*]")
    set(expected_status 3)
  else()
    set(expected_status 0)
    math(EXPR single_part_runs "${single_part_runs} + 1")
    set(single_part_arguments ${arguments})
  endif()
  if(NOT status STREQUAL expected_status)
    file(READ ${error_file} errors)
    message(FATAL_ERROR "README.txt's command ufhost.exe ${command_line} exited with ${status}, "
                        "not ${expected_status}:\n${errors}")
  endif()
  # What each command wrote, before the next one's batch clears the folder of it.
  file(GLOB_RECURSE now LIST_DIRECTORIES true RELATIVE ${kit_run} ${kit_run}/*)
  list(APPEND present ${now})
  file(GLOB_RECURSE review_csvs ${kit_run}/try-it/*.csv)
  list(APPEND csv_files ${review_csvs})
  foreach(review_csv IN LISTS review_csvs)
    file(READ ${review_csv} start LIMIT 3 HEX)
    if(NOT start STREQUAL "efbbbf")
      message(FATAL_ERROR "${review_csv} does not start with a UTF-8 byte-order mark: ${start}")
    endif()
  endforeach()
endforeach()
if(NOT csv_files)
  message(FATAL_ERROR "README.txt's commands wrote no CSV file")
endif()
if(NOT single_part_runs EQUAL 1)
  message(FATAL_ERROR "README.txt shows ${single_part_runs} runs of one part, not one")
endif()

# What the run of the example part saved and listed, against the built ufhost's on the source.
foreach(option_and_reference "--save;out.exp" "--listing;out.listing")
  list(GET option_and_reference 0 option)
  list(GET option_and_reference 1 reference)
  list(FIND single_part_arguments ${option} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.txt's run of the example part has no ${option}")
  endif()
  math(EXPR at "${at} + 1")
  list(GET single_part_arguments ${at} output)
  set(expected ${SCRATCH}/reference/${reference})
  if(option STREQUAL "--save")
    # file(READ) drops the carriage returns; the kit's part has them on every line.
    file(READ ${expected} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    set(expected ${SCRATCH}/kit-expected.exp)
    file(WRITE ${expected} "${text}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${expected} ${kit_run}/try-it/${output}
                  RESULT_VARIABLE different)
  if(different)
    message(FATAL_ERROR "the kit's run of its example wrote try-it/${output} unlike ${expected}")
  endif()
endforeach()

# Every name of a file (NAME.KIND, NAME and * standing for any name) or of a folder (name\)
# that README.txt gives, against the kit's tree after its commands ran.
list(REMOVE_DUPLICATES present)
list(TRANSFORM present PREPEND /)
string(REPLACE "\\" "/" readme "${readme}")
string(REGEX MATCHALL "[-A-Za-z0-9_+.*/]*[A-Za-z0-9_*]\\.(dll|exe|txt|exp|html|csv|listing|log|out|json|bat|diff|md)[^A-Za-z0-9]"
       file_names "${readme}")
string(REGEX MATCHALL "[a-z][-a-z]*/[^A-Za-z0-9*]" folder_names "${readme}")
# The source tree's texts, named without a kind, are not in the kit: its own end in .txt.
string(REGEX MATCHALL "(^|[^-A-Za-z.])(README|LICENSE|THIRD-PARTY-NOTICES)([^-.A-Za-z]|$)"
       source_texts "${readme}")
set(missing "")
foreach(text IN LISTS source_texts)
  string(REGEX REPLACE "^[^A-Z]|[^A-Z]$" "" text "${text}")
  list(APPEND missing ${text})
endforeach()
foreach(name IN LISTS file_names folder_names)
  string(REGEX REPLACE ".$" "" name "${name}")
  # Windows' own shell is no file of the kit.
  if(name MATCHES "^[.]" OR name STREQUAL "cmd.exe")
    continue()
  endif()
  string(REGEX REPLACE "([.+])" "[\\1]" pattern "${name}")
  string(REPLACE "*" "[^/]*" pattern "${pattern}")
  string(REPLACE "NAME" "[^/]+" pattern "${pattern}")
  string(REGEX REPLACE "/$" "" pattern "${pattern}")
  set(matching ${present})
  list(FILTER matching INCLUDE REGEX "/${pattern}$")
  if(NOT matching)
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  list(REMOVE_DUPLICATES missing)
  message(FATAL_ERROR "README.txt names what the kit does not hold and its commands do not "
                      "write: ${missing}")
endif()
