// The page's live mode: while it is on, each tuning the page shows is
// written where the effect runs, so that the user hears it before applying
// it: the store's ClarivoxData (which the running module follows), and the
// controls of a running Clarivox PipeWire sink where there is one. Cancel
// puts back what was there when live mode began (the stored blob byte for
// byte, or its absence; the sink's controls as they were); Apply keeps the
// tuning (stored, and kept in the sink's configuration).
//
// One page at a time holds live mode: the page names itself ("owner", a
// random word of each tab); another page is refused, or takes over when it
// asks to, and the first is then told so. A write by anyone else to the
// stored tuning during live mode is not overwritten: live mode stops with a
// message, and Cancel leaves that write in place. Ending the session
// (shutdown, or the page leaving) cancels it.
//
// Calls (each a POST with a JSON body, answered with the page's state, or
// an error):
//   /api/live/begin   {"owner": "...", "takeOver": false}
//   /api/live/update  {"owner": "...", "tuning": {...}}
//   /api/live/cancel  {"owner": "..."}
//   /api/live/apply   {"owner": "...", "tuning": {...}, "basedOn": "..."}
// "basedOn" is the version of the stored tuning the page read before live
// mode: a store that held another when live mode began, or that another
// wrote during it, answers 409, as a plain Apply does; without it the write
// is unconditional.
//
// Outside live mode, a write of the page to the store (Apply, Reset,
// Import, a switch) reaches a running sink too (afterStoreWrite).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tuning/tuning.h"
#include "ui/ui_service.h"

namespace velcvx::tools::ui {

// One live session's hold on a running sink.
class SinkSession {
 public:
  virtual ~SinkSession() = default;
  // Sets the sink's controls to `tuning`'s, live.
  virtual bool move(const tuning::Tuning& tuning, std::string& problem) = 0;
  // Puts back the controls it had when the session opened it.
  virtual bool restore(std::string& problem) = 0;
  // Sets `tuning`'s controls and keeps them in the sink's configuration.
  virtual bool keep(const tuning::Tuning& tuning, std::string& problem) = 0;
};

// Where the effect also runs beside the store: a Clarivox PipeWire sink on
// Linux. Either part may be empty (no such thing on this platform).
struct DeviceSink {
  // Opens the running sink with its controls as they are now; nothing when
  // none runs (`why` then says so, or is empty when none is set up).
  std::function<std::unique_ptr<SinkSession>(std::string& why)> open;
  // Brings the running sink to what the store holds, and keeps it; the line
  // to show, "" when there is no sink.
  std::function<std::string()> followStore;
};

// The running Clarivox sink of this user where the platform has one
// (ui/live_sink_pipewire.cpp), else nothing.
DeviceSink systemDeviceSink();

class LiveSession {
 public:
  explicit LiveSession(Service& service, DeviceSink sink = {});
  // Cancels a session still on.
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  Reply begin(const std::string& body);
  Reply update(const std::string& body);
  Reply cancel(const std::string& body);
  Reply apply(const std::string& body);
  // Cancels the session on, whoever holds it (the server stopping).
  void end();

  // A write of the page to the store answered `reply`: outside live mode,
  // a running sink follows the store. The reply, with "sink" set to what
  // happened there.
  Reply afterStoreWrite(Reply reply);

  // {"on": bool, "sink": "..."}: what every state carries as "live".
  Json status();

 private:
  struct Active;  // the session on: its owner, what it found and wrote

  // The refusal for a call of `owner` when it does not hold live mode.
  std::optional<Reply> notHolder(const std::string& owner);
  // Puts the stored tuning and the sink back; the message of what could not
  // be (under mutex_).
  std::string restore();
  void publishStatus();

  Service& service_;
  DeviceSink sink_;
  std::mutex mutex_;  // one live call at a time; taken before the store's lock
  std::unique_ptr<Active> active_;
  std::string takenFrom_;  // the owner whose session another page took over
  std::mutex statusMutex_;  // only around status_, never with the store's lock waited for
  Json status_;
};

}  // namespace velcvx::tools::ui
