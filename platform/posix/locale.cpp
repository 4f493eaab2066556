// Thread locale on POSIX. The layer has one fixed system locale, en-US;
// each thread starts with it and may switch its own value.
#include "platform/win32_api.h"

namespace {

constexpr LCID kSystemLocale = 0x0409;  // en-US

// 0 until the thread sets a locale: the system default then applies.
thread_local LCID tlsThreadLocale = 0;

}  // namespace

extern "C" {

LCID WINAPI GetSystemDefaultLCID() { return kSystemLocale; }

LCID WINAPI GetUserDefaultLCID() { return kSystemLocale; }

LCID WINAPI GetThreadLocale() {
  return tlsThreadLocale != 0 ? tlsThreadLocale : kSystemLocale;
}

BOOL WINAPI SetThreadLocale(LCID Locale) {
  if (Locale == LOCALE_SYSTEM_DEFAULT || Locale == LOCALE_USER_DEFAULT) {
    tlsThreadLocale = kSystemLocale;
    return TRUE;
  }
  // The primary language (low 10 bits) must name a language.
  if ((Locale & 0x3FFu) == LANG_NEUTRAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tlsThreadLocale = Locale;
  return TRUE;
}

}  // extern "C"
