# Toolchain of the 64-bit Windows build (LQFIO32.dll for 64-bit programs).
set(LQF_WINDOWS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
