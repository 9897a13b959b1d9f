# Reads the version resource of a built Windows module with windres and checks the product,
# the versions, the file name and the description against the project's.
#
#   cmake -DWINDRES=<windres> -DMODULE=<file.dll|exe> -DVERSION=<x.y.z> -DDESCRIPTION=<text>
#         -P check_version_resource.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable WINDRES MODULE VERSION DESCRIPTION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_version_resource.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(COMMAND ${WINDRES} -J coff -O rc -i ${MODULE}
                RESULT_VARIABLE status OUTPUT_VARIABLE resources ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${WINDRES} cannot read the resources of ${MODULE}:\n${errors}")
endif()

string(REPLACE "." ", " numeric_version "${VERSION}")
cmake_path(GET MODULE FILENAME file_name)
set(expected
  "FILEVERSION ${numeric_version}, 0"
  "PRODUCTVERSION ${numeric_version}, 0"
  "VALUE \"ProductName\", \"Tarnwick\""
  "VALUE \"FileVersion\", \"${VERSION}\""
  "VALUE \"ProductVersion\", \"${VERSION}\""
  "VALUE \"FileDescription\", \"${DESCRIPTION}\""
  "VALUE \"OriginalFilename\", \"${file_name}\"")
set(missing "")
foreach(line IN LISTS expected)
  string(FIND "${resources}" "${line}" at)
  if(at EQUAL -1)
    string(APPEND missing "\n  ${line}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the version resource of ${MODULE} lacks:${missing}\nit reads:\n${resources}")
endif()
