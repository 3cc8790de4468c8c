# The Windows core, cross-built with mingw-w64: the process layer, tool discovery, the runner
# supervisor and the registry side of autostart and the link scheme, with their tests, which run
# under Wine. The window shell (WebView2), the tray and notifications are not built here.
#
# Debian's header-only nlohmann-json and fmt serve both builds; only their own folders are put on
# the include path, never the host's /usr/include.
set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(library nlohmann fmt)
  file(MAKE_DIRECTORY ${HOST_HEADERS})
  file(CREATE_LINK /usr/include/${library} ${HOST_HEADERS}/${library} SYMBOLIC)
endforeach()

find_package(Threads REQUIRED)
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Unicode Windows API; no min/max macros; Windows 8 for job objects inside jobs.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0602 FMT_HEADER_ONLY)
# One self-contained executable each: Wine finds no MinGW runtime DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

add_library(tarvel_core STATIC
  src/os/command_line.cpp src/os/env.cpp src/os/line_reader.cpp src/os/path_list.cpp src/os/taskkill.cpp
  src/os/win32/env.cpp src/os/win32/process.cpp src/os/win32/process_tree.cpp src/os/win32/strays.cpp
  src/os/win32/wide.cpp
  src/shell/deep_links.cpp src/shell/json_depth.cpp src/shell/log.cpp src/shell/url.cpp
  src/shell/win32/autostart.cpp src/shell/win32/deep_link.cpp src/shell/win32/installation.cpp
  src/shell/win32/registry.cpp
  src/control_lines.cpp src/git.cpp src/runner_event.cpp src/sidecar.cpp)
target_include_directories(tarvel_core PUBLIC src)
target_include_directories(tarvel_core SYSTEM PUBLIC ${HOST_HEADERS})
target_link_libraries(tarvel_core PUBLIC Threads::Threads advapi32)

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

  add_executable(windows_tests
    tests/native/win/process_test.cpp tests/native/win/registry_test.cpp tests/native/win/supervisor_test.cpp
    tests/native/os/path_list_test.cpp tests/native/os/command_line_test.cpp)
  target_link_libraries(windows_tests PRIVATE tarvel_core GTest::gtest_main)
  target_include_directories(windows_tests PRIVATE tests/native)
  target_compile_definitions(windows_tests PRIVATE STAND_IN_RUNNER="stand_in_runner.exe")
  add_dependencies(windows_tests stand_in_runner)
endif()
