#include "settings/settings_watcher.h"

#include <atomic>
#include <new>
#include <utility>

#include "platform/atl/reg_key.h"
#include "platform/atl/worker_thread.h"

namespace velcvx {
namespace detail {

// Everything the worker thread touches. The owner (SettingsWatcher) and the
// worker each hold a reference; `workerRef` is the worker's. It is dropped
// by the owner once the worker can no longer call in (the handle was
// removed, or the thread ended), or, when shutdown gave up waiting, by the
// worker itself at the end of its last Execute.
class WatcherCore final : public ATL::IWorkerThreadClient {
 public:
  explicit WatcherCore(const SettingsStore& store) noexcept : store_(store) {}
  ~WatcherCore() {
    if (wakeEvent_ != nullptr) ::CloseHandle(wakeEvent_);
    if (notifyEvent_ != nullptr) ::CloseHandle(notifyEvent_);
  }
  WatcherCore(const WatcherCore&) = delete;
  WatcherCore& operator=(const WatcherCore&) = delete;

  HRESULT start(const std::shared_ptr<WatcherCore>& self) noexcept;
  HRESULT shutdown() noexcept;

  HRESULT Execute(DWORD_PTR param, HANDLE handle) noexcept override;
  HRESULT CloseHandle(HANDLE handle) noexcept override;

  uint64_t passCount() const noexcept { return passes_.load(std::memory_order_acquire); }
  uint64_t armCount() const noexcept { return armings_.load(std::memory_order_acquire); }

 private:
  enum class Wait { kChange, kStop, kFailed };

  Wait waitForChange() noexcept;
  bool stopRequested() const noexcept { return stopWatching_.load(std::memory_order_seq_cst); }
  HRESULT finishAfterStop() noexcept;

  // Bits of handoff_: who has finished with the core.
  static constexpr unsigned kOwnerGaveUp = 1;  // shutdown timed out, worker still busy
  static constexpr unsigned kWorkerDone = 2;   // an Execute returned after stop

  SettingsStore store_;
  std::atomic<bool> stopWatching_{false};
  // Created by start() before the worker can call in; closed by the
  // destructor, i.e. only once the worker has finished with the core.
  HANDLE wakeEvent_ = nullptr;
  HANDLE notifyEvent_ = nullptr;
  // True once wakeEvent_ went through CloseHandle (removal or shutdown).
  std::atomic<bool> wakeClosed_{false};
  bool registered_ = false;  // owner thread only
  ATL::CWorkerThread<> worker_;  // owner thread only
  std::shared_ptr<WatcherCore> workerRef_;
  std::atomic<unsigned> handoff_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> armings_{0};
  bool failedLast_ = false;  // worker thread only: the last wait could not open or arm
};

HRESULT WatcherCore::start(const std::shared_ptr<WatcherCore>& self) noexcept {
  stopWatching_.store(false);
  HRESULT hr = worker_.Initialize();
  if (FAILED(hr)) return hr;
  wakeEvent_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  notifyEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wakeEvent_ == nullptr || notifyEvent_ == nullptr) {
    (void)shutdown();
    return E_FAIL;
  }
  // From registration on, the worker may call in at any time: give it its
  // reference first.
  workerRef_ = self;
  hr = worker_.AddHandle(wakeEvent_, this, 0);
  if (FAILED(hr)) {
    (void)shutdown();
    return hr;
  }
  registered_ = true;
  return S_OK;
}

HRESULT WatcherCore::shutdown() noexcept {
  // Stop first, then wake: a worker that missed the flag before resetting
  // notifyEvent sees it after (see waitForChange).
  stopWatching_.store(true, std::memory_order_seq_cst);
  if (notifyEvent_ != nullptr) SetEvent(notifyEvent_);
  if (registered_) {
    // Returns once the worker has left Execute and dropped the handle; the
    // removal closes wakeEvent through CloseHandle.
    worker_.RemoveHandle(wakeEvent_);
    registered_ = false;
  }
  const HRESULT shutdownResult = worker_.Shutdown(kWatcherShutdownWaitMs);
  const bool ended = SUCCEEDED(shutdownResult);
  // wakeEvent closed means it is off the worker's list: Execute is not
  // running and will not be called again. Without a reference handed to
  // the worker nothing can call in either.
  if (ended || wakeClosed_.load() || workerRef_ == nullptr) {
    workerRef_.reset();
    return shutdownResult;
  }
  // The worker may still be in (or about to enter) Execute: leave it its
  // reference unless its last Execute has already returned.
  if ((handoff_.fetch_or(kOwnerGaveUp) & kWorkerDone) != 0) workerRef_.reset();
  return shutdownResult;
}

HRESULT WatcherCore::CloseHandle(HANDLE handle) noexcept {
  const BOOL closed = ::CloseHandle(handle);
  const DWORD error = closed ? ERROR_SUCCESS : GetLastError();
  if (handle == wakeEvent_) {
    wakeEvent_ = nullptr;
    wakeClosed_.store(true);
  }
  return closed ? S_OK : HRESULT_FROM_WIN32(error);
}

WatcherCore::Wait WatcherCore::waitForChange() noexcept {
  // Closing an armed key signals the event, and a notification facility may
  // leave it signalled: reset before arming, then look at the stop flag,
  // which shutdown sets before it signals.
  ResetEvent(notifyEvent_);
  if (stopRequested()) return Wait::kStop;
  ATL::CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKeyPath, KEY_READ) != ERROR_SUCCESS) {
    return Wait::kFailed;
  }
  Wait result = Wait::kFailed;
  if (RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                              notifyEvent_, TRUE) == ERROR_SUCCESS) {
    // Windows resets the event when it arms the notification, which
    // swallows a shutdown signal sent since the check above: look at the
    // flag again. A shutdown after this look signals an armed event.
    if (stopRequested()) {
      armings_.fetch_add(1, std::memory_order_acq_rel);
      result = Wait::kStop;
    } else {
      // Whatever changed before this arming (since Initialize's reading,
      // since the last pass, or in a key deleted and made again) raised no
      // notification: read what the key holds now. A change from here on
      // signals the event.
      store_.readProcessingValues();
      armings_.fetch_add(1, std::memory_order_acq_rel);
      if (WaitForSingleObject(notifyEvent_, INFINITE) == WAIT_OBJECT_0) result = Wait::kChange;
    }
  }
  if (key.Close() != ERROR_SUCCESS) result = Wait::kFailed;
  return result;
}

