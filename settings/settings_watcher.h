// The settings watcher: one worker thread per APO object that waits for any
// change under the settings key (values or subkeys) and then runs the three
// processing readers of the settings store again. Whenever it (re)opens the
// key and arms the change notification it also reads what the key holds at
// that moment, and it reads once when the key cannot be opened or armed
// after a watch, so that no change made while it was not armed (between
// Initialize's reading and the first arming, after a pass, or in a key
// deleted and made again) is lost.
//
// The APO object owns one SettingsWatcher (its workerThread, wakeEvent,
// notifyEvent and stopWatching live inside it). Its Initialize calls start()
// after reading the settings once; its destructor calls shutdown() (the
// destructor of SettingsWatcher does so too) after releaseEngine.
//
// Lifetime: everything the worker thread touches (the store copy with its
// references to the stream processor and clarivoxEnabled, the events, the
// stop flag) is held in shared state that the worker keeps a reference to,
// and the handle is registered with the worker under the watcher's own
// IWorkerThreadClient. Even a shutdown that gives up after its 10 s wait
// therefore never lets the worker touch a destroyed object: the shared
// state stays alive until the worker has finished with it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win32_api.h"
#include "settings/settings_store.h"

namespace velcvx {

// Longest time shutdown() waits for the worker thread to end.
inline constexpr DWORD kWatcherShutdownWaitMs = 10000;
// Pause before the watcher tries again to open the key or arm the
// notification after a failure; ended at once by shutdown().
inline constexpr DWORD kWatcherRetryDelayMs = 1000;

namespace detail {
class WatcherCore;
}

class SettingsWatcher {
 public:
  SettingsWatcher() noexcept;
  // Calls shutdown().
  ~SettingsWatcher();
  SettingsWatcher(const SettingsWatcher&) = delete;
  SettingsWatcher& operator=(const SettingsWatcher&) = delete;

  // Start-up, the last steps of the APO object's Initialize (control thread):
  // clears stopWatching, starts the worker thread, creates wakeEvent
  // (manual-reset, signalled) and notifyEvent (manual-reset, not signalled)
  // and registers wakeEvent with the worker, which from then on runs the
  // watch loop. Returns S_OK; the worker's HRESULT when starting it or
  // registering the handle fails; E_FAIL when an event cannot be created;
  // E_OUTOFMEMORY; E_UNEXPECTED when already started. On failure everything
  // started is shut down again, so the watcher is as before the call.
  HRESULT start(const SettingsStore& store) noexcept;

  // Shutdown, the first steps of destroying the APO object (control thread;
  // never on the worker thread): sets stopWatching, signals notifyEvent,
  // removes wakeEvent from the worker (which closes it once the watch loop
  // has returned), shuts the worker down waiting at most
  // kWatcherShutdownWaitMs, and closes notifyEvent. Does nothing when not
  // started. The real-time thread may keep running meanwhile. Returns S_OK
  // when the worker thread ended within the wait (or none was started),
  // otherwise the worker's Shutdown failure (e.g. HRESULT_FROM_WIN32 of
  // ERROR_TIMEOUT); the object may be destroyed either way.
  HRESULT shutdown() noexcept;

  // True between a successful start() and shutdown().
  bool started() const noexcept { return core_ != nullptr; }

  // IWorkerThreadClient for an owner that lists it among its interfaces:
  // the APO object may implement its own Execute/CloseHandle by forwarding
  // here. start() registers the watcher's internal client, never the
  // caller, so these are not called by the worker.
  // Execute: the watch loop (open and arm, read the three values, wait,
  // read them again, close, again) until stopWatching is set or the key
  // cannot be opened or armed; then S_OK (after a failure, which on the
  // first after a watch reads the values too, the next call comes after a
  // pause of up to kWatcherRetryDelayMs). Worker thread only.
  HRESULT Execute(DWORD_PTR param, HANDLE handle) noexcept;
  // Closes `handle`; S_OK or HRESULT_FROM_WIN32 of the failed close.
  HRESULT CloseHandle(HANDLE handle) noexcept;

  // For tests: completed reading passes (one per noticed change) and
  // successful armings of the change notification since start(), each
  // counted once the read that follows it is done; 0 when not started.
  // Any thread.
  uint64_t passCount() const noexcept;
  uint64_t armCount() const noexcept;

 private:
  std::shared_ptr<detail::WatcherCore> core_;
};

}  // namespace velcvx
