# Run by cpack once the Debian packages are made (CPACK_POST_BUILD_SCRIPTS): takes out the
# postinst and postrm that CPack adds to a package holding a shared object, and makes the
# package again with the rest of its control files (the ldconfig trigger refreshes the loader
# cache instead). Without a postrm, removing a package leaves nothing behind.
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _package MATCHES "\\.deb$")
    continue()
  endif()
  set(_tree ${_package}.tree)
  file(REMOVE_RECURSE ${_tree})
  execute_process(COMMAND ${CPACK_ZINDLE_DPKG_DEB} --raw-extract ${_package} ${_tree}
    COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS ${_tree}/DEBIAN/postinst OR EXISTS ${_tree}/DEBIAN/postrm)
    file(REMOVE ${_tree}/DEBIAN/postinst ${_tree}/DEBIAN/postrm)
    execute_process(COMMAND ${CPACK_ZINDLE_DPKG_DEB} --root-owner-group --build ${_tree}
      ${_package} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${_tree})
endforeach()
