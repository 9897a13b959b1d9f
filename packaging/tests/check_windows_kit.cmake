# What an administrator takes from the Windows zip as it is, checked on the unpacked tree:
# included by run_installed.cmake with `zip` (the package), `tree` (its folder) and OBJDUMP.
#   - the zip's name says that its DLL runs against the stand-in host;
#   - no program or DLL carries debugging information, and the tree stays well under 20 MB;
#   - beside every GCC runtime DLL lie the GNU GPL version 3 and the GCC Runtime Library
#     Exception, beside every DLL the copyright of the package it comes from;
#   - its name, README.txt, its modules' format and ufhost.exe --version agree on 32 or 64 bits;
#   - every text file, the example parts too, has CRLF line ends, and README.txt shows cmd.exe
#     commands.

cmake_path(GET zip FILENAME zip_name)
if(NOT zip_name MATCHES "-against-standin-host\\.zip$")
  message(FATAL_ERROR "the zip's name, ${zip_name}, does not say that it is built against the "
                      "stand-in host")
endif()

# Which of the two kits this is, as its name, its README.txt, its modules and its ufhost.exe
# say: all the same.
if(NOT zip_name MATCHES "-win(32|64)-")
  message(FATAL_ERROR "the zip's name, ${zip_name}, does not say whether it is win32 or win64")
endif()
set(bits ${CMAKE_MATCH_1})
set(pe_formats_32 pei-i386)
set(pe_formats_64 pei-x86-64)
foreach(module try-it/ufhost.exe user-function/tarnwick.dll)
  execute_process(COMMAND ${OBJDUMP} -f ${tree}/${module} OUTPUT_VARIABLE header
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT header MATCHES "file format ${pe_formats_${bits}}\n")
    message(FATAL_ERROR "${module} in the win${bits} kit is not ${pe_formats_${bits}}: ${header}")
  endif()
endforeach()
file(READ ${tree}/README.txt readme)
string(REGEX MATCHALL "the (32|64)-bit kit \\(win(32|64)\\)" kinds "${readme}")
if(NOT kinds STREQUAL "the ${bits}-bit kit (win${bits})")
  message(FATAL_ERROR "README.txt of the win${bits} kit says it is: ${kinds}")
endif()
execute_process(COMMAND ${WRAPPER} ${tree}/try-it/ufhost.exe --version OUTPUT_VARIABLE version
                RESULT_VARIABLE status TIMEOUT 45)
if(NOT status EQUAL 0 OR NOT version MATCHES " for ${bits}-bit Windows\r?\n$")
  message(FATAL_ERROR "try-it/ufhost.exe --version in the win${bits} kit says: ${version}")
endif()

set(kit_size 0)
set(size_limit 20000000)
file(GLOB_RECURSE kit_files ${tree}/*)
foreach(file IN LISTS kit_files)
  file(SIZE ${file} size)
  math(EXPR kit_size "${kit_size} + ${size}")
  if(file MATCHES "\\.(dll|exe)$")
    execute_process(COMMAND ${OBJDUMP} -h ${file} OUTPUT_VARIABLE sections RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${OBJDUMP} cannot read ${file}")
    endif()
    if(sections MATCHES "\\.debug_")
      message(FATAL_ERROR "${file} is not stripped: it carries debugging sections")
    endif()
  endif()
endforeach()
if(NOT kit_size LESS size_limit)
  message(FATAL_ERROR "the kit unpacks to ${kit_size} bytes, not under ${size_limit}")
endif()

# Whether a text file of `folder` holds every one of the texts after the folder.
function(folder_holds result folder)
  set(${result} FALSE PARENT_SCOPE)
  file(GLOB texts ${folder}/*.txt)
  foreach(text_file IN LISTS texts)
    file(READ ${text_file} text)
    set(holds_all TRUE)
    foreach(wanted IN LISTS ARGN)
      string(FIND "${text}" "${wanted}" at)
      if(at EQUAL -1)
        set(holds_all FALSE)
      endif()
    endforeach()
    if(holds_all)
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

file(GLOB_RECURSE runtime_dlls ${tree}/libstdc++*.dll ${tree}/libgcc*.dll ${tree}/libwinpthread*.dll)
if(NOT runtime_dlls)
  message(FATAL_ERROR "the kit holds no runtime DLL")
endif()
foreach(dll IN LISTS runtime_dlls)
  cmake_path(GET dll PARENT_PATH folder)
  cmake_path(GET dll FILENAME name)
  if(name MATCHES "^libwinpthread")
    set(licences_wanted "the winpthreads licence:winpthreads\;Permission is hereby granted")
  else()
    set(licences_wanted
        "the GNU GPL version 3:GNU GENERAL PUBLIC LICENSE\;Version 3, 29 June 2007"
        "the GCC Runtime Library Exception:GCC RUNTIME LIBRARY EXCEPTION\;Version 3.1"
        "a text naming libstdc++ under the exception:Runtime Library Exception\;libstdc++")
  endif()
  foreach(licence IN LISTS licences_wanted)
    string(REGEX REPLACE ":.*" "" what "${licence}")
    string(REGEX REPLACE "^[^:]*:" "" texts "${licence}")
    folder_holds(found ${folder} ${texts})
    if(NOT found)
      message(FATAL_ERROR "${dll} lacks ${what} beside it")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE text_files ${tree}/*.txt ${tree}/*.exp)
foreach(text_file IN LISTS text_files)
  # As bytes: file(READ) of text drops carriage returns.
  file(READ ${text_file} hex HEX)
  string(REGEX REPLACE "(..)" " \\1" bytes "${hex}")
  string(REPLACE " 0d 0a" "" without_crlf "${bytes}")
  string(FIND "${without_crlf}" " 0a" bare_line_feed)
  if(NOT bare_line_feed EQUAL -1 OR bytes STREQUAL without_crlf)
    message(FATAL_ERROR "${text_file} has line ends other than CRLF")
  endif()
endforeach()
foreach(command "ufhost.exe --batch" "echo %ERRORLEVEL%" "32-bit" "64-bit")
  string(FIND "${readme}" "${command}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.txt does not show ${command}")
  endif()
endforeach()
