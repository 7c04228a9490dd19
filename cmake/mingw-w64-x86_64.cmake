# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (-posix threads: std::thread, std::mutex).
# The dependency prefix (Qt, libcurl, OpenSSL, GoogleTest built by scripts/windows-deps) comes from
# -DSORVEL_WINDOWS_DEPS=DIR or the environment variable of that name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT SORVEL_WINDOWS_DEPS AND DEFINED ENV{SORVEL_WINDOWS_DEPS})
  set(SORVEL_WINDOWS_DEPS "$ENV{SORVEL_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SORVEL_WINDOWS_DEPS)

set(SORVEL_MINGW_SYSROOT /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH ${SORVEL_MINGW_SYSROOT})
if(SORVEL_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${SORVEL_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
