; The Clarivox installer for 64-bit Windows (NSIS 3, Unicode, amd64 stub).
; Built by scripts/windows-package.sh, which defines VERSION (a.b.c.d),
; FILES (the folder holding velcvxapo64.dll and cvx.exe) and OUTFILE.
;
; It places the two files in %ProgramFiles%\Velmora\Clarivox and runs
; `cvx setup install` there (registration, the default settings where the
; user has none, attaching the effect where it can). Files of an earlier
; installation are set aside first and put back if the run fails, so that a
; failed repair or upgrade leaves the earlier installation as it was. The
; uninstaller runs `cvx setup remove` and then deletes cvx.exe itself.
;
; Command line, for scripts (option names and values in any case):
;   /S                 silent
;   /D=FOLDER          another installation folder (last, unquoted)
;   /ATTACH=WHICH      default (the default playback device), all (every
;                      active one that can take it) or none
;   /REPLACE           attach also where another vendor's effect holds the
;                      slot (that effect stops; detach gives it back)
;   /ALLOWUNSIGNED     let Windows load the unsigned module
;                      (DisableProtectedAudioDG = 1; see cvx endpoint doctor)
; A device that cannot take the effect does not fail the install: the
; details name it and the command that attaches it.
; Exit status: 0 installed; 1 cvx setup failed (what was there before is
; back); 2 cancelled or a bad option (nothing was written).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
; No file times in the archive: two builds of one tree are byte-identical.
SetDateSave off
RequestExecutionLevel admin
ManifestSupportedOS all

!include x64.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include nsDialogs.nsh

!define PRODUCT "Clarivox"
!define PUBLISHER "Velmora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora Clarivox"
!define SETTINGS_KEY "Software\Velmora\Sonarelle\Clarivox"
!define CLSID "{187AB628-75CB-4096-B904-8017D949AF2D}"
!define APPID "{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}"
!define LIBID "{F65A14B1-7D5E-475D-A752-130EFB9CA973}"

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
Page custom AttachPage AttachPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Attach
Var Replace
Var AllowUnsigned
Var Log
Var Line
Var RadioDefault
Var RadioAll
Var RadioNone
Var CheckReplace

Function .onInit
  SetRegView 64
  ${DisableX64FSRedirection}
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  StrCpy $Attach "default"
  StrCpy $Replace ""
  StrCpy $AllowUnsigned ""
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ATTACH=" $R1
  ${IfNot} ${Errors}
    ; StrCmp (==) ignores case: ALL, All and all are the same.
    ${If} $R1 == "default"
      StrCpy $Attach "default"
    ${ElseIf} $R1 == "all"
      StrCpy $Attach "all"
    ${ElseIf} $R1 == "none"
      StrCpy $Attach "none"
    ${Else}
      MessageBox MB_ICONSTOP "/ATTACH= takes default, all or none, not '$R1'. Nothing was changed." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/REPLACE" $R1
  ${IfNot} ${Errors}
    StrCpy $Replace "--replace"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/ALLOWUNSIGNED" $R1
  ${IfNot} ${Errors}
    StrCpy $AllowUnsigned "--allow-unsigned"
  ${EndIf}
FunctionEnd

; The device page: where to attach the effect, and whether it may take a
; slot from another vendor's effect.
Function AttachPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "Attach the effect to which playback devices? A device can be attached or detached later with cvx endpoint attach or detach."
  Pop $0
  ${NSD_CreateRadioButton} 0 30u 100% 12u "The default playback device"
  Pop $RadioDefault
  ${NSD_CreateRadioButton} 0 44u 100% 12u "Every active playback device"
  Pop $RadioAll
  ${NSD_CreateRadioButton} 0 58u 100% 12u "None for now"
  Pop $RadioNone
  ${NSD_CreateCheckBox} 0 80u 100% 12u "Also where another vendor's effect holds the slot (it stops until detached)"
  Pop $CheckReplace
  ${If} $Attach == "all"
    ${NSD_Check} $RadioAll
  ${ElseIf} $Attach == "none"
    ${NSD_Check} $RadioNone
  ${Else}
    ${NSD_Check} $RadioDefault
  ${EndIf}
  ${If} $Replace != ""
    ${NSD_Check} $CheckReplace
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function AttachPageLeave
  ${NSD_GetState} $RadioAll $0
  ${NSD_GetState} $RadioNone $1
  StrCpy $Attach "default"
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Attach "all"
  ${ElseIf} $1 == ${BST_CHECKED}
    StrCpy $Attach "none"
  ${EndIf}
  ${NSD_GetState} $CheckReplace $0
  StrCpy $Replace ""
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Replace "--replace"
  ${EndIf}
FunctionEnd

; Runs the cvx command line $0 (arguments after cvx.exe) with its output
; in a file, shows that output line by line in the details (a line of any
; length, in pieces) and leaves cvx's exit status in $0.
!macro RunCvx UN
Function ${UN}RunCvx
  InitPluginsDir
  Delete "$PLUGINSDIR\cvx.log"
  DetailPrint "cvx $0"
  nsExec::Exec '"$SYSDIR\cmd.exe" /d /c ""$INSTDIR\cvx.exe" $0 > "$PLUGINSDIR\cvx.log" 2>&1"'
  Pop $0
  ClearErrors
  FileOpen $Log "$PLUGINSDIR\cvx.log" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $Log $Line 1000
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      DetailPrint "$Line"
    ${Loop}
    FileClose $Log
  ${EndIf}
