# The window shell on Win32 + WebView2, and the program built on it. The WebView2 SDK comes from
# NuGet, restored by scripts/restore-nuget.sh into build/nuget (pinned, content hashes locked).
file(READ ${CMAKE_SOURCE_DIR}/cmake/nuget/windows-sdk.csproj WINDOWS_SDK_PROJECT)
string(REGEX MATCH "Microsoft\\.Web\\.WebView2\" Version=\"\\[([0-9.]+)\\]" _ "${WINDOWS_SDK_PROJECT}")
set(WEBVIEW2_VERSION ${CMAKE_MATCH_1})
set(WEBVIEW2_DIR ${CMAKE_SOURCE_DIR}/build/nuget/packages/microsoft.web.webview2/${WEBVIEW2_VERSION}/build/native)
if(NOT WEBVIEW2_VERSION OR NOT EXISTS ${WEBVIEW2_DIR}/include/WebView2.h)
  message(FATAL_ERROR "The WebView2 SDK ${WEBVIEW2_VERSION} is not restored: run scripts/restore-nuget.sh (make windows does)")
endif()
set(WEBVIEW2_HEADER ${WEBVIEW2_DIR}/include/WebView2.h)
set(WEBVIEW2_LOADER ${WEBVIEW2_DIR}/x64/WebView2Loader.dll)

add_library(webview2_sdk INTERFACE)
# The SDK's header as a system header (it carries MSVC pragmas); our EventToken.h beside it.
target_include_directories(webview2_sdk SYSTEM INTERFACE ${WEBVIEW2_DIR}/include)
target_include_directories(webview2_sdk INTERFACE ${CMAKE_SOURCE_DIR}/src/shell/win32/sdk)

# The window shell is part of the application layer's library: the two call each other.
target_sources(tarvel_lib PRIVATE
  src/shell/win32/main_thread.cpp src/shell/win32/random.cpp
  src/shell/win32/shell_win32.cpp src/shell/win32/single_instance.cpp src/shell/win32/webview_host.cpp
  src/shell/win32/webview_loader.cpp src/shell/win32/window_operations.cpp src/shell/win32/taskbar_attention.cpp src/shell/win32/dialogs.cpp
  src/shell/win32/opener.cpp)
target_link_libraries(tarvel_lib PUBLIC webview2_sdk ole32 shlwapi shell32 user32 bcrypt)

# ---------------------------------------------------------------- the program's resources
# The icon, drawn from the page's orb at the sizes Explorer asks for, packed into one .ico.
set(ORB_SVG ${CMAKE_SOURCE_DIR}/ui/assets/tarvel-orb.svg)
set(WINDOWS_RESOURCES ${CMAKE_BINARY_DIR}/resources)
set(ICON_PNGS)
foreach(size 16 24 32 48 64 256)
  set(png ${WINDOWS_RESOURCES}/icon-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${WINDOWS_RESOURCES}
    COMMAND rsvg-convert --width ${size} --height ${size} --output ${png} ${ORB_SVG}
    DEPENDS ${ORB_SVG})
  list(APPEND ICON_PNGS ${png})
endforeach()
set(TARVEL_ICO ${WINDOWS_RESOURCES}/tarvel-desktop.ico)
add_custom_command(OUTPUT ${TARVEL_ICO} COMMAND icotool -c -o ${TARVEL_ICO} ${ICON_PNGS} DEPENDS ${ICON_PNGS}
  COMMENT "Packing the program's icon")
set(TARVEL_MANIFEST ${CMAKE_SOURCE_DIR}/resources/windows/tarvel-desktop.manifest)
string(REPLACE "." "," TARVEL_VERSION_COMMAS "${TARVEL_VERSION},0")
configure_file(resources/windows/tarvel-desktop.rc.in ${WINDOWS_RESOURCES}/tarvel-desktop.rc @ONLY)
set_source_files_properties(${WINDOWS_RESOURCES}/tarvel-desktop.rc PROPERTIES OBJECT_DEPENDS "${TARVEL_ICO};${TARVEL_MANIFEST}")

# ---------------------------------------------------------------- the program
add_executable(tarvel-desktop WIN32 src/main.cpp ${WINDOWS_RESOURCES}/tarvel-desktop.rc)
target_link_libraries(tarvel-desktop PRIVATE tarvel_lib)
# The loader ships beside the program, which loads it from there.
add_custom_command(TARGET tarvel-desktop POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${WEBVIEW2_LOADER} $<TARGET_FILE_DIR:tarvel-desktop>/WebView2Loader.dll)

# ---------------------------------------------------------------- tests
if(TARVEL_BUILD_TESTS)
  # Recording doubles of the WebView2 interfaces the host uses, generated from the SDK's header.
  set(WEBVIEW2_DOUBLES ${CMAKE_BINARY_DIR}/generated/webview2_doubles.h)
  set(WEBVIEW2_DOUBLED
    ICoreWebView2Environment ICoreWebView2Controller ICoreWebView2_4 ICoreWebView2Settings3
    ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse ICoreWebView2WebResourceRequestedEventArgs
    ICoreWebView2WebMessageReceivedEventArgs ICoreWebView2NavigationStartingEventArgs
    ICoreWebView2NavigationCompletedEventArgs ICoreWebView2NewWindowRequestedEventArgs
    ICoreWebView2PermissionRequestedEventArgs ICoreWebView2ProcessFailedEventArgs
    ICoreWebView2DownloadStartingEventArgs)
  find_program(PYTHON3 python3 REQUIRED)
  add_custom_command(OUTPUT ${WEBVIEW2_DOUBLES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/native/win/webview2_doubles.py ${WEBVIEW2_HEADER} ${WEBVIEW2_DOUBLES}
            ${WEBVIEW2_DOUBLED}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/native/win/webview2_doubles.py ${WEBVIEW2_HEADER}
    COMMENT "Generating the WebView2 recording doubles")
  target_sources(windows_tests PRIVATE tests/native/win/webview_host_test.cpp tests/native/win/program_start_test.cpp
                                       ${WEBVIEW2_DOUBLES})
  target_include_directories(windows_tests PRIVATE ${CMAKE_BINARY_DIR}/generated)
  add_dependencies(windows_tests tarvel-desktop)
endif()
