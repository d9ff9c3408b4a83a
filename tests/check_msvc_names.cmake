# The MSVC names pinned for an architecture are the ones Microsoft's
# compiler gives the members: clang in MSVC mode compiles a declaration of
# the class, and the names it imports must be exactly the pinned ones.
# Usage: cmake -DCLANG=clang++ -DNM=llvm-nm -DTARGET=x86_64-pc-windows-msvc
#              -DINCLUDE=dir -DSOURCE=declare_members.cpp -DWORK=dir
#              -DEXPECTED=list.txt -P check_msvc_names.cmake
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${CLANG}" --target=${TARGET} -I "${INCLUDE}" -c "${SOURCE}"
        -o "${WORK}/declare_members.obj"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "clang in MSVC mode failed: ${errors}")
endif()
execute_process(COMMAND "${NM}" "${WORK}/declare_members.obj"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
string(REPLACE "\n" ";" lines "${listing}")
set(derived "")
foreach(line IN LISTS lines)
    if(line MATCHES "U __imp_(.+)$")
        list(APPEND derived "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(SORT derived)
file(STRINGS "${EXPECTED}" pinned REGEX "^\\?")
list(SORT pinned)
if(NOT derived STREQUAL pinned)
    message(FATAL_ERROR "MSVC names differ\n  derived: ${derived}\n  pinned: ${pinned}")
endif()
message(STATUS "the pinned MSVC names are the compiler's")
