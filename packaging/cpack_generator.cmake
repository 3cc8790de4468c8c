# Read by CPack once per generator: each package takes its own layout (component).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL deb)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL tarball)
  # One top folder, tarvel-<version>-linux-<arch>/, so unpacking never mixes the release with
  # what sits where it is unpacked.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_TARVEL_TARBALL_NAME})
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_TARVEL_TARBALL_NAME})
endif()
