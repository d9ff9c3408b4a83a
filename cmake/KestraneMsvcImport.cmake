# Windows DLLs built with MinGW for hosts of both compilers: the module
# definition file that exports the six members under both compilers' names,
# and an import library in Microsoft's format (KestraneEncrypt.lib) beside
# MinGW's (KestraneEncrypt.dll.a).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KESTRANE_WINDOWS_ARCH x86_64)
    set(KESTRANE_DLLTOOL_MACHINE i386:x86-64)
else()
    set(KESTRANE_WINDOWS_ARCH i686)
    set(KESTRANE_DLLTOOL_MACHINE i386)
endif()
set(KESTRANE_EXPORTS_DEF "${PROJECT_SOURCE_DIR}/src/exports/windows-${KESTRANE_WINDOWS_ARCH}.def")

# llvm-dlltool writes import libraries MSVC links against on both
# architectures (GNU ld's --out-implib would decorate x86 names MSVC hosts
# cannot find).
find_program(KESTRANE_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)

# The MSVC names alone, for the import library.
file(STRINGS "${KESTRANE_EXPORTS_DEF}" kestrane_msvc_lines REGEX "^ *\\?")
set(KESTRANE_MSVC_DEF "${PROJECT_BINARY_DIR}/msvc-exports.def")
set(kestrane_msvc_def_text "EXPORTS\n")
foreach(line IN LISTS kestrane_msvc_lines)
    string(REGEX REPLACE "^ *([^=]+)=.*$" "\\1" name "${line}")
    string(APPEND kestrane_msvc_def_text "    ${name}\n")
endforeach()
file(WRITE "${KESTRANE_MSVC_DEF}.in" "${kestrane_msvc_def_text}")
configure_file("${KESTRANE_MSVC_DEF}.in" "${KESTRANE_MSVC_DEF}" COPYONLY)

function(kestrane_msvc_import_library library)
    if(NOT KESTRANE_DLLTOOL)
        message(STATUS "llvm-dlltool not found: no MSVC import library for ${library}")
        return()
    endif()
    set(output "$<TARGET_FILE_DIR:${library}>/${library}.lib")
    add_custom_command(TARGET ${library} POST_BUILD
        COMMAND "${KESTRANE_DLLTOOL}" -m ${KESTRANE_DLLTOOL_MACHINE}
            -D ${library}.dll -d "${KESTRANE_MSVC_DEF}" -l "${output}"
        COMMENT "MSVC import library ${library}.lib"
        VERBATIM)
    install(FILES "$<TARGET_FILE_DIR:${library}>/${library}.lib"
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endfunction()
