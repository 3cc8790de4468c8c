# The Windows build, cross-built with mingw-w64: the core (the process layer, tool discovery, the
# runner supervisor and the registry side of autostart and the link scheme), the application
# layer with the page embedded (tarvel_lib), and their tests, which run under Wine. The platform's
# facilities are in src/shell/win32/. See docs/windows.md for what comes from where.
#
# Debian's header-only nlohmann-json and fmt serve both builds; only their own folders are put on
# the include path, never the host's /usr/include.
set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(library nlohmann fmt)
  file(MAKE_DIRECTORY ${HOST_HEADERS})
  file(CREATE_LINK /usr/include/${library} ${HOST_HEADERS}/${library} SYMBOLIC)
endforeach()

# ---------------------------------------------------------------- Brotli
# Debian has no mingw-w64 Brotli: its own source package, fetched and checked by
# scripts/debian-source.sh (make windows runs it), is built here with this toolchain, static
# libraries only, before this project's warnings and definitions apply.
set(TARVEL_BROTLI_SOURCE ${CMAKE_SOURCE_DIR}/build/brotli-source
    CACHE PATH "Debian's brotli source, unpacked (scripts/debian-source.sh brotli)")
if(NOT EXISTS ${TARVEL_BROTLI_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "Brotli's source is missing in ${TARVEL_BROTLI_SOURCE}: run scripts/debian-source.sh brotli")
endif()
set(BROTLI_BUNDLED_MODE ON CACHE BOOL "" FORCE)
set(BROTLI_DISABLE_TESTS ON CACHE BOOL "" FORCE)
# Its CMakeLists.txt was written for CMake 2.8: quiet about that, and with today's project().
set(CMAKE_WARN_DEPRECATED OFF CACHE BOOL "" FORCE)
set(CMAKE_POLICY_DEFAULT_CMP0048 NEW)
add_subdirectory(${TARVEL_BROTLI_SOURCE} ${CMAKE_BINARY_DIR}/brotli EXCLUDE_FROM_ALL)
unset(CMAKE_WARN_DEPRECATED CACHE)
unset(CMAKE_POLICY_DEFAULT_CMP0048)

# ---------------------------------------------------------------- libsodium
# The update signatures' Ed25519 and BLAKE2b, as on Linux. Debian has no mingw-w64 libsodium
# either: its source package (scripts/debian-source.sh libsodium) is copied into this build
# folder, given its configure script (Debian's source carries none; its own build runs autoreconf
# too) and built by its autotools with this toolchain: a static library in
# build/windows/libsodium/install, nothing installed anywhere else.
include(ExternalProject)
set(TARVEL_SODIUM_SOURCE ${CMAKE_SOURCE_DIR}/build/libsodium-source
    CACHE PATH "Debian's libsodium source, unpacked (scripts/debian-source.sh libsodium)")
if(NOT EXISTS ${TARVEL_SODIUM_SOURCE}/configure.ac)
  message(FATAL_ERROR "libsodium's source is missing in ${TARVEL_SODIUM_SOURCE}: run scripts/debian-source.sh libsodium")
endif()
set(SODIUM_PREFIX ${CMAKE_BINARY_DIR}/libsodium)
ExternalProject_Add(libsodium_build
  PREFIX ${SODIUM_PREFIX}
  SOURCE_DIR ${SODIUM_PREFIX}/source
  INSTALL_DIR ${SODIUM_PREFIX}/install
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E copy_directory ${TARVEL_SODIUM_SOURCE} <SOURCE_DIR>
  PATCH_COMMAND autoreconf -fi <SOURCE_DIR>
  CONFIGURE_COMMAND <SOURCE_DIR>/configure --host=x86_64-w64-mingw32 --prefix=<INSTALL_DIR> --disable-shared
                    --enable-static --disable-dependency-tracking CC=${CMAKE_C_COMPILER}
  BUILD_BYPRODUCTS ${SODIUM_PREFIX}/install/lib/libsodium.a
  LOG_PATCH ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
file(MAKE_DIRECTORY ${SODIUM_PREFIX}/install/include)
add_library(sodium STATIC IMPORTED)
set_target_properties(sodium PROPERTIES
  IMPORTED_LOCATION ${SODIUM_PREFIX}/install/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_PREFIX}/install/include
  # The static library's symbols, not a DLL's imports.
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)
add_dependencies(sodium libsodium_build)

find_package(Threads REQUIRED)
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Unicode Windows API; no min/max macros; Windows 10 (the WebView2 runtime's own floor, and the
# per-monitor DPI calls the window uses).
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 FMT_HEADER_ONLY)
# One self-contained executable each: Wine finds no MinGW runtime DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

# ---------------------------------------------------------------- the core
set(CORE_SOURCES
  src/os/command_line.cpp src/os/env.cpp src/os/line_reader.cpp src/os/path_list.cpp src/os/taskkill.cpp
  src/os/win32/env.cpp src/os/win32/process.cpp src/os/win32/process_tree.cpp src/os/win32/strays.cpp
  src/os/win32/thread.cpp src/os/win32/wide.cpp
  src/shell/deep_links.cpp src/shell/json_depth.cpp src/shell/log.cpp src/shell/url.cpp
  src/shell/win32/autostart.cpp src/shell/win32/deep_link.cpp src/shell/win32/installation.cpp
  src/shell/win32/log.cpp src/shell/win32/registry.cpp
  src/control_lines.cpp src/git.cpp src/runner_event.cpp src/sidecar.cpp)
add_library(tarvel_core STATIC ${CORE_SOURCES})
target_include_directories(tarvel_core PUBLIC src)
target_include_directories(tarvel_core SYSTEM PUBLIC ${HOST_HEADERS})
target_link_libraries(tarvel_core PUBLIC Threads::Threads advapi32)

# ---------------------------------------------------------------- the page
include(cmake/page.cmake)
# tools/embed_assets runs here, on the building machine: it is built with the host's compiler
# and the host's Brotli encoder, never with mingw-w64.
find_program(HOST_CXX NAMES c++ g++ REQUIRED)
set(EMBED_ASSETS ${CMAKE_BINARY_DIR}/host-tools/embed_assets)
add_custom_command(
  OUTPUT ${EMBED_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${HOST_CXX} -std=c++23 -O2 -Wall -Wextra ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp -o ${EMBED_ASSETS}
          -lbrotlienc
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp
  COMMENT "Building embed_assets for this machine")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/page_assets.cpp
  COMMAND ${EMBED_ASSETS} ${UI_DIST} ${CMAKE_BINARY_DIR}/page_assets.cpp
  DEPENDS ${EMBED_ASSETS} ${UI_DIST}/index.html
  COMMENT "Embedding the page, Brotli-compressed")

# ---------------------------------------------------------------- the application layer
configure_file(src/config_values.h.in ${CMAKE_BINARY_DIR}/generated/config_values.h @ONLY)
# The version built in, for the installer made from this build (scripts/package-windows.sh).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/version.txt CONTENT "${TARVEL_VERSION}\n")

# Every module of the program (one source file per module under src/ and src/commands/) and the
# platform-neutral shell, as the Linux build has them; the core's files are the core's.
file(GLOB LIB_SOURCES CONFIGURE_DEPENDS src/*.cpp src/commands/*.cpp src/shell/*.cpp src/shell/update/*.cpp)
list(REMOVE_ITEM LIB_SOURCES ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/commands/test_commands.cpp)
list(FILTER LIB_SOURCES EXCLUDE REGEX "_posix\\.cpp$")
foreach(source ${CORE_SOURCES})
  list(REMOVE_ITEM LIB_SOURCES ${CMAKE_SOURCE_DIR}/${source})
endforeach()

# The Windows side of the portable facilities: files, folders, the page's HTTP (WinHTTP), the
# tray icon, notifications (toasts, or tray balloons) and the updater's installation.
set(WIN32_FACILITIES
  src/shell/win32/files.cpp src/shell/win32/user_folders.cpp src/shell/win32/png.cpp
  src/shell/win32/http.cpp src/shell/win32/http_errors.cpp src/shell/win32/http_redirect.cpp
  src/shell/win32/tray_icon.cpp src/shell/win32/tray_image.cpp
  src/shell/win32/notifications.cpp src/shell/win32/toast_runtime.cpp src/shell/win32/notification_activator.cpp
  src/shell/win32/app_identity.cpp
  src/shell/win32/update_install.cpp)

embed_text(shell::kBridgeScriptSource src/shell/bridge_script.js ${CMAKE_BINARY_DIR}/generated/bridge_script_js.cpp)
add_library(tarvel_lib STATIC ${LIB_SOURCES} ${WIN32_FACILITIES} ${CMAKE_BINARY_DIR}/page_assets.cpp
                              ${CMAKE_BINARY_DIR}/generated/bridge_script_js.cpp)
target_include_directories(tarvel_lib PUBLIC src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(tarvel_lib PUBLIC tarvel_core brotlidec-static sodium ole32 shell32 uuid windowscodecs bcrypt
                                        winhttp runtimeobject)
# GCC 12 misreports std::future<std::expected<std::unique_ptr<...>>> clean-up.
target_compile_options(tarvel_lib PRIVATE -Wno-free-nonheap-object)
# Test builds (the windows preset, never windows-release): the test commands, and a start
# without the window that a test drives over standard input and output.
if(TARVEL_AUTOMATION)
  target_sources(tarvel_lib PRIVATE src/commands/test_commands.cpp src/shell/win32/windowless_app.cpp)
  target_compile_definitions(tarvel_lib PUBLIC TARVEL_AUTOMATION=1 SHELL_AUTOMATION=1)
endif()


if(TARVEL_BUILD_TESTS)
  enable_testing()
  # Debian's GoogleTest sources, built with this toolchain.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # The stand-in runner: what a JavaScript runtime running the runner script would do.
  add_executable(stand_in_runner tests/fixtures/win/stand_in_runner.cpp)
  target_link_libraries(stand_in_runner PRIVATE shell32)
  # A launch of a program with a single instance, as a second process of the single-instance tests.
  add_executable(instance_launch tests/fixtures/win/instance_launch.cpp)
  target_link_libraries(instance_launch PRIVATE tarvel_lib)
  # What the updater hands over to: records how it was started, in place of the real installer.
  add_executable(stand_in_installer tests/fixtures/win/stand_in_installer.cpp)
  target_link_options(stand_in_installer PRIVATE -municode)
  # The installer tests' stand-ins (tests/package/windows/installer.test.mjs): a running program's
  # marker, the updater's start of the installer, the program's own registration, and a user
  # answering the installer's dialogs.
  add_executable(running_marker tests/fixtures/win/running_marker.cpp)
  add_executable(hand_over tests/fixtures/win/hand_over.cpp)
  target_link_libraries(hand_over PRIVATE shell32)
  add_executable(program_registration tests/fixtures/win/program_registration.cpp)
  target_link_libraries(program_registration PRIVATE tarvel_lib)
  add_executable(dialog_answer tests/fixtures/win/dialog_answer.cpp)
  target_link_libraries(dialog_answer PRIVATE tarvel_core)
  # The journey's (tests/package/windows/journey.test.mjs): a click on the program's tray balloon.
  add_executable(balloon_click tests/fixtures/win/balloon_click.cpp)
  foreach(fixture running_marker hand_over program_registration dialog_answer balloon_click)
    target_link_options(${fixture} PRIVATE -municode)
  endforeach()

  # The Windows tests, and the platform-neutral tests that hold on Windows as they are.
  add_executable(windows_tests
    tests/native/win/process_test.cpp tests/native/win/registry_test.cpp tests/native/win/supervisor_test.cpp
    tests/native/win/files_test.cpp tests/native/win/folders_test.cpp tests/native/win/facilities_test.cpp
    tests/native/win/opener_dialogs_test.cpp
    tests/native/win/tray_test.cpp tests/native/win/notifications_test.cpp tests/native/shell/toast_content_test.cpp
    tests/native/tray/notify_texts_test.cpp tests/native/shell/window_attention_test.cpp tests/native/win/taskbar_attention_test.cpp
    tests/native/win/http_limits_test.cpp tests/native/win/http_redirect_test.cpp tests/native/win/http_sim_test.cpp
    tests/native/shell/http_client_test.cpp
    tests/native/shell/http_transfer_test.cpp
    tests/native/os/path_list_test.cpp tests/native/os/command_line_test.cpp
    tests/native/shell/commands_test.cpp tests/native/shell/log_test.cpp tests/native/shell/url_test.cpp
    tests/native/shell/asset_response_test.cpp tests/native/shell/base64_test.cpp
    tests/native/shell/bridge_script_test.cpp tests/native/shell/bridge_test.cpp
    tests/native/shell/event_pump_test.cpp tests/native/shell/navigation_test.cpp
    tests/native/win/single_instance_test.cpp
    tests/native/update/minisign_test.cpp tests/native/win/updater_test.cpp)
  target_link_libraries(windows_tests PRIVATE tarvel_lib GTest::gtest_main ws2_32)
  target_include_directories(windows_tests PRIVATE tests/native)
  target_compile_definitions(windows_tests PRIVATE STAND_IN_RUNNER="stand_in_runner.exe"
                                                INSTANCE_LAUNCH="instance_launch.exe"
                                                STAND_IN_INSTALLER="stand_in_installer.exe")
  add_dependencies(windows_tests stand_in_runner instance_launch stand_in_installer)
endif()

# ---------------------------------------------------------------- the window and the program
include(cmake/webview2.cmake)
include(cmake/toast_abi.cmake)

# ---------------------------------------------------------------- benchmarks
# Those that build for Windows (bench/CMakeLists.txt); run by hand on a Windows machine.
if(TARVEL_BUILD_BENCH)
  add_subdirectory(bench)
endif()
