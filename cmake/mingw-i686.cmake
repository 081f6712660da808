# Cross build of tazzle.exe for 32-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-i686):
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -G Ninja
#   cmake --build build-win
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TAZZLE_MINGW_PREFIX i686-w64-mingw32)
# Debian ships the compiler as a -win32 and a -posix variant; the plain name
# follows the alternative. The win32 thread model needs no winpthread DLL.
find_program(CMAKE_CXX_COMPILER NAMES ${TAZZLE_MINGW_PREFIX}-g++-win32 ${TAZZLE_MINGW_PREFIX}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TAZZLE_MINGW_PREFIX}-windres)
find_program(TAZZLE_OBJDUMP NAMES ${TAZZLE_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TAZZLE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
