# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, the posix-threads flavour
# (std::thread, std::mutex and the C++20 library work there). Programs and tests run here through
# wine: ctest starts every test program through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QIRO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QIRO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QIRO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QIRO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QIRO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ run time, libgcc and winpthreads linked in, so that a program needs only the DLLs that
# every Windows has and runs under wine without a search path for the compiler's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# The top-level CMakeLists.txt puts a private prefix and a quiet log in front of it.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
