# A Windows DLL exports exactly the pinned names, and each name that
# Microsoft's compiler uses is the very function MinGW's name is (the same
# address). DEF, the module definition file holding those pairs, is left out
# for a DLL without one (KestraneRecords: C names, the same for both).
# Usage: cmake -DREADOBJ=llvm-readobj -DLIBRARY=x.dll [-DDEF=exports.def]
#              -DEXPECTED=list.txt -P check_windows_exports.cmake
execute_process(COMMAND "${READOBJ}" --coff-exports "${LIBRARY}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READOBJ} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
set(name "")
foreach(line IN LISTS lines)
    if(line MATCHES "^ *Name: (.+)$")
        set(name "${CMAKE_MATCH_1}")
        list(APPEND actual "${name}")
    elseif(line MATCHES "^ *RVA: (0x[0-9A-Fa-f]+)$" AND name)
        string(MAKE_C_IDENTIFIER "${name}" key)
        set(rva_${key} "${CMAKE_MATCH_1}")
    endif()
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/compare_lists.cmake")
file(STRINGS "${EXPECTED}" expected)
kestrane_expect_same_list("${actual}" "${expected}" "${LIBRARY} exports the wrong names")

if(NOT DEF)
    message(STATUS "${LIBRARY}: exports exactly the expected names")
    return()
endif()
file(STRINGS "${DEF}" aliases REGEX "^ *[^;].*=")
foreach(alias IN LISTS aliases)
    string(REGEX MATCH "^ *([^=]+)=(.+)$" _ "${alias}")
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" msvc)
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_2}" gnu)
    if(NOT rva_${msvc} OR NOT rva_${msvc} STREQUAL rva_${gnu})
        message(FATAL_ERROR "${CMAKE_MATCH_1} (${rva_${msvc}}) is not ${CMAKE_MATCH_2} (${rva_${gnu}})")
    endif()
endforeach()
message(STATUS "${LIBRARY}: exports exactly the expected names, in pairs")
