# CPack runs this in the staging area of the Debian package, after the
# installation: Debian's manual pages and changelogs are compressed, and
# cmake --install leaves them plain.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
foreach(file share/man/man1/kestrel.1 share/doc/kestrel/changelog)
  if(NOT EXISTS "${root}/${file}")
    message(FATAL_ERROR "nothing to compress at ${root}/${file}")
  endif()
  # -n: no name or time stamp in the file, so the package is reproducible.
  execute_process(COMMAND gzip -9nf "${root}/${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip of ${root}/${file} failed")
  endif()
endforeach()
