# SPDX-License-Identifier: Apache-2.0
# What the Windows cross build needs besides the toolchain file: GoogleTest built from Debian's
# source package with the cross compiler, and a wine of its own for the tests.

set(QIRO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest's own threads on Windows are Win32 ones; the pthread flavour of mingw needs no more.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
# Its project makes the GTest:: names that the tests link, as the installed package does.
add_subdirectory(${QIRO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Every test program runs in a wine prefix under the build directory, never the user's own, with
# wine's debug channels quiet so that a test's output is its own.
set(QIRO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${QIRO_WINE_PREFIX} WINEDEBUG=-all
    ${CMAKE_CROSSCOMPILING_EMULATOR})
