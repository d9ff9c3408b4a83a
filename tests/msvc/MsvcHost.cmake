# Windows: the DLLs seen by hosts of both compilers. Each DLL exports
# exactly the pinned names of its architecture, each MSVC name at the address
# of its MinGW twin; the pinned MSVC names are the ones clang in MSVC mode
# derives; and a host built the way Microsoft's tool chain builds it (clang
# in MSVC mode, lld-link, the MSVC import library, no C run time) passes
# its checks under Wine against each DLL.
find_program(KESTRANE_READOBJ NAMES llvm-readobj llvm-readobj-14 llvm-readobj-15 llvm-readobj-16)
find_program(KESTRANE_LLVM_NM NAMES llvm-nm llvm-nm-14 llvm-nm-15 llvm-nm-16)
find_program(KESTRANE_MSVC_CLANG NAMES clang++ clang++-14 clang++-15 clang++-16)
find_program(KESTRANE_LLD_LINK NAMES lld-link lld-link-14 lld-link-15 lld-link-16)
set(expected "${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols_windows-${KESTRANE_WINDOWS_ARCH}.txt")
set(msvc_target ${KESTRANE_WINDOWS_ARCH}-pc-windows-msvc)

if(KESTRANE_READOBJ)
    foreach(library IN LISTS KESTRANE_LIBRARIES)
        add_test(NAME exports.${library}
            COMMAND "${CMAKE_COMMAND}"
                -DREADOBJ=${KESTRANE_READOBJ}
                -DLIBRARY=$<TARGET_FILE:${library}>
                -DDEF=${KESTRANE_EXPORTS_DEF}
                -DEXPECTED=${expected}
                -P "${CMAKE_CURRENT_SOURCE_DIR}/check_windows_exports.cmake")
    endforeach()
endif()
if(KESTRANE_MSVC_CLANG AND KESTRANE_LLVM_NM)
    add_test(NAME exports.msvc_names
        COMMAND "${CMAKE_COMMAND}"
            -DCLANG=${KESTRANE_MSVC_CLANG} -DNM=${KESTRANE_LLVM_NM} -DTARGET=${msvc_target}
            -DINCLUDE=${PROJECT_SOURCE_DIR}/include
            -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/msvc/declare_members.cpp
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/msvc_names
            -DEXPECTED=${expected}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/check_msvc_names.cmake")
endif()

if(NOT (KESTRANE_MSVC_CLANG AND KESTRANE_LLD_LINK AND KESTRANE_DLLTOOL AND KESTRANE_READOBJ))
    message(STATUS "clang, lld-link, llvm-dlltool or llvm-readobj missing: no MSVC-mode host test")
    return()
endif()
set(work "${CMAKE_CURRENT_BINARY_DIR}/msvc")
set(kernel32_def "${CMAKE_CURRENT_SOURCE_DIR}/msvc/kernel32-${KESTRANE_WINDOWS_ARCH}.def")
add_custom_command(OUTPUT "${work}/kernel32.lib"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${work}"
    # -k: x86 imports by the undecorated name, as kernel32 exports them.
    COMMAND "${KESTRANE_DLLTOOL}" -m ${KESTRANE_DLLTOOL_MACHINE} -k -d "${kernel32_def}"
        -l "${work}/kernel32.lib"
    DEPENDS "${kernel32_def}" VERBATIM)
add_custom_command(OUTPUT "${work}/host.obj"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${work}"
    COMMAND "${KESTRANE_MSVC_CLANG}" --target=${msvc_target} -O1 -fno-exceptions -fno-rtti
        -ffreestanding -fno-builtin -fno-stack-protector -mno-stack-arg-probe
        -I "${PROJECT_SOURCE_DIR}/include" -c "${CMAKE_CURRENT_SOURCE_DIR}/msvc/host.cpp"
        -o "${work}/host.obj"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/msvc/host.cpp" "${PROJECT_SOURCE_DIR}/include/KestraneEncrypt.h"
    VERBATIM)
set(hosts "")
foreach(library IN LISTS KESTRANE_LIBRARIES)
    # Beside the DLLs, where Windows looks for them.
    set(host "$<TARGET_FILE_DIR:${library}>/msvc_host_${library}.exe")
    add_custom_command(OUTPUT "${work}/msvc_host_${library}.stamp"
        COMMAND "${KESTRANE_LLD_LINK}" /nologo /entry:HostMain /subsystem:console /nodefaultlib
            "/out:${host}" "${work}/host.obj" "$<TARGET_FILE_DIR:${library}>/${library}.lib"
            "${work}/kernel32.lib"
        # Each host writes its test files into a directory of its own: the
        # two hosts run at the same time and use the same file names.
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${work}/run-${library}"
        COMMAND "${CMAKE_COMMAND}" -E touch "${work}/msvc_host_${library}.stamp"
        DEPENDS "${work}/host.obj" "${work}/kernel32.lib" ${library} VERBATIM)
    list(APPEND hosts "${work}/msvc_host_${library}.stamp")
    add_test(NAME msvc_host.${library}
        COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} "${host}"
        WORKING_DIRECTORY "${work}/run-${library}")
    set_tests_properties(msvc_host.${library} PROPERTIES
        PASS_REGULAR_EXPRESSION "msvc host: all checks passed")
    add_test(NAME msvc_host.${library}.imports
        COMMAND "${CMAKE_COMMAND}" -DREADOBJ=${KESTRANE_READOBJ} "-DHOST=${host}"
            -DLIBRARY=$<TARGET_FILE:${library}> -DEXPECTED=${expected}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/msvc/check_imports.cmake")
endforeach()
add_custom_target(kestrane_msvc_hosts ALL DEPENDS ${hosts})
