# Shared part of the mingw-w64 cross toolchains: the including file sets ZK_MINGW_ARCH
# (x86_64 or i686) first.  The win32 thread model's compilers: the programs need no
# threads library, so nothing but Windows and its C runtime (msvcrt) is linked.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZK_MINGW_ARCH})
set(ZK_MINGW_TRIPLE ${ZK_MINGW_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER ${ZK_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${ZK_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${ZK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
