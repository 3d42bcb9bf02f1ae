# Installation, the Debian package and the Windows zip.
#
#   cmake --install build/release [--prefix DIR]   bin/kestrel, share/man/man1/kestrel.1
#   cd build/release && cpack -G DEB               kestrel_1.03_<arch>.deb
#   cd build/windows && cpack -G ZIP               kestrel-1.03-win64.zip
include(cmake/windows_kit.cmake)
if(WIN32)
  include(cmake/windows_package.cmake)
  return()
endif()
include(GNUInstallDirs)

install(TARGETS kestrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/kestrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian looks for the license in doc/<package>/copyright.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A native package's changelog, in Debian's format (dpkg-parsechangelog).
install(FILES packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The files that the manual's and the README's examples sort.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN "*.py" EXCLUDE)

set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kestrel developers")
# The Maintainer field: a name and an address, as Debian's policy asks.
set(CPACK_PACKAGE_CONTACT "The Kestrel developers <kestrel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "sort text, delimited, fixed-length and dBASE records by key")
# Lines of at most 72 characters, as dpkg shows them as they stand; an
# empty line separates paragraphs.
set(CPACK_PACKAGE_DESCRIPTION [[
Kestrel sorts the records of one file, or of up to eight files taken
together, by a key of up to eight segments: byte ranges or fields,
ascending or descending, left to right or right to left, with or without
regard to case, or a delimited field by its numeric value. It reads
lines ended by any terminator of up to eight bytes, delimited (CSV)
records, fixed-length records and dBASE III and IV tables.

Only key entries are sorted: the records stay in the input files until
they are written, so files of any size sort in bounded memory (at most
48 MiB of key buffers; a run stays below 64 MiB). An existing output
file is replaced in one atomic step after the sort, so a file can be
sorted onto itself.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps computes the dependencies from the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's manual pages and changelogs are compressed; cmake --install
# leaves them plain.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress_package_files.cmake)

include(CPack)
