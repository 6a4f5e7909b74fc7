# Toolchain of the 32-bit Windows build (LQFIO32.dll for 32-bit programs).
set(LQF_WINDOWS_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
