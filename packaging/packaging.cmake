# Installation rules and CPack: `make package` makes, from one release build,
#   - a Debian package: /usr/bin/tarvel-desktop, the shipped runner and git in
#     /usr/lib/tarvel-desktop/, the launcher entry, icons and AppStream metadata under /usr/share;
#     the system updates it, so the program's own updater leaves it alone;
#   - the tarball the updater installs: one folder, tarvel-<version>-linux-<arch>/, holding the
#     content of a version folder (the program, runner/, resources-git/) plus share/, install.sh,
#     which sets it up for one user in ~/.local/opt/tarvel/<version> behind the `current` link,
#     and release-files, the list of what install.sh copies there.
# Each layout is a component of its own; packaging/cpack_generator.cmake picks one per generator.

set(TARVEL_APP_ID "com.brindlex.tarvel")
set(TARVEL_PROGRAM "tarvel-desktop")
set(TARVEL_SHIPPED_DIR "${CMAKE_SOURCE_DIR}/resources" CACHE PATH
    "Folder holding the runner/ and resources-git/ trees to ship beside the program (supplied from outside)")

set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# ---------------------------------------------------------------- what ships beside the program
set(TARVEL_SHIPPED_MISSING "")
foreach(tree runner resources-git)
  if(IS_DIRECTORY "${TARVEL_SHIPPED_DIR}/${tree}")
    install(DIRECTORY "${TARVEL_SHIPPED_DIR}/${tree}" DESTINATION lib/${TARVEL_PROGRAM} USE_SOURCE_PERMISSIONS COMPONENT deb)
    install(DIRECTORY "${TARVEL_SHIPPED_DIR}/${tree}" DESTINATION . USE_SOURCE_PERMISSIONS COMPONENT tarball)
  else()
    list(APPEND TARVEL_SHIPPED_MISSING ${tree})
  endif()
endforeach()
if(NOT EXISTS "${TARVEL_SHIPPED_DIR}/runner/client/cli.js" AND NOT "runner" IN_LIST TARVEL_SHIPPED_MISSING)
  message(WARNING "${TARVEL_SHIPPED_DIR}/runner has no client/cli.js: the packaged program will not find its runner")
endif()
if(TARVEL_SHIPPED_MISSING)
  string(REPLACE ";" " and " missing_text "${TARVEL_SHIPPED_MISSING}")
  message(WARNING "Packaging without ${missing_text} (not found in TARVEL_SHIPPED_DIR=${TARVEL_SHIPPED_DIR}): "
                  "the installed program cannot start the runner until they are supplied")
  set(TARVEL_SHIPPED_NOTE "\n.\nThis build ships without ${missing_text}:\nit cannot run the Tarvel runner.")
else()
  set(TARVEL_SHIPPED_NOTE "")
endif()

# ---------------------------------------------------------------- icons, drawn from the page's orb
set(ORB_SVG ${CMAKE_SOURCE_DIR}/ui/assets/tarvel-orb.svg)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ICON_FILES)
foreach(size 16 24 32 48 64 128 256 512)
  set(png ${PACKAGING_OUT}/icons/hicolor/${size}x${size}/apps/${TARVEL_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PACKAGING_OUT}/icons/hicolor/${size}x${size}/apps
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${ORB_SVG}
    DEPENDS ${ORB_SVG}
    COMMENT "Drawing the ${size} px icon")
  list(APPEND ICON_FILES ${png})
endforeach()
add_custom_target(package_icons ALL DEPENDS ${ICON_FILES})
install(DIRECTORY ${PACKAGING_OUT}/icons/ DESTINATION share/icons COMPONENT deb)
install(DIRECTORY ${PACKAGING_OUT}/icons/ DESTINATION share/icons COMPONENT tarball)
foreach(component deb tarball)
  install(FILES ${ORB_SVG} DESTINATION share/icons/hicolor/scalable/apps RENAME ${TARVEL_APP_ID}.svg
          COMPONENT ${component})
endforeach()

