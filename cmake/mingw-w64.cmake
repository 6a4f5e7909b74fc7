# mingw-w64.cmake - the common part of the Windows toolchains: Debian's
# mingw-w64 cross compilers of the posix thread model (std::thread and
# std::mutex need it), linked statically so that LQFIO32.dll, lqf.exe and the
# test programs need no compiler runtime DLLs beside them. The including file
# sets LQF_WINDOWS_ARCH (i686 or x86_64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${LQF_WINDOWS_ARCH})
set(LQF_WINDOWS_TRIPLE ${LQF_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${LQF_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LQF_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LQF_WINDOWS_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${LQF_WINDOWS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
