# Cross-build Windows x86 (32-bit) DLLs and executables with Debian's
# MinGW-w64 (package g++-mingw-w64-i686-posix), for older hosts.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTRANE_MINGW_PREFIX i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")

# 32-bit Windows programs run under this machine's Wine where 32-bit Wine is
# installed and the kernel runs 32-bit programs at all (some virtual
# machines' do not): ask Wine's 32-bit loader itself. Elsewhere the
# environment may name another way to run them, as a CMake list
# (scripts/test passes "scripts/x86-wine;run": Wine under user-mode
# emulation in a chroot). With neither, the tests that need no running
# program (exports, names, imports) still run and the others are reported
# as not run.
if(EXISTS /usr/lib/wine/wine)
    execute_process(COMMAND /usr/lib/wine/wine --version
        RESULT_VARIABLE kestrane_wine32_status OUTPUT_QUIET ERROR_QUIET)
    if(kestrane_wine32_status EQUAL 0)
        find_program(KESTRANE_WINE NAMES wine)
        set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTRANE_WINE}")
    endif()
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND DEFINED ENV{KESTRANE_X86_EMULATOR})
    set(CMAKE_CROSSCOMPILING_EMULATOR "$ENV{KESTRANE_X86_EMULATOR}")
endif()
