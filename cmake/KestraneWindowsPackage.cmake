# The Windows package (cpack -G ZIP), one per architecture: the DLLs,
# kestrane.exe, the header, both import libraries (MinGW's .dll.a and
# Microsoft's .lib) and the CMake package files.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME KestraneEncrypt)
set(CPACK_PACKAGE_VENDOR "KestraneEncrypt")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_SYSTEM_NAME "windows-${KESTRANE_WINDOWS_ARCH}")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
