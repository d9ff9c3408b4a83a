# Every name the MSVC-mode host imports from the DLL is one the DLL exports
# (Wine would start the host anyway and fail only at the first call), and
# they are the MSVC names.
# Usage: cmake -DREADOBJ=llvm-readobj -DHOST=host.exe -DLIBRARY=x.dll
#              -DEXPECTED=list.txt -P check_imports.cmake
get_filename_component(dll "${LIBRARY}" NAME)
execute_process(COMMAND "${READOBJ}" --coff-imports "${HOST}" OUTPUT_VARIABLE listing
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READOBJ} failed on ${HOST}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(from_dll OFF)
set(imported "")
foreach(line IN LISTS lines)
    if(line MATCHES "^ *Name: (.+)$")
        string(TOLOWER "${CMAKE_MATCH_1}" module)
        string(TOLOWER "${dll}" wanted)
        set(from_dll OFF)
        if(module STREQUAL wanted)
            set(from_dll ON)
        endif()
    elseif(from_dll AND line MATCHES "^ *Symbol: (.+) \\([0-9]+\\)$")
        list(APPEND imported "${CMAKE_MATCH_1}")
    endif()
endforeach()
file(STRINGS "${EXPECTED}" msvc_names REGEX "^\\?")
list(SORT imported)
list(SORT msvc_names)
if(NOT imported STREQUAL msvc_names)
    message(FATAL_ERROR "the host imports from ${dll}:\n  ${imported}\nnot the DLL's MSVC names:\n  ${msvc_names}")
endif()
message(STATUS "the host imports the six MSVC names from ${dll}")
