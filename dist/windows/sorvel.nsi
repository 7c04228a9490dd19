; The Sorvel installer: a per-user install without administrator rights into
; %LOCALAPPDATA%\Programs\Sorvel, a Start menu entry, and an uninstaller listed in the user's
; installed programs. The uninstaller removes exactly the files the installer laid out (the
; lists FILES and UNFILES come from dist/windows/package.py), never the user's sorvel.ini or
; CA files: those live in %APPDATA%\Sorvel, and a folder that still holds other files stays.
; makensis -DVERSION=... -DFILES=... -DUNFILES=... -DOUTFILE=... -DICON=... -DSIZE_KB=... sorvel.nsi

; A 64-bit installer for the 64-bit program (Unicode; Wine here runs 64-bit programs only).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Sorvel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "Sorvel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Sorvel"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Sorvel ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Sorvel"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Sorvel installer"
VIAddVersionKey /LANG=0 "LegalCopyright" "Sorvel developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\sorvel.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "English"

Section "Sorvel"
  SetShellVarContext current
  !include "${FILES}"
  ; The installed-build mark: this copy keeps its settings in %APPDATA%\Sorvel although its
  ; own folder is writable.
  FileOpen $0 "$INSTDIR\installed" w
  FileWrite $0 "Installed by the Sorvel installer: the settings live in %APPDATA%\Sorvel.$\r$\n"
  FileClose $0
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Sorvel.lnk" "$INSTDIR\sorvel.exe" "" "$INSTDIR\sorvel.exe" 0
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Sorvel"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Sorvel developers"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\sorvel.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !include "${UNFILES}"
  Delete "$INSTDIR\installed"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: a file the user put here stays, and so does the folder.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Sorvel.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ; Start at login pointed at this copy: it would start nothing now.
  ReadRegStr $0 HKCU "${RUN_KEY}" "Sorvel"
  ${If} $0 == '"$INSTDIR\sorvel.exe"'
    DeleteRegValue HKCU "${RUN_KEY}" "Sorvel"
  ${EndIf}
SectionEnd
