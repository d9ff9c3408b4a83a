# kestrane_check_no_undefined(VAR): VAR is true when a shared library built
# with this build's compiler and flags links with --no-undefined. Asked of
# the tool chain itself, not of our options: sanitizer or coverage flags from
# CXXFLAGS/LDFLAGS or CMAKE_<LANG>_FLAGS leave references to a run time that
# only executables bring.
function(kestrane_check_no_undefined var)
    # Asked again whenever the compiler or its flags change.
    string(SHA1 key "${CMAKE_CXX_COMPILER};${CMAKE_CXX_FLAGS};${CMAKE_SHARED_LINKER_FLAGS};${KESTRANE_INSTRUMENTED}")
    if(DEFINED CACHE{${var}} AND "${${var}_KEY}" STREQUAL key)
        return()
    endif()
    set(linked OFF)
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT KESTRANE_INSTRUMENTED)
        try_compile(kestrane_probe_linked
            "${CMAKE_CURRENT_BINARY_DIR}/no_undefined_probe"
            "${PROJECT_SOURCE_DIR}/cmake/probes/no_undefined"
            kestrane_no_undefined_probe
            CMAKE_FLAGS
                "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
                "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
                "-DCMAKE_SHARED_LINKER_FLAGS=${CMAKE_SHARED_LINKER_FLAGS}"
                "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
            OUTPUT_VARIABLE probe_output)
        # The result may land in the cache (older policies) or not.
        if(kestrane_probe_linked OR "$CACHE{kestrane_probe_linked}")
            set(linked ON)
        endif()
        unset(kestrane_probe_linked CACHE)
    endif()
    message(STATUS "Libraries linked with --no-undefined: ${linked}")
    set(${var} ${linked} CACHE INTERNAL "Shared libraries link with --no-undefined")
    set(${var}_KEY ${key} CACHE INTERNAL "What ${var} was found for")
endfunction()
