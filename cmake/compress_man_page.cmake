# CPack runs this in the staging area of the package, after the installation.
set(page "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man1/kestrel.1")
if(NOT EXISTS "${page}")
  message(FATAL_ERROR "no manual page to compress at ${page}")
endif()
# -n: no name or time stamp in the file, so the package is reproducible.
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip of ${page} failed")
endif()
