# The page, built by Vite into ${UI_DIST}; the same for every build. Each build embeds it with
# tools/embed_assets, made for the machine that builds.
set(UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
# The page bakes in the server address and nothing else of the build's configuration, so only a
# change of that address rebuilds it (the file is rewritten only when its content changes).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/page_server.txt CONTENT "${TARVEL_DEFAULT_SERVER}\n")
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/*.ts ${CMAKE_SOURCE_DIR}/ui/*.tsx ${CMAKE_SOURCE_DIR}/ui/*.css
  ${CMAKE_SOURCE_DIR}/ui/*.html ${CMAKE_SOURCE_DIR}/ui/*.svg ${CMAKE_SOURCE_DIR}/ui/*.png)
list(FILTER UI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
add_custom_command(
  OUTPUT ${UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E env VITE_TARVEL_DEFAULT_SERVER_URL=${TARVEL_DEFAULT_SERVER}
          npx --no-install vite build --logLevel warn --outDir ${UI_DIST} --emptyOutDir
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${UI_SOURCES} ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/vite.config.ts
          ${CMAKE_BINARY_DIR}/generated/page_server.txt
  COMMENT "Building the page")
