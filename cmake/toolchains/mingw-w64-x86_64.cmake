# Cross-build Windows x64 DLLs and executables with Debian's MinGW-w64
# (package g++-mingw-w64-x86-64-posix). With wine installed, CTest runs the
# Windows test programs through it.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTRANE_MINGW_PREFIX x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")

find_program(KESTRANE_WINE NAMES wine wine64)
if(KESTRANE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTRANE_WINE}")
endif()
