# The Windows ZIP holds what hosts of both compilers need.
# Usage: cmake -DBUILD=build-dir -DWORK=dir -P windows_zip.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND cpack --config "${BUILD}/CPackConfig.cmake" -G ZIP -B "${WORK}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB zips "${WORK}/*.zip")
if(NOT status EQUAL 0 OR NOT zips)
    message(FATAL_ERROR "cpack failed: ${output}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf ${zips} OUTPUT_VARIABLE listing)
foreach(wanted
        "bin/KestraneEncrypt.dll" "bin/TolvarisEncrypt.dll" "bin/kestrane.exe"
        "include/KestraneEncrypt.h"
        "lib/KestraneEncrypt.lib" "lib/TolvarisEncrypt.lib"
        "lib/KestraneEncrypt.dll.a" "lib/TolvarisEncrypt.dll.a"
        "lib/cmake/KestraneEncrypt/KestraneEncryptConfig.cmake")
    string(REPLACE "." "\\." pattern "${wanted}")
    if(NOT listing MATCHES "/${pattern}(\n|$)")
        message(FATAL_ERROR "${zips} lacks ${wanted}:\n${listing}")
    endif()
endforeach()
message(STATUS "${zips}: all expected files")
