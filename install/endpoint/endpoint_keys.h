// Where Windows keeps its render endpoints and their effect bindings, and
// where cvx keeps what it changed there. Every name below is a registry
// name as Windows writes it (HKEY_LOCAL_MACHINE, 64-bit view).
//
//   SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render\{GUID}
//     DeviceState  REG_DWORD  low 4 bits: 1 active, 2 disabled, 4 not present,
//                             8 unplugged; the endpoint id is
//                             "{0.0.0.00000000}.{GUID}"
//     Properties\  names: "{a45c254e-df1c-4efd-8020-67d146a850e0},14" the
//                  friendly name, ",2" the device description (REG_SZ)
//     FxProperties\  the effect bindings ("{fmtid},{pid}" value names):
//       {d04e05a6-594b-4fb6-a80d-01af5eed7d1d},1   LFX, legacy pre-mix  REG_SZ CLSID
//       {d04e05a6-594b-4fb6-a80d-01af5eed7d1d},2   GFX, legacy post-mix REG_SZ CLSID
//       {d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5   SFX, stream effect   REG_SZ CLSID
//       {d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6   MFX, mode effect     REG_SZ CLSID
//       {d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7   EFX, endpoint effect REG_SZ CLSID
//       {d04e05a6-594b-4fb6-a80d-01af5eed7d1d},13  composite SFX list   REG_MULTI_SZ
//       {d3993a3f-99c2-4402-b5ec-a92a0367664b},5   SFX processing modes REG_MULTI_SZ
//       {1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5   DWORD 1: enhancements off
//   Once any SFX, MFX or EFX value is present Windows ignores LFX and GFX.
//   FxProperties is written by the driver's installation; the MMDevices tree
//   belongs to TrustedInstaller, so an administrator can set and delete its
//   values but cannot create the key.
//
//   SOFTWARE\Microsoft\Windows\CurrentVersion\Audio
//     DisableProtectedAudioDG  REG_DWORD 1: the audio engine loads unsigned
//                              effect modules
//
// cvx's own backups, under the settings key of the effect:
//   SOFTWARE\Velmora\Sonarelle\Clarivox\Endpoints\{0.0.0.00000000}.{GUID}
//     Slot      REG_SZ        "stream", "composite-stream" or "pre-mix"
//     Absent    REG_MULTI_SZ  FxProperties value names that did not exist
//     Values\   each changed FxProperties value as it was: same name, type
//               and bytes
//   SOFTWARE\Velmora\Sonarelle\Clarivox\Saved\Audio
//     the same Absent / Values\ pair for the Audio key (DisableProtectedAudioDG)
#pragma once

#include "platform/win32_api.h"
#include "settings/product_identity.h"
#include "settings/settings_key.h"

namespace velcvx::tools::endpoint {

inline constexpr const WCHAR* kRenderKeyPath =
    WSTR("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render");
inline constexpr const WCHAR* kAudioPolicyKeyPath =
    WSTR("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Audio");

inline constexpr const WCHAR* kDeviceStateValue = WSTR("DeviceState");
inline constexpr const WCHAR* kPropertiesSubkey = WSTR("Properties");
inline constexpr const WCHAR* kFxPropertiesSubkey = WSTR("FxProperties");

// The prefix of an endpoint id before the endpoint's key name.
inline constexpr const WCHAR* kRenderIdPrefix = WSTR("{0.0.0.00000000}.");

// DeviceState, low four bits.
inline constexpr DWORD kDeviceStateMask = 0xF;
inline constexpr DWORD kStateActive = 0x1;
inline constexpr DWORD kStateDisabled = 0x2;
inline constexpr DWORD kStateNotPresent = 0x4;
inline constexpr DWORD kStateUnplugged = 0x8;

// Properties\ values (PKEY_Device_FriendlyName, PKEY_Device_DeviceDesc).
inline constexpr const WCHAR* kFriendlyNameValue = WSTR("{a45c254e-df1c-4efd-8020-67d146a850e0},14");
inline constexpr const WCHAR* kDeviceDescValue = WSTR("{a45c254e-df1c-4efd-8020-67d146a850e0},2");

// FxProperties\ values.
inline constexpr const WCHAR* kPreMixValue = WSTR("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},1");
inline constexpr const WCHAR* kPostMixValue = WSTR("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},2");
inline constexpr const WCHAR* kStreamValue = WSTR("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5");
inline constexpr const WCHAR* kModeValue = WSTR("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6");
inline constexpr const WCHAR* kEndpointValue = WSTR("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7");
inline constexpr const WCHAR* kCompositeStreamValue =
    WSTR("{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},13");
inline constexpr const WCHAR* kStreamModesValue = WSTR("{d3993a3f-99c2-4402-b5ec-a92a0367664b},5");
inline constexpr const WCHAR* kDisableSysFxValue = WSTR("{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5");

// The default processing mode (AUDIO_SIGNALPROCESSINGMODE_DEFAULT).
inline constexpr const WCHAR* kDefaultModeText = WSTR("{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}");

inline constexpr const WCHAR* kDisableProtectedAudioDgValue = WSTR("DisableProtectedAudioDG");

// Our CLSID in braced registry form.
inline constexpr const WCHAR* kOurClsidText = kVelCvxApoClsidWide;

// HKEY_CLASSES_ROOT registrations the doctor checks.
inline constexpr const WCHAR* kClassKeyPath = kVelCvxApoClassKeyPath;
inline constexpr const WCHAR* kInprocServerKeyPath = kVelCvxApoInprocServerKeyPath;
inline constexpr const WCHAR* kApoKeyPath = kVelCvxApoRegistrationKeyPath;
// The other keys the module's registrar scripts write (its application id
// and type library), and the parents it creates where they are missing.
inline constexpr const WCHAR* kAppIdKeyPath = WSTR("AppID\\{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}");
inline constexpr const WCHAR* kAppIdNameKeyPath = WSTR("AppID\\VelCvxAPODLL.DLL");
inline constexpr const WCHAR* kTypeLibKeyPath = WSTR("TypeLib\\{F65A14B1-7D5E-475D-A752-130EFB9CA973}");
inline constexpr const WCHAR* kApoParentKeyPath = WSTR("AudioEngine\\AudioProcessingObjects");
inline constexpr const WCHAR* kAudioEngineKeyPath = WSTR("AudioEngine");

// cvx's backups (below HKEY_LOCAL_MACHINE), under the settings key.
using velcvx::kSettingsKeyPath;
inline constexpr auto kBackupsKey = settingsSubkeyPath("Endpoints");
inline constexpr auto kAudioPolicyBackupKey = settingsSubkeyPath("Saved\\Audio");
inline constexpr const WCHAR* kBackupsKeyPath = kBackupsKey.data();
inline constexpr const WCHAR* kAudioPolicyBackupKeyPath = kAudioPolicyBackupKey.data();
inline constexpr const WCHAR* kBackupSlotValue = WSTR("Slot");
inline constexpr const WCHAR* kBackupAbsentValue = WSTR("Absent");
inline constexpr const WCHAR* kBackupValuesSubkey = WSTR("Values");

}  // namespace velcvx::tools::endpoint
