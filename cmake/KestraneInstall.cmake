# Install rules: the libraries always (a host built inside another project
# needs them at run time); the header, CMake package and pkg-config files
# with KESTRANE_INSTALL.
include(CMakePackageConfigHelpers)

set(KESTRANE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KestraneEncrypt")
set(KESTRANE_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS ${KESTRANE_LIBRARIES} ${KESTRANE_RECORDS_LIBRARY}
    EXPORT KestraneEncryptTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
        NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(NOT KESTRANE_INSTALL)
    return()
endif()
install(FILES "${PROJECT_SOURCE_DIR}/include/KestraneEncrypt.h"
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development)
if(KESTRANE_RECORDS_LIBRARY)
    install(FILES
            "${PROJECT_SOURCE_DIR}/include/kestrane.h"
            "${PROJECT_SOURCE_DIR}/include/KestraneRecords.h"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
    install(FILES "${PROJECT_SOURCE_DIR}/man/kestrane.3"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT development)
endif()

install(EXPORT KestraneEncryptTargets
    NAMESPACE KestraneEncrypt::
    DESTINATION ${KESTRANE_CMAKE_DIR}
    COMPONENT development)
configure_package_config_file(
    "${CMAKE_CURRENT_LIST_DIR}/KestraneEncryptConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/KestraneEncryptConfig.cmake"
    INSTALL_DESTINATION ${KESTRANE_CMAKE_DIR})
write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/KestraneEncryptConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES
        "${PROJECT_BINARY_DIR}/KestraneEncryptConfig.cmake"
        "${PROJECT_BINARY_DIR}/KestraneEncryptConfigVersion.cmake"
    DESTINATION ${KESTRANE_CMAKE_DIR}
    COMPONENT development)

# pkg-config files that find their prefix from where they are installed, so
# one file serves any install prefix.
file(RELATIVE_PATH KESTRANE_PC_PREFIX_FROM_PCDIR "/prefix/${KESTRANE_PC_DIR}" "/prefix")
foreach(KESTRANE_PC_NAME IN LISTS KESTRANE_LIBRARIES ITEMS ${KESTRANE_RECORDS_LIBRARY})
    configure_file("${CMAKE_CURRENT_LIST_DIR}/library.pc.in"
        "${PROJECT_BINARY_DIR}/${KESTRANE_PC_NAME}.pc" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/${KESTRANE_PC_NAME}.pc"
        DESTINATION ${KESTRANE_PC_DIR}
        COMPONENT development)
endforeach()

