# The Windows zip: kestrel.exe, a README for cmd.exe, the license, the manual
# page as text and the example files, side by side in one folder,
# kestrel-1.03-win64.
# The program is static, so nothing else needs to ship.

# What cmake/windows_kit.cmake lists in contents.txt, no more.
install(TARGETS kestrel RUNTIME DESTINATION .)
install(FILES ${KESTREL_KIT_DIR}/kestrel.txt ${KESTREL_KIT_DIR}/README.txt
              ${KESTREL_KIT_DIR}/LICENSE.txt DESTINATION .)
install(FILES ${KESTREL_KIT_EXAMPLES} DESTINATION examples)

set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kestrel developers")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${KESTREL_KIT_DIR}/LICENSE.txt)
include(CPack)
