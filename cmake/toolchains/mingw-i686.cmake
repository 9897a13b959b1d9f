# 32-bit Windows (PE32, Intel 80386) with Debian's MinGW-w64; programs run under Wine.
set(MINGW_ARCH i686)
set(MINGW_WINE_LOADER wine)
# SSE2, which every processor a supported Windows runs on has (Windows 8 and later require
# it): the scans of names and formulas take sixteen bytes at once, as on x86-64, and doubles
# are computed as doubles there too. Windows keeps a 32-bit thread's stack aligned to 4 bytes
# only; with SSE on, GCC's 32-bit Windows target realigns it in each function that keeps
# 16-byte values on it (-mstackrealign by default).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
