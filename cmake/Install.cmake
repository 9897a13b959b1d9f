# Installation and packages: the host program, the user function and the host's libraries,
# laid out so that the installed ufhost finds the others wherever the tree is put.
set(installed_targets ufhost tarnwick ufun openpp afx ugmodel)
if(WIN32)
  # A Windows program finds its DLLs in its own folder; import libraries are not shipped.
  install(TARGETS ${installed_targets}
          RUNTIME DESTINATION .
          ARCHIVE DESTINATION lib COMPONENT development EXCLUDE_FROM_ALL)
  install(FILES examples/bracket.exp DESTINATION examples)
  install(FILES packaging/windows/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  # ufhost looks for the user function beside itself or in ../lib.
  install(TARGETS ${installed_targets} RUNTIME DESTINATION bin LIBRARY DESTINATION lib)
  set_target_properties(ufhost PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_VENDOR "Brennholt")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
include(CPack)
