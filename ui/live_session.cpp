/*
 * Lets one page at a time hear tunings before applying them, by writing each to the stored
 * ClarivoxData value and passing it to a running sink, then undoing or keeping the result. Each
 * call checks its body first, takes mutex_, checks the owner, and only then enters the store
 * through withStore; that lock order must not be reversed. begin takes a snapshot of the store,
 * update records the blob it last wrote, and later steps compare the store with these two to tell
 * the session's own write from another's. The status has its own lock, so a state can be built
 * while mutex_ is held.
 */
#include "ui/live_session.h"

#include <utility>

#include "platform/win32_api.h"
#include "settings/settings_key.h"
#include "settings/settings_store.h"
#include "toolkit/cli_options.h"
#include "toolkit/cli_support.h"

namespace velcvx::tools::ui {

namespace {

namespace bm = velcvx::tuning;

Reply jsonAnswer(const Json& j, int status = 200) {
  // Bytes that are not valid UTF-8 are replaced here; with the default handler dump would throw on
  // them.
  return Reply{status, j.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json", ""};
}

// The body as a JSON object, and its "owner": a word of 1 to 64 letters,
// digits or '-'.
std::optional<Reply> readCall(const std::string& body, Json& j, std::string& owner) {
  // With exceptions off, a syntax error gives a discarded value, which the next line refuses like
  // any JSON that is not an object.
  j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errorReply(400, "the request is not a JSON object");
  const auto it = j.find("owner");
  if (it == j.end() || !it->is_string()) return errorReply(400, "owner must name the page (a word of its own)");
  owner = it->get<std::string>();
  if (owner.empty() || owner.size() > 64) return errorReply(400, "owner must be 1 to 64 characters");
  for (const char c : owner) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return errorReply(400, "owner must be letters, digits and '-'");
  }
  return std::nullopt;
}

// Type and status count as well as the bytes: the same blob stored again under another registry
// type is a different value.
bool sameStored(const cli::StoredValue& a, const cli::StoredValue& b) {
  return a.status == b.status && a.type == b.type && a.data == b.data;
}

// ClarivoxData back to `value` exactly: its bytes and type, or its absence.
LSTATUS putBack(const cli::StoredValue& value) {
  // An absent original has nothing to write, so undoing then means deleting. A value already gone
  // counts as success, and a failed delete is reported ahead of a failed close.
  if (value.present()) return cli::writeSetting(kValueClarivoxData, value.type, value.data);
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, KEY_WRITE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // no key: no value either
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegDeleteValueW(key, kValueClarivoxData);
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  const LSTATUS closed = RegCloseKey(key);
  return rc != ERROR_SUCCESS ? rc : closed;
}

// The value readSetting is expected to give after live mode wrote `bytes`. The status keeps its
// default, and sameStored compares that too.
cli::StoredValue binary(const std::vector<uint8_t>& bytes) {
  cli::StoredValue v;
  v.type = REG_BINARY;
  v.data = bytes;
  return v;
}

}  // namespace

struct LiveSession::Active {
  std::string owner;
  cli::StoredValue stored;        // ClarivoxData when live mode began
  std::string storedVersion;      // its version
  std::vector<uint8_t> written;   // the last blob live mode wrote; empty: none yet
  std::unique_ptr<SinkSession> sink;
  std::string sinkNote;           // why there is no sink, if there is none
};

// The status is published before the service gets the callback, so the first one asked for already
// says that live mode is off.
LiveSession::LiveSession(Service& service, DeviceSink sink) : service_(service), sink_(std::move(sink)) {
  publishStatus();
  service_.setLiveStatus([this] { return status(); });
}

// The session is undone first; then the callback is cleared, because it holds `this`. The service
// must still exist at this point.
LiveSession::~LiveSession() {
  end();
  service_.setLiveStatus({});
}

// Must not take mutex_: begin, cancel and apply build the page's state while they hold it, and
// that state carries this status.
Json LiveSession::status() {
  const std::lock_guard lock(statusMutex_);
  return status_;
}

// Reads active_, so callers after construction hold mutex_. The JSON is built before statusMutex_
// is taken, which keeps that lock short.
void LiveSession::publishStatus() {
  Json j = {{"on", active_ != nullptr}};
  if (active_) {
    j["sink"] = active_->sink ? "the running Clarivox sink follows too" : active_->sinkNote;
  }
  const std::lock_guard lock(statusMutex_);
  status_ = std::move(j);
}

// Call with mutex_ held. No reply means that active_ exists and belongs to `owner`, so the caller
// may dereference it. takenFrom_ only picks the wording: after tab-b displaces tab-a, tab-a hears
// of the takeover, while tab-c is told that live mode is off for it.
std::optional<Reply> LiveSession::notHolder(const std::string& owner) {
  if (active_ && active_->owner == owner) return std::nullopt;
  if (owner == takenFrom_) {
    return errorReply(409, "another page took live mode over: what you change here is no longer heard; "
                           "turn live mode on again to take it back");
  }
  return errorReply(409, "live mode is off for this page: turn it on first");
}

// Writes nothing to the store. A begin repeated by the holder falls through both branches and just
// returns the state, so the snapshot is not replaced by the session's own preview.
Reply LiveSession::begin(const std::string& body) {
  Json j;
  std::string owner;
  if (std::optional<Reply> bad = readCall(body, j, owner)) return *bad;
  const auto takeOver = j.find("takeOver");
  if (takeOver != j.end() && !takeOver->is_boolean()) return errorReply(400, "takeOver must be true or false");
  const std::lock_guard lock(mutex_);
  if (active_ && active_->owner != owner) {
    if (takeOver == j.end() || !takeOver->get<bool>()) {
      return jsonAnswer({{"error", "another page has live mode on: take it over to hear your tuning here "
                                   "(that page then stops being heard)"},
                         {"heldByAnother", true}},
                        409);
    }
    // The stored tuning and the sink's controls from before the first
    // page's session are what Cancel puts back, whoever holds it.
    takenFrom_ = active_->owner;
    active_->owner = owner;
  } else if (!active_) {
    auto a = std::make_unique<Active>();
    a->owner = owner;
    service_.withStore([&a] {
      a->stored = cli::readSetting(kValueClarivoxData);
      a->storedVersion = tuningVersion(a->stored);
    });
    // With no sink the session still runs on the store alone, and sinkNote holds what open had to
    // say about it.
    if (sink_.open) a->sink = sink_.open(a->sinkNote);
    // A displaced page that opens a new session is no longer displaced; keeping its name would
    // give it the takeover message after this session ends.
    if (takenFrom_ == owner) takenFrom_.clear();
    active_ = std::move(a);
  }
  // Published before stateJson, so that the state in the reply already shows the new live status.
  publishStatus();
  Json state;
  service_.withStore([this, &state] { state = service_.stateJson(); });
  return jsonAnswer(state);
}

Reply LiveSession::update(const std::string& body) {
  Json j;
  std::string owner;
  if (std::optional<Reply> bad = readCall(body, j, owner)) return *bad;
  bm::Tuning tuning;
  std::vector<uint8_t> bytes;
  // Judged before any lock is taken, so a refused tuning touches neither the store nor the
  // session. A missing "tuning" arrives as null.
  if (std::optional<Reply> refused = judgeTuning(j.value("tuning", Json()), tuning, bytes)) return *refused;
  const std::lock_guard lock(mutex_);
  if (std::optional<Reply> refused = notHolder(owner)) return *refused;
  Active& a = *active_;
  std::optional<Reply> answer;
  service_.withStore([&] {
    const cli::StoredValue now = cli::readSetting(kValueClarivoxData);
    // Before the first write the store must match the snapshot, afterwards the last written blob.
    // After updates A and B, finding anything but B means that someone else wrote.
    const bool ours = a.written.empty() ? sameStored(now, a.stored) : sameStored(now, binary(a.written));
    if (!ours) {
      answer = errorReply(409, "the stored tuning changed during live mode (another page or cvx wrote it); "
                               "live mode is off, and that tuning is left as it was written");
      return;
    }
    if (LSTATUS rc = cli::writeSetting(kValueClarivoxData, REG_BINARY, bytes); rc != ERROR_SUCCESS) {
      answer = errorReply(500, "cannot write ClarivoxData: " + cli::describeStatus(rc));
      return;
    }
    // Set only once the write succeeded, inside the same store call. After a failed write the old
    // value still describes the store and the session stays on.
    a.written = bytes;
  });
  if (answer) {
    if (answer->status == 409) {
      // Only the sink goes back: the store holds another's write.
      std::string problem;
      if (a.sink) a.sink->restore(problem);
      // This frees what `a` refers to, so nothing below may use it on this path.
      active_.reset();
      publishStatus();
    }
    return *answer;
  }
  std::string sinkLine = a.sink ? "the running Clarivox sink follows" : a.sinkNote;
  if (a.sink) {
    // The store already holds the tuning, so a sink that does not follow changes only the line
    // shown, not the 200.
    if (std::string problem; !a.sink->move(tuning, problem)) sinkLine = "the Clarivox sink did not follow: " + problem;
  }
  return jsonAnswer({{"live", true}, {"sink", sinkLine}});
}

// Call with mutex_ held and a session on; the caller resets active_ afterwards. The sink is put
// back even when the store could not be, and both problems are joined with "; ". An empty result
// means there is nothing to report.
std::string LiveSession::restore() {
  Active& a = *active_;
  std::string message;
  service_.withStore([&] {
    const cli::StoredValue now = cli::readSetting(kValueClarivoxData);
    if (a.written.empty() || !sameStored(now, binary(a.written))) {
      // A store equal to the snapshot needs no undoing and gives no message, for instance when no
      // update was sent.
      if (!sameStored(now, a.stored)) message = "the stored tuning was written by another page or cvx meanwhile: it is kept";
      return;
    }
    if (LSTATUS rc = putBack(a.stored); rc != ERROR_SUCCESS) {
      message = "cannot put ClarivoxData back: " + cli::describeStatus(rc);
    }
  });
  if (a.sink) {
    if (std::string problem; !a.sink->restore(problem)) {
      message += (message.empty() ? "" : "; ") + std::string("the Clarivox sink's controls are not back: ") + problem;
    }
  }
  return message;
}

Reply LiveSession::cancel(const std::string& body) {
  Json j;
  std::string owner;
  if (std::optional<Reply> bad = readCall(body, j, owner)) return *bad;
  const std::lock_guard lock(mutex_);
  if (std::optional<Reply> refused = notHolder(owner)) return *refused;
  const std::string message = restore();
  active_.reset();
  publishStatus();
  Json state;
  service_.withStore([this, &state] { state = service_.stateJson(); });
  // Live mode ends even if something could not be put back; the page learns of it through this
  // field of a 200 reply.
  if (!message.empty()) state["warning"] = message;
  return jsonAnswer(state);
}

Reply LiveSession::apply(const std::string& body) {
  Json j;
  std::string owner;
  if (std::optional<Reply> bad = readCall(body, j, owner)) return *bad;
  bm::Tuning tuning;
  std::vector<uint8_t> bytes;
  if (std::optional<Reply> refused = judgeTuning(j.value("tuning", Json()), tuning, bytes)) return *refused;
  const auto basedOn = j.find("basedOn");
  if (basedOn != j.end() && !basedOn->is_string()) {
    return errorReply(400, "basedOn must be the version of the tuning the page read");
  }
  const std::lock_guard lock(mutex_);
  if (std::optional<Reply> refused = notHolder(owner)) return *refused;
  Active& a = *active_;
  std::optional<Reply> answer;
  service_.withStore([&] {
    const cli::StoredValue now = cli::readSetting(kValueClarivoxData);
    // Without "basedOn" the write is unconditional, as a plain Apply's
    // (the page's Overwrite).
    const bool ours = a.written.empty() ? sameStored(now, a.stored) : sameStored(now, binary(a.written));
    // basedOn is compared with the version found at begin, not with the current one, which the
    // previews have changed. If the page read v1 and begin found v1, the apply passes after any
    // number of updates.
    if (basedOn != j.end() && (!ours || basedOn->get<std::string>() != a.storedVersion)) {
      Json stale = {{"error", "the stored tuning changed since this page read it (another page or cvx wrote "
                              "it); nothing was written"}};
      stale["state"] = service_.stateJson();
      answer = jsonAnswer(stale, 409);
      return;
    }
    if (LSTATUS rc = cli::writeSetting(kValueClarivoxData, REG_BINARY, bytes); rc != ERROR_SUCCESS) {
      answer = errorReply(500, "cannot write ClarivoxData: " + cli::describeStatus(rc));
    }
  });
  // Both failures leave the session on, so the page can still cancel or apply again.
  if (answer) return *answer;
  std::string sinkLine = a.sinkNote;
  if (a.sink) {
    std::string problem;
    sinkLine = a.sink->keep(tuning, problem) ? "the running Clarivox sink keeps it"
                                             : "the Clarivox sink did not keep it: " + problem;
  }
  // No restore() here: the tuning just written is now the one to keep.
  active_.reset();
  publishStatus();
  Json state;
  service_.withStore([this, &state] { state = service_.stateJson(); });
  state["sink"] = sinkLine;
  return jsonAnswer(state);
}

void LiveSession::end() {
  const std::lock_guard lock(mutex_);
  // Makes a second call do nothing, as when the destructor follows an explicit end().
  if (!active_) return;
  restore();
  active_.reset();
  publishStatus();
}

Reply LiveSession::afterStoreWrite(Reply reply) {
  if (reply.status != 200 || !sink_.followStore) return reply;
  {
    const std::lock_guard lock(mutex_);
    // In live mode the sink is the session's; it follows at Apply or Cancel.
    if (active_) return reply;
  }
  // Runs after mutex_ is released, so a slow sink does not hold up live calls.
  const std::string line = sink_.followStore();
  if (line.empty()) return reply;
  Json j = Json::parse(reply.body, nullptr, false);
  if (!j.is_object()) return reply;
  j["sink"] = line;
  return jsonAnswer(j, reply.status);
}

}  // namespace velcvx::tools::ui
