# 32-bit Windows (PE32, Intel 80386) with Debian's MinGW-w64; programs run under Wine.
set(MINGW_ARCH i686)
set(MINGW_WINE_LOADER wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
