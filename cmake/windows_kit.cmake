# The texts of the Windows zip, made in every build so that the package
# tests can read them: README.txt, written for cmd.exe, LICENSE.txt and
# kestrel.txt, the manual for cmd.exe, all with CR LF line ends as Windows
# editors expect, and contents.txt, the list of every file the zip holds
# (cmake/windows_package.cmake installs exactly these).
set(KESTREL_KIT_DIR ${PROJECT_BINARY_DIR}/windows-kit)
configure_file(packaging/README.txt ${KESTREL_KIT_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE ${KESTREL_KIT_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

# kestrel.txt is the manual page's own Windows text, so that the two cannot
# drift (cmake/manual_text.cmake); groff renders it. The zip cannot do
# without it; a Linux build without groff skips the tests of it.
find_program(KESTREL_GROFF groff)
if(KESTREL_GROFF)
  add_custom_command(
    OUTPUT ${KESTREL_KIT_DIR}/kestrel.txt
    COMMAND ${CMAKE_COMMAND} -DGROFF=${KESTREL_GROFF} -DPAGE=${PROJECT_SOURCE_DIR}/docs/kestrel.1
            -DTEXT=${KESTREL_KIT_DIR}/kestrel.txt -P ${PROJECT_SOURCE_DIR}/cmake/manual_text.cmake
    DEPENDS docs/kestrel.1 cmake/manual_text.cmake
    COMMENT "Rendering the manual page's Windows text")
  add_custom_target(manual_text ALL DEPENDS ${KESTREL_KIT_DIR}/kestrel.txt)
elseif(WIN32)
  message(FATAL_ERROR "groff renders kestrel.txt, the manual of the zip "
                      "(scripts/install-build-deps --windows installs it)")
endif()

# The example files, but the script that writes the dBASE table.
file(GLOB KESTREL_KIT_EXAMPLES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*)
list(FILTER KESTREL_KIT_EXAMPLES EXCLUDE REGEX "\\.py$")
list(SORT KESTREL_KIT_EXAMPLES)

set(contents "kestrel.exe\nkestrel.txt\nREADME.txt\nLICENSE.txt\n")
foreach(example IN LISTS KESTREL_KIT_EXAMPLES)
  get_filename_component(name ${example} NAME)
  string(APPEND contents "examples/${name}\n")
endforeach()
file(CONFIGURE OUTPUT ${KESTREL_KIT_DIR}/contents.txt CONTENT "${contents}")
