# Tarnwick's licence and the third-party notices in an installed tree or the unpacked kit:
# included by run_installed.cmake with `tree`, LICENCE and NOTICES (their paths in it),
# SOURCE_LICENCE (the project's LICENSE) and OWN_MODULES (the project's programs and DLLs).
#   - the licence is the project's LICENSE, the MIT licence of the Tarnwick authors;
#   - the notices name CLI11 and nlohmann-json with the texts their licences ask to be kept;
#   - every program or DLL the tree holds that is not the project's own is named in the
#     notices, and every licence file they point to lies in the tree.

function(read_text file variable)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing")
  endif()
  # file(READ) keeps carriage returns: the kit's copies have CRLF line ends.
  file(READ ${file} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

function(require_texts file text)
  foreach(wanted IN LISTS ARGN)
    string(FIND "${text}" "${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${file} does not hold \"${wanted}\"")
    endif()
  endforeach()
endfunction()

read_text(${tree}/${LICENCE} licence)
read_text(${SOURCE_LICENCE} source_licence)
if(NOT licence STREQUAL source_licence)
  message(FATAL_ERROR "${tree}/${LICENCE} is not the project's ${SOURCE_LICENCE}")
endif()
require_texts(${SOURCE_LICENCE} "${licence}" "MIT License" "the Tarnwick authors"
              "Permission is hereby granted, free of charge"
              "The above copyright notice and this permission notice shall be included")

read_text(${tree}/${NOTICES} notices)
cmake_path(GET LICENCE FILENAME licence_name)
require_texts(${NOTICES} "${notices}" "MIT licence (${licence_name})"
  # CLI11: BSD-3-Clause, whose binary form must carry its copyright, conditions and disclaimer.
  "CLI11" "BSD-3-Clause" "University of Cincinnati"
  "Redistributions in binary form must reproduce the above copyright"
  "Neither the name of the University nor the names of its contributors"
  # nlohmann-json: MIT, whose notice goes with every copy.
  "nlohmann-json" "Niels Lohmann" "Permission is hereby granted, free of charge"
  "The above copyright notice and this permission notice shall be included")

file(GLOB_RECURSE modules ${tree}/*.dll ${tree}/*.exe ${tree}/bin/* ${tree}/lib/*)
string(TOLOWER "${notices}" notices_lower)
foreach(module IN LISTS modules)
  cmake_path(GET module FILENAME name)
  if(NOT name IN_LIST OWN_MODULES)
    string(TOLOWER "${name}" name_lower)
    string(FIND "${notices_lower}" "${name_lower}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${module} is not the project's own, and ${NOTICES} does not name it")
    endif()
  endif()
endforeach()
string(REGEX MATCHALL "[A-Za-z0-9._+-]+\\.txt" named_texts "${notices}")
foreach(named IN LISTS named_texts)
  file(GLOB_RECURSE found ${tree}/${named} ${tree}/*/${named})
  if(NOT found)
    message(FATAL_ERROR "${NOTICES} points to ${named}, which the tree does not hold")
  endif()
endforeach()
