; The Clarivox installer for 64-bit Windows (NSIS 3, Unicode, amd64 stub).
; Built by scripts/windows-package.sh, which defines VERSION (a.b.c.d),
; FILES (the folder holding velcvxapo64.dll and cvx.exe) and OUTFILE.
;
; It places the two files in %ProgramFiles%\Velmora\Clarivox and runs
; `cvx setup install` there (registration, default settings, attaching the
; effect; cvx undoes its own steps if one fails, and the installer then
; removes its files again). The uninstaller runs `cvx setup remove`.
;
; Command line, for scripts:
;   /S                 silent
;   /D=FOLDER          another installation folder (last, unquoted)
;   /ATTACH=WHICH      default (the default playback device), all (every
;                      active one that can take it) or none
;   /ALLOWUNSIGNED     let Windows load the unsigned module
;                      (DisableProtectedAudioDG = 1; see cvx endpoint doctor)
; Exit status: 0 installed; 1 cvx setup failed (nothing is left); 2 cancelled.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include x64.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Clarivox"
!define PUBLISHER "Velmora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora Clarivox"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velmora\Clarivox"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Velmora"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Attach
Var AllowUnsigned

Function .onInit
  SetRegView 64
  ${DisableX64FSRedirection}
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  StrCpy $Attach "default"
  StrCpy $AllowUnsigned ""
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ATTACH=" $R1
  ${IfNot} ${Errors}
    StrCpy $Attach $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/ALLOWUNSIGNED" $R1
  ${IfNot} ${Errors}
    StrCpy $AllowUnsigned "--allow-unsigned"
  ${EndIf}
FunctionEnd

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  File "${FILES}\velcvxapo64.dll"
  File "${FILES}\cvx.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  DetailPrint "cvx setup install --attach $Attach $AllowUnsigned"
  nsExec::ExecToLog '"$INSTDIR\cvx.exe" setup install --attach $Attach $AllowUnsigned --to "$INSTDIR"'
  Pop $0
  ${If} $0 != 0
    Delete "$INSTDIR\velcvxapo64.dll"
    Delete "$INSTDIR\cvx.exe"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    MessageBox MB_ICONSTOP "cvx setup install failed ($0); see the details. Nothing was installed." /SD IDOK
    SetErrorLevel 1
    Abort
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\cvx.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

Function un.onInit
  SetRegView 64
  ${DisableX64FSRedirection}
FunctionEnd

Section "Uninstall"
  DetailPrint "cvx setup remove"
  nsExec::ExecToLog '"$INSTDIR\cvx.exe" setup remove --to "$INSTDIR"'
  Pop $0
  ; cvx removes its files; a file still in use goes at the next restart.
  Delete "$INSTDIR\velcvxapo64.dll"
  Delete "$INSTDIR\cvx.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The vendor folder too, when it is ours and empty.
  ${GetParent} "$INSTDIR" $1
  ${GetFileName} "$1" $2
  ${If} $2 == "Velmora"
    RMDir "$1"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION "cvx setup remove reported failures ($0); see the details." /SD IDOK
    SetErrorLevel 1
  ${EndIf}
SectionEnd
