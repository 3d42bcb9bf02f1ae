# The texts of the Windows zip, made in every build so that the package
# tests can read them: README.txt, written for cmd.exe, and LICENSE.txt, both
# with CR LF line ends as Windows editors expect, and contents.txt, the list
# of every file the zip holds (cmake/windows_package.cmake installs exactly
# these).
set(KESTREL_KIT_DIR ${PROJECT_BINARY_DIR}/windows-kit)
configure_file(packaging/README.txt ${KESTREL_KIT_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE ${KESTREL_KIT_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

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
