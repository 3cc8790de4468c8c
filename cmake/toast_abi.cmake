# The toast interfaces are declared by hand (src/shell/win32/sdk/toast_abi.h): GCC cannot compile
# the Windows SDK's headers. Every build of the tests checks those declarations against the SDK's
# headers, restored from NuGet with the WebView2 SDK (cmake/nuget/windows-sdk.csproj); a
# difference fails the build.
string(REGEX MATCH "Microsoft\\.Windows\\.SDK\\.CPP\" Version=\"\\[([0-9.]+)\\]" _ "${WINDOWS_SDK_PROJECT}")
set(WINDOWS_SDK_CPP_VERSION ${CMAKE_MATCH_1})
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" WINDOWS_SDK_HEADERS_VERSION "${WINDOWS_SDK_CPP_VERSION}")
set(WINDOWS_SDK_INCLUDE
    ${CMAKE_SOURCE_DIR}/build/nuget/packages/microsoft.windows.sdk.cpp/${WINDOWS_SDK_CPP_VERSION}/c/Include/${WINDOWS_SDK_HEADERS_VERSION}.0)
if(NOT WINDOWS_SDK_CPP_VERSION OR NOT EXISTS ${WINDOWS_SDK_INCLUDE}/winrt/windows.ui.notifications.h)
  message(FATAL_ERROR "The Windows SDK headers ${WINDOWS_SDK_CPP_VERSION} are not restored: run scripts/restore-nuget.sh (make windows does)")
endif()

if(TARVEL_BUILD_TESTS)
  set(TOAST_ABI_HEADER ${CMAKE_SOURCE_DIR}/src/shell/win32/sdk/toast_abi.h)
  set(TOAST_ABI_STAMP ${CMAKE_BINARY_DIR}/generated/toast_abi.checked)
  add_custom_command(OUTPUT ${TOAST_ABI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tests/native/win/toast_abi_check.py ${TOAST_ABI_HEADER} ${WINDOWS_SDK_INCLUDE}
            ${TOAST_ABI_STAMP}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/native/win/toast_abi_check.py ${TOAST_ABI_HEADER}
            ${WINDOWS_SDK_INCLUDE}/winrt/windows.ui.notifications.h
    COMMENT "Checking the toast declarations against the Windows SDK")
  add_custom_target(toast_abi_check ALL DEPENDS ${TOAST_ABI_STAMP})
  add_dependencies(windows_tests toast_abi_check)
endif()
