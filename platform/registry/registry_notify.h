// Registry change notification on inotify: the part of
// RegNotifyChangeKeyValue behind the handle checks of registry_api.cpp.
//
// Semantics:
// - An arming watches the key's directory, and with `watchSubtree` every key
//   directory below it, including keys created later (their watches are added
//   when their creation is seen; values or subkeys already inside such a new
//   key by then count as changes).
// - REG_NOTIFY_CHANGE_NAME matches a subkey created or deleted (directly in
//   the key, or anywhere below with subtree watching);
//   REG_NOTIFY_CHANGE_LAST_SET matches a value created, rewritten or deleted.
//   Deleting a subkey is a name change only (the values that go with it are
//   not reported as last-set changes). The deletion of the watched key
//   itself matches any filter. The attribute
//   and security filters are accepted and never match (the store has no such
//   changes).
// - One-shot: the first matching change consumes the arming, signals its
//   event (SetEvent) and drops its watches. RegNotifyChangeKeyValue resets
//   the event before it arms, as Windows does.
// - Changes are seen from every process, since they are seen in the file
//   system: a value write (temporary file, then rename) is exactly one change;
//   the store's temporary and hidden entries are never changes.
// - A change made before the arming call does not consume it: the pending
//   inotify events are processed before the new arming is installed.
// - Closing the key handle drops its armings and signals their events. An
//   arming on a predefined key (HKEY_LOCAL_MACHINE, ...) lasts until its
//   change, since such a handle is never closed.
// - The event handle is not checked when arming; a bad one makes the reset
//   and the later SetEvent fail quietly.
// - Not fork-safe: a child that forks without exec must not use the
//   notification (nor close keys that have armings).
// - If the kernel's event queue overflows, every arming is signalled (a
//   change may have been lost).
#pragma once

#include <cstdint>

#include "platform/registry/registry_store.h"
#include "platform/win32_api.h"

namespace velcvx::platform::registry {

// Arms a notification for the key `key` on behalf of the handle `owner`.
// Asynchronous: returns once the watches are in place, and signals `event`
// later. Synchronous (`asynchronous` false): blocks until a matching change,
// or until the owner is closed, and ignores `event`. Returns a Win32 error
// code (ERROR_SUCCESS, ERROR_KEY_DELETED, ERROR_NOT_ENOUGH_MEMORY when the
// watch limit is reached, ERROR_ACCESS_DENIED, ...).
LSTATUS armChangeNotification(std::uintptr_t owner, const KeyDir& key, bool watchSubtree,
                              DWORD filter, HANDLE event, bool asynchronous);

// Drops every arming of `owner`, signalling their events; for RegCloseKey.
void dropChangeNotifications(std::uintptr_t owner);

}  // namespace velcvx::platform::registry
