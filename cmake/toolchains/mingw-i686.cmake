# 32-bit Windows (PE32, Intel 80386) with Debian's MinGW-w64; programs run under Wine.
set(MINGW_ARCH i686)
set(MINGW_WINE_LOADER wine)
# SSE2, which every processor that runs a Windows still supported has (Windows 8 and later
# require it): the scans of names and formulas take sixteen bytes at once, as on x86-64,
# and doubles are computed as doubles there too. Windows keeps a 32-bit thread's stack aligned
# to 4 bytes only, so functions that keep 16-byte values on the stack realign it themselves.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