FunctionEnd
!macroend
!insertmacro RunCvx ""
!insertmacro RunCvx "un."

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  ; An earlier installation's files are set aside, to come back if this
  ; run fails (a file in use can be renamed, not overwritten).
  ${If} ${FileExists} "$INSTDIR\cvx.exe.previous"
    Delete /REBOOTOK "$INSTDIR\cvx.exe.previous"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\velcvxapo64.dll.previous"
    Delete /REBOOTOK "$INSTDIR\velcvxapo64.dll.previous"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\uninstall.exe.previous"
    Delete /REBOOTOK "$INSTDIR\uninstall.exe.previous"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\velcvxapo64.dll"
    Rename "$INSTDIR\velcvxapo64.dll" "$INSTDIR\velcvxapo64.dll.previous"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\cvx.exe"
    Rename "$INSTDIR\cvx.exe" "$INSTDIR\cvx.exe.previous"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    Rename "$INSTDIR\uninstall.exe" "$INSTDIR\uninstall.exe.previous"
  ${EndIf}
  File "${FILES}\velcvxapo64.dll"
  File "${FILES}\cvx.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  StrCpy $0 'setup install --attach $Attach $Replace $AllowUnsigned --to "$INSTDIR"'
  Call RunCvx
  ${If} $0 != 0
    ; cvx has put back its own steps; the files go back as they were.
    Delete "$INSTDIR\velcvxapo64.dll"
    Delete "$INSTDIR\cvx.exe"
    Delete "$INSTDIR\uninstall.exe"
    Rename "$INSTDIR\velcvxapo64.dll.previous" "$INSTDIR\velcvxapo64.dll"
    Rename "$INSTDIR\cvx.exe.previous" "$INSTDIR\cvx.exe"
    Rename "$INSTDIR\uninstall.exe.previous" "$INSTDIR\uninstall.exe"
    SetOutPath "$TEMP"
    RMDir "$INSTDIR"
    ${GetParent} "$INSTDIR" $1
    ${GetFileName} "$1" $2
    ${If} $2 == "Velmora"
      RMDir "$1"
    ${EndIf}
    MessageBox MB_ICONSTOP "cvx setup install failed ($0); see the details. What was there before is back." /SD IDOK
    SetErrorLevel 1
    Abort
  ${EndIf}
  Delete /REBOOTOK "$INSTDIR\velcvxapo64.dll.previous"
  Delete /REBOOTOK "$INSTDIR\cvx.exe.previous"
  Delete /REBOOTOK "$INSTDIR\uninstall.exe.previous"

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
  ${IfNot} ${FileExists} "$INSTDIR\cvx.exe"
    ; Without cvx: the endpoint backups cannot be given back by hand here,
    ; so with any of them (or a saved audio policy) nothing is touched.
    StrCpy $1 ""
    EnumRegKey $1 HKLM "${SETTINGS_KEY}\Endpoints" 0
    ClearErrors
    ReadRegStr $2 HKLM "${SETTINGS_KEY}\Saved\Audio" "Absent"
    ${If} $1 != ""
    ${OrIfNot} ${Errors}
      DetailPrint "cvx.exe is missing: the playback devices it attached cannot be given back."
      MessageBox MB_ICONSTOP "cvx.exe is missing from $INSTDIR, so the playback devices it attached cannot be given back. Nothing was removed: install Clarivox again, then uninstall it." /SD IDOK
      SetErrorLevel 1
      Abort
    ${EndIf}
    ; Nothing to give back: unregister through the module, then take every
    ; key its registration writes away.
    ${If} ${FileExists} "$INSTDIR\velcvxapo64.dll"
      UnRegDLL "$INSTDIR\velcvxapo64.dll"
    ${EndIf}
    DeleteRegKey HKCR "CLSID\${CLSID}"
    DeleteRegKey HKCR "AudioEngine\AudioProcessingObjects\${CLSID}"
    DeleteRegKey HKCR "AppID\${APPID}"
    DeleteRegKey HKCR "AppID\VelCvxAPODLL.DLL"
    DeleteRegKey HKCR "TypeLib\${LIBID}"
    DeleteRegKey HKLM "${SETTINGS_KEY}"
    DeleteRegKey /ifempty HKLM "Software\Velmora\Sonarelle"
    DeleteRegKey /ifempty HKLM "Software\Velmora"
    StrCpy $0 0
  ${Else}
    StrCpy $0 'setup remove --leave-cvx --to "$INSTDIR"'
    Call un.RunCvx
    ${If} $0 != 0
      ; Something stays (the details say what): the uninstaller and cvx stay
      ; too, to finish once it is fixed.
      MessageBox MB_ICONEXCLAMATION "cvx setup remove reported failures ($0); see the details. Run the uninstaller again once they are fixed." /SD IDOK
      SetErrorLevel 1
      Abort
    ${EndIf}
  ${EndIf}
  ; cvx has ended: the uninstaller deletes it. A module still in use goes
  ; at the next restart (cvx has planned that).
  Delete "$INSTDIR\cvx.exe"
  Delete "$INSTDIR\velcvxapo64.dll"
  Delete "$INSTDIR\uninstall.exe"
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
  ; The vendor folder too, when it is ours and empty.
  ${GetParent} "$INSTDIR" $1
  ${GetFileName} "$1" $2
  ${If} $2 == "Velmora"
    RMDir "$1"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