HRESULT WatcherCore::Execute(DWORD_PTR /*param*/, HANDLE /*handle*/) noexcept {
  for (;;) {
    const Wait wait = waitForChange();
    if (wait == Wait::kFailed && !stopRequested()) {
      // The key is missing or cannot be watched. On the first failure after
      // a watch, read what the key holds now (a key that went before it
      // could be armed on switches processing off); then try again after a
      // short pause (ended at once by shutdown) instead of spinning; the
      // worker calls Execute again since wakeEvent stays signalled.
      if (!failedLast_) store_.readProcessingValues();
      failedLast_ = true;
      WaitForSingleObject(notifyEvent_, kWatcherRetryDelayMs);
    } else if (wait == Wait::kChange) {
      failedLast_ = false;
    }
    if (wait != Wait::kChange || stopRequested()) break;
    store_.readProcessingValues();
    passes_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (stopRequested()) return finishAfterStop();
  return S_OK;
}

HRESULT WatcherCore::finishAfterStop() noexcept {
  std::shared_ptr<WatcherCore> last;
  if ((handoff_.fetch_or(kWorkerDone) & kOwnerGaveUp) != 0) last = std::move(workerRef_);
  // `last` may be the final reference: nothing of *this is touched after it
  // goes out of scope.
  return S_OK;
}

}  // namespace detail

SettingsWatcher::SettingsWatcher() noexcept = default;

SettingsWatcher::~SettingsWatcher() { shutdown(); }

HRESULT SettingsWatcher::start(const SettingsStore& store) noexcept {
  if (core_ != nullptr) return E_UNEXPECTED;
  std::shared_ptr<detail::WatcherCore> core;
  try {
    core = std::make_shared<detail::WatcherCore>(store);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = core->start(core);
  if (FAILED(hr)) return hr;
  core_ = std::move(core);
  return S_OK;
}

HRESULT SettingsWatcher::shutdown() noexcept {
  if (core_ == nullptr) return S_OK;
  const HRESULT hr = core_->shutdown();
  // Closes notifyEvent unless the worker still holds the core.
  core_.reset();
  return hr;
}

HRESULT SettingsWatcher::Execute(DWORD_PTR param, HANDLE handle) noexcept {
  return core_ != nullptr ? core_->Execute(param, handle) : S_OK;
}

HRESULT SettingsWatcher::CloseHandle(HANDLE handle) noexcept {
  if (core_ != nullptr) return core_->CloseHandle(handle);
  return ::CloseHandle(handle) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

uint64_t SettingsWatcher::passCount() const noexcept { return core_ ? core_->passCount() : 0; }
uint64_t SettingsWatcher::armCount() const noexcept { return core_ ? core_->armCount() : 0; }

}  // namespace velcvx