# ---------------------------------------------------------------- launcher entry and metadata
string(TIMESTAMP TARVEL_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(packaging/${TARVEL_APP_ID}.desktop.in ${PACKAGING_OUT}/${TARVEL_APP_ID}.desktop @ONLY)
configure_file(packaging/${TARVEL_APP_ID}.metainfo.xml ${PACKAGING_OUT}/${TARVEL_APP_ID}.metainfo.xml COPYONLY)
configure_file(packaging/install.sh.in ${PACKAGING_OUT}/install.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(component deb tarball)
  install(FILES ${PACKAGING_OUT}/${TARVEL_APP_ID}.desktop DESTINATION share/applications COMPONENT ${component})
  install(FILES ${PACKAGING_OUT}/${TARVEL_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT ${component})
endforeach()

# ---------------------------------------------------------------- the program
install(TARGETS tarvel-desktop RUNTIME DESTINATION bin COMPONENT deb)
install(TARGETS tarvel-desktop RUNTIME DESTINATION . COMPONENT tarball)
# The runner runs under its keeper, looked for beside the program and in the resource folder.
install(TARGETS tarvel-keeper RUNTIME DESTINATION lib/${TARVEL_PROGRAM} COMPONENT deb)
install(TARGETS tarvel-keeper RUNTIME DESTINATION . COMPONENT tarball)
install(PROGRAMS ${PACKAGING_OUT}/install.sh DESTINATION . COMPONENT tarball)
# Last of the tarball's rules: release-files, every file, link and folder of the release, which
# install.sh copies and nothing else. Only for the tarball itself, never a whole-tree install.
install(CODE [[
  if(CMAKE_INSTALL_COMPONENT STREQUAL "tarball")
    set(release "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${release}" "${release}/*")
    list(APPEND entries release-files)
    list(REMOVE_DUPLICATES entries)
    list(SORT entries)
    foreach(entry IN LISTS entries)
      if(NOT entry STREQUAL "release-files" AND NOT EXISTS "${release}/${entry}" AND NOT IS_SYMLINK "${release}/${entry}")
        message(FATAL_ERROR "release-files cannot name ${entry}: a file name in the release holds ';' or a newline")
      endif()
    endforeach()
    list(JOIN entries "\n" text)
    file(WRITE "${release}/release-files" "${text}\n")
  endif()
]] COMPONENT tarball)

# Debian's documentation: copyright, a compressed changelog (a native package's), a manual page.
configure_file(packaging/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
foreach(source ${PACKAGING_OUT}/changelog ${CMAKE_SOURCE_DIR}/packaging/${TARVEL_PROGRAM}.1)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${PACKAGING_OUT}/${name}.gz
    COMMAND gzip -9 -n -c ${source} > ${PACKAGING_OUT}/${name}.gz
    DEPENDS ${source})
  list(APPEND DOC_FILES ${PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${DOC_FILES})
install(FILES packaging/copyright ${PACKAGING_OUT}/changelog.gz DESTINATION share/doc/${TARVEL_PROGRAM} COMPONENT deb)
install(FILES ${PACKAGING_OUT}/${TARVEL_PROGRAM}.1.gz DESTINATION share/man/man1 COMPONENT deb)

# ---------------------------------------------------------------- CPack
set(CPACK_PACKAGE_NAME ${TARVEL_PROGRAM})
set(CPACK_PACKAGE_VERSION ${TARVEL_VERSION})
set(CPACK_PACKAGE_VENDOR "brindlex")
set(CPACK_PACKAGE_CONTACT "brindlex <packages@brindlex.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray app that supervises the Tarvel runner")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps this workstation's Tarvel runner online, streams its jobs and agent\nsessions live into a window and lets you steer those sessions, here and on\nyour other machines.${TARVEL_SHIPPED_NOTE}")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs, git")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarvel.dev")
set(CPACK_TARVEL_TARBALL_NAME "tarvel-${TARVEL_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_generator.cmake)
include(CPack)
