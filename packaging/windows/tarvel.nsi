; Tarvel's per-user installer for 64-bit Windows, made by scripts/package-windows.sh
; (`make package-windows`). It needs no administrator rights: everything goes under the user's
; own profile and HKEY_CURRENT_USER. Defines given by the script:
;   VERSION  the program's version        STAGE  the folder of files to install
;   OUTFILE  the installer to write        ICON   the program's .ico
;   SHIPS_RUNNER, SHIPS_RESOURCES_GIT      the staged folder holds runner\ / resources-git\
;   SIGN     a command that Authenticode-signs the file named after it (optional)
; Options besides NSIS's own /S and /D=<folder> (last, unquoted):
;   /update  start the installed program once the files are replaced (the updater's hand-over)
; Exit codes besides 0: 5 Tarvel kept running (WaitForTarvel), 6 another installer is running.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | STAGE | OUTFILE | ICON
  !error "VERSION, STAGE, OUTFILE and ICON must be defined (scripts/package-windows.sh does)"
!endif

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PROGRAM "tarvel-desktop.exe"
!define SHORTCUT "$SMPROGRAMS\Tarvel.lnk"
; Held by the running program; the files cannot be replaced while it exists.
!define RUNNING_MUTEX "Local\com.brindlex.tarvel.running"
!define POLL_MS 250
!define POLLS 120 ; 30 s
!define EXIT_STILL_RUNNING 5
; Held by a running installer: a second one started meanwhile says so and ends with code 6.
!define SETUP_MUTEX "Local\com.brindlex.tarvel.setup"
!define EXIT_SETUP_RUNNING 6
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvelDesktop"
; As the program itself writes them (src/shell/win32/deep_link.cpp, autostart.cpp).
!define SCHEME_KEY "Software\Classes\tarvel"
!define ACTIVATOR_KEY "Software\Classes\CLSID\{4CF6D0A2-00C3-48E1-B2E2-2B6462234335}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define AUTOSTART_VALUE "Tarvel"
; The user's data, kept unless the user asks otherwise (src/shell/win32/user_folders.cpp).
!define DATA_FOLDER "$APPDATA\com.brindlex.tarvel"
!define LOCAL_DATA_FOLDER "$LOCALAPPDATA\com.brindlex.tarvel"
; Microsoft's documented check for the Evergreen WebView2 Runtime: a `pv` value under this key.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_BOOTSTRAPPER "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

!ifdef SIGN
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

Name "Tarvel"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tarvel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Tarvel ${VERSION}"

Var UpdateMode

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start Tarvel"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Tarvel"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "brindlex"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Tarvel Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "brindlex"

; Waits while the program runs (its mutex can be opened), polling every 250 ms. After 30 s a
; silent run ends with exit code 5; an interactive one asks to retry or cancel (also code 5).
!macro WAIT_FOR_TARVEL un
Function ${un}WaitForTarvel
  Push $0
  Push $1
  retry:
  StrCpy $1 0
  poll:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    StrCmp $0 0 ended
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $1 = 0
      DetailPrint "Waiting for Tarvel to end…"
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= ${POLLS}
      IfSilent gave_up
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Tarvel is still running. Quit it (its tray icon › Quit Tarvel), then choose Retry." IDRETRY retry
      gave_up:
      SetErrorLevel ${EXIT_STILL_RUNNING}
      Quit
    ${EndIf}
    Sleep ${POLL_MS}
    Goto poll
  ended:
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro WAIT_FOR_TARVEL ""
!insertmacro WAIT_FOR_TARVEL "un."

Function .onInit
  ; Kept until this installer ends (the system closes it); ERROR_ALREADY_EXISTS (183) means
  ; another installer holds it.
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${SETUP_MUTEX}") p .r0 ?e'
  Pop $1
  ${If} $1 = 183
    IfSilent +2
    MessageBox MB_OK|MB_ICONEXCLAMATION "Tarvel Setup is already running. Finish it before starting it again."
    SetErrorLevel ${EXIT_SETUP_RUNNING}
    Abort
  ${EndIf}
  StrCpy $UpdateMode 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/update" $1
  ${IfNot} ${Errors}
    StrCpy $UpdateMode 1
  ${EndIf}
FunctionEnd

; $0 = 1 when a WebView2 Runtime is registered for the machine (either registry view) or the user.
Function WebView2Present
  StrCpy $0 0
  SetRegView 64
  ReadRegStr $1 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  Call IsRuntimeVersion
  SetRegView 32
  ReadRegStr $1 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  Call IsRuntimeVersion
  SetRegView default
  ReadRegStr $1 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  Call IsRuntimeVersion
FunctionEnd

; An uninstalled runtime may leave `pv` empty or "0.0.0.0".
Function IsRuntimeVersion
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
FunctionEnd

Section "Tarvel"
  SectionIn RO
  Call WaitForTarvel

  SetOutPath "$INSTDIR"
  ; A former version's folders go whole, so nothing of theirs lingers beside the new files.
  RMDir /r "$INSTDIR\runner"
  RMDir /r "$INSTDIR\resources-git"
  File "${STAGE}/${PROGRAM}"
  File "${STAGE}/WebView2Loader.dll"
  !ifdef SHIPS_RUNNER
    File /r "${STAGE}/runner"
  !endif
  !ifdef SHIPS_RESOURCES_GIT
    File /r "${STAGE}/resources-git"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The program gives the shortcut its application identity and toast activator at start.
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:Tarvel"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\${PROGRAM}",0'
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\${PROGRAM}" "%1"'
  WriteRegStr HKCU "${ACTIVATOR_KEY}\LocalServer32" "" '"$INSTDIR\${PROGRAM}" -ToastActivated'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tarvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "brindlex"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call WebView2Present
  ${If} $0 = 0
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed."
    IfSilent webview2_told
    MessageBox MB_YESNO|MB_ICONINFORMATION \
      "Tarvel needs the Microsoft Edge WebView2 Runtime to show its window, and it is not installed on this computer.$\r$\n$\r$\nOpen Microsoft's download page for it now? Tarvel is installed either way." \
      IDNO webview2_told
    ExecShell "open" "${WEBVIEW2_BOOTSTRAPPER}"
    webview2_told:
  ${EndIf}

  ${If} $UpdateMode = 1
    Exec '"$INSTDIR\${PROGRAM}"'
  ${EndIf}
SectionEnd

Section "Uninstall"
  Call un.WaitForTarvel

  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\runner"
  RMDir /r "$INSTDIR\resources-git"
  Delete "$INSTDIR\uninstall.exe"
  ; Only once empty: whatever else the user put there stays. The same for Windows' folder of
  ; per-user programs, which this installation may have been the first to make.
  RMDir "$INSTDIR"
  RMDir "$LOCALAPPDATA\Programs"
  Delete "${SHORTCUT}"

  DeleteRegKey HKCU "${SCHEME_KEY}"
  DeleteRegKey HKCU "${ACTIVATOR_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${AUTOSTART_VALUE}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${AUTOSTART_VALUE}"

  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Also remove your Tarvel settings and the data Tarvel keeps on this computer?$\r$\n$\r$\nChoose No to keep them for a later installation." \
    /SD IDNO IDNO data_kept
  RMDir /r "${DATA_FOLDER}"
  RMDir /r "${LOCAL_DATA_FOLDER}"
  data_kept:

  ; Last: while the entry exists, the uninstallation has not finished.
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
