cmake_minimum_required(VERSION 3.25)
# Checks a Windows build of the user-function library: its file format; that it exports
# exactly the names of the export list, undecorated, and (32-bit) each as a cdecl function;
# that it imports every one of REQUIRED_IMPORTS and none of FORBIDDEN_IMPORTS.
# cmake -DLIBRARY=tarnwick.dll -DEXPORT_LIST=tarnwick.def -DOBJDUMP=objdump
#       -DFORMAT=pei-i386|pei-x86-64 -DREQUIRED_IMPORTS=<dll;...> -DFORBIDDEN_IMPORTS=<dll;...>
#       -P check_windows_exports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ExportList.cmake)
read_export_list(${EXPORT_LIST} expected)

function(objdump out_var)
  execute_process(COMMAND ${OBJDUMP} ${ARGN} ${LIBRARY} OUTPUT_VARIABLE output
                  ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} ${ARGN} ${LIBRARY} failed: ${error}")
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

objdump(headers -f)
if(NOT headers MATCHES "file format ${FORMAT}\n")
  string(REGEX MATCH "file format [^\n]*" found "${headers}")
  message(FATAL_ERROR "${LIBRARY}: expected file format ${FORMAT}, found ${found}")
endif()

# The names follow "[Ordinal/Name Pointer] Table" as lines "\t[   0] name".
objdump(private -p)
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n((\t\\[ *[0-9]+\\] [^\n]*\n)*)" table "${private}")
set(table "${CMAKE_MATCH_1}")
# Brackets would stop a CMake list from splitting; only the names are kept.
string(REGEX REPLACE "\t\\[ *[0-9]+\\] ([^\n]*)\n" "\\1;" exported "${table}")
list(REMOVE_ITEM exported "")
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports [${exported}]; it must export exactly [${expected}]")
endif()

# On 32-bit Windows a cdecl function's symbol is _name, a stdcall or fastcall one's
# _name@bytes or @name@bytes; the linker would export either under the plain name.
if(FORMAT STREQUAL "pei-i386")
  objdump(symbols -t)
  foreach(name IN LISTS expected)
    if(NOT symbols MATCHES " _${name}\n")
      message(FATAL_ERROR "${LIBRARY}: no symbol _${name}; is the library stripped?")
    endif()
    string(REGEX MATCH " [_@]${name}@[0-9]+\n" decorated "${symbols}")
    if(decorated)
      string(STRIP "${decorated}" decorated)
      message(FATAL_ERROR "${LIBRARY}: ${name} is not cdecl: its symbol is ${decorated}")
    endif()
  endforeach()
endif()
# The host's interfaces come from the host's DLLs and the C++ runtime from the shared one;
# the stand-in's own model stays out of reach.
string(REGEX MATCHALL "DLL Name: [^\n]+" imported "${private}")
list(TRANSFORM imported REPLACE "^DLL Name: " "")
foreach(dll IN LISTS REQUIRED_IMPORTS)
  if(NOT dll IN_LIST imported)
    message(FATAL_ERROR "${LIBRARY} does not import ${dll}; it imports [${imported}]")
  endif()
endforeach()
foreach(dll IN LISTS FORBIDDEN_IMPORTS)
  if(dll IN_LIST imported)
    message(FATAL_ERROR "${LIBRARY} imports ${dll}, which it must not")
  endif()
endforeach()
message(STATUS "${LIBRARY}: ${FORMAT}, exports ${exported}, imports ${imported}")
