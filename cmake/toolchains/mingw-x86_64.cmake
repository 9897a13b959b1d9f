# 64-bit Windows (PE32+, x86-64) with Debian's MinGW-w64; programs run under 64-bit Wine.
set(MINGW_ARCH x86_64)
set(MINGW_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
