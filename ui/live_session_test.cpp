// The page's live mode over a real socket: cvx's server on an ephemeral
// port of 127.0.0.1, a private store, and a stand-in for the running sink
// that notes what it is asked to do.
#include "ui/live_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/settings_store.h"
#include "toolkit/cli_support.h"
#include "tuning/blob_model.h"
#include "tuning/tuning.h"
#include "ui/testing/loopback_client.h"
#include "ui/testing/server_on_thread.h"
#include "ui/ui_server.h"
#include "ui/ui_service.h"

namespace velcvx::tools::ui {
namespace {

namespace bm = velcvx::tuning;
using loopback::Headers;
using loopback::LoopbackClient;

// Given to the server in SetUp and sent as a header with each request of the fixture's helpers.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// What the stand-in sink was asked, in order: "open", "move 6" (section
// 0's full boost), "restore", "keep 6", "follow".
struct SinkLog {
  // The server handles calls on its own thread while the test reads the log from another.
  std::mutex mutex;
  std::vector<std::string> calls;
  void note(const std::string& call) {
    const std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> take() {
    const std::lock_guard lock(mutex);
    // Hands the list over and leaves an empty one, so each round of a loop sees only its own
    // calls.
    return std::exchange(calls, {});
  }
};

std::string boostOf(const bm::Tuning& t) {
  char text[32];
  // %g drops trailing zeros, so 3.0 is noted as "3" and 6.5 as "6.5"; the expected lists below are
  // written that way.
  std::snprintf(text, sizeof text, "%g", t.sections[0].fullGainDb);
  return text;
}

// Always reports success, so these tests cover the order of the sink calls and not the handling of
// a sink that fails. The shared log outlives the session, which lets a test read it after the
// session is destroyed.
class LoggedSession final : public SinkSession {
 public:
  explicit LoggedSession(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  bool move(const bm::Tuning& t, std::string&) override {
    log_->note("move " + boostOf(t));
    return true;
  }
  bool restore(std::string&) override {
    log_->note("restore");
    return true;
  }
  bool keep(const bm::Tuning& t, std::string&) override {
    log_->note("keep " + boostOf(t));
    return true;
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

DeviceSink loggedSink(const std::shared_ptr<SinkLog>& log) {
  DeviceSink d;
  // The path string is left alone and a session is always returned, so live mode in these tests
  // has a sink to drive.
  d.open = [log](std::string&) -> std::unique_ptr<SinkSession> {
    log->note("open");
    return std::make_unique<LoggedSession>(log);
  };
  d.followStore = [log] {
    log->note("follow");
    return std::string("the stand-in sink follows");
  };
  return d;
}

// The page's tuning JSON: the built-in sections and header, section 0's
// full boost `boostDb`.
Json tuningJson(double boostDb) {
  // All but section 0's boost has to agree with builtinTuning(), because the tests compare the
  // stored bytes with blobOf, which changes only that one number.
  return {{"rate", 44100},
          {"sections", {{{"hz", 544}, {"boostDb", boostDb}, {"q", 1}}, {{"hz", 2525}, {"boostDb", 19}, {"q", 1}}}},
          {"defaultGains", true},
          {"inputGainDb", 0},
          {"outputGainDb", 0},
          {"ceilingDb", 14},
          {"slopeSelect", 500}};
}

// The blob of that tuning, made by the tuning library alone.
std::vector<uint8_t> blobOf(double boostDb) {
  // Bypasses the page's JSON, so a match with the store shows that parsing, judging and encoding
  // on the server gave the same tuning as the library.
  bm::Tuning t = bm::builtinTuning();
  t.sections[0].fullGainDb = boostDb;
  return bm::encode(bm::designBlob(t));
}

// The counterpart in live_session.cpp sits in an unnamed namespace and cannot be reached from
// here.
bool same(const cli::StoredValue& a, const cli::StoredValue& b) {
  return a.status == b.status && a.type == b.type && a.data == b.data;
}

// Reads the store directly and not through the server, so the checks do not depend on what a reply
// claims.
cli::StoredValue stored() { return cli::readSetting(kValueClarivoxData); }

class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X's in place.
    char dir[] = "/tmp/cvx-live-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    store_ = dir;
    std::string problem;
    ASSERT_TRUE(cli::useExistingStore(store_, problem)) << problem;
    // The session is built before the server, which receives a plain pointer to it.
    live_ = std::make_unique<LiveSession>(service_, loggedSink(log_));
    server_ = std::make_unique<testing::ServerOnThread>(service_, kToken, GateLimits{}, live_.get());
    ASSERT_GT(server_->port(), 0) << server_->problem();
    client_ = std::make_unique<LoopbackClient>(server_->port());
  }

  // Reverse order of SetUp. The server goes before the session it points to, and the directory
  // goes last, because destroying a session that is still on writes the old value back to the
  // store.
  void TearDown() override {
    client_.reset();
    server_.reset();
    live_.reset();
    std::filesystem::remove_all(store_);
  }

  struct Answer {
    int status = 0;
    Json json;
  };
  Answer post(const std::string& path, const Json& body) {
    const loopback::HttpReply r = client_->post(path, body.dump(), "application/json", {{kTokenHeader, kToken}});
    EXPECT_TRUE(r.answered) << "no reply: " << r.error;
    // A body that is not JSON gives a discarded value here instead of an exception; error() then
    // returns an empty string for it.
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  // The version as a page would read it before live mode, for use as "basedOn"; empty when the
  // reply is not an object.
  std::string version() {
    const loopback::HttpReply r = client_->get("/api/state", {{kTokenHeader, kToken}});
    const Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("version", "") : "";
  }
  static std::string error(const Answer& a) { return a.json.is_object() ? a.json.value("error", "") : ""; }

  std::string store_;
  std::shared_ptr<SinkLog> log_ = std::make_shared<SinkLog>();
  Service service_;
  std::unique_ptr<LiveSession> live_;
  std::unique_ptr<testing::ServerOnThread> server_;
  std::unique_ptr<LoopbackClient> client_;
};

TEST_F(LiveSessionTest, UpdatesReachTheStoreAndSinkAndCancelPutsTheStoredValueBackByteForByte) {
  // Hand-made blobs no design gives (a table value nudged), a value of
  // another type, and none at all: Cancel must put each back as it was.
  std::vector<uint8_t> nudged = bm::encode(bm::builtinBlob());
  // Flipping one bit makes a value that could not be regenerated from a tuning, so only a byte
  // copy can bring it back.
  nudged[100] ^= 0x01;
  struct Case {
    const char* what;
    bool present;
    DWORD type;
    std::vector<uint8_t> data;
  };
  // The absent case must come first: the store starts empty, and each later case leaves its own
  // value behind.
  const Case cases[] = {
      {"no ClarivoxData", false, 0, {}},
      {"a hand-made blob", true, REG_BINARY, nudged},
      {"a value of another type", true, REG_SZ, {'x', 0, 0, 0}},
      {"the built-in blob", true, REG_BINARY, bm::encode(bm::builtinBlob())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.present) {
      ASSERT_EQ(cli::writeSetting(kValueClarivoxData, c.type, c.data), ERROR_SUCCESS);
    }
    const cli::StoredValue before = stored();
    ASSERT_EQ(before.present(), c.present);

    ASSERT_EQ(post("/api/live/begin", {{"owner", "tab-a"}}).status, 200);
    // Two updates take both paths of the ownership check: the first compares the store with the
    // snapshot, the second with the blob the first one wrote.
    for (const double boost : {3.0, 6.5}) {
      const Answer a = post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(boost)}});
      ASSERT_EQ(a.status, 200) << a.json.dump();
      const cli::StoredValue now = stored();
      // Holds for the REG_SZ case too: live mode replaces the type as well as the bytes, so Cancel
      // has to bring back both.
      EXPECT_EQ(now.type, static_cast<DWORD>(REG_BINARY));
      EXPECT_EQ(now.data, blobOf(boost));
    }
    // A tuning the checks refuse is not written, and live mode stays on.
    EXPECT_EQ(post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(400)}}).status, 422);
    EXPECT_EQ(stored().data, blobOf(6.5));

    const Answer cancelled = post("/api/live/cancel", {{"owner", "tab-a"}});
    ASSERT_EQ(cancelled.status, 200) << cancelled.json.dump();
    EXPECT_FALSE(cancelled.json["live"]["on"].get<bool>());
    EXPECT_TRUE(same(stored(), before)) << "the stored value is not back as it was";
    // Nothing stands between "move 6.5" and "restore", so the refused tuning did not reach the
    // sink either.
    EXPECT_EQ(log_->take(), (std::vector<std::string>{"open", "move 3", "move 6.5", "restore"}));
  }
}

TEST_F(LiveSessionTest, ApplyKeepsTheTuningInTheStoreAndTheSink) {
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, bm::encode(bm::builtinBlob())), ERROR_SUCCESS);
  // Read before begin, so it names the same value that the session's snapshot will hold.
  const std::string read = version();
  ASSERT_EQ(post("/api/live/begin", {{"owner", "tab-a"}}).status, 200);
  ASSERT_EQ(post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(4)}}).status, 200);
  const Answer applied =
      post("/api/live/apply", {{"owner", "tab-a"}, {"tuning", tuningJson(5)}, {"basedOn", read}});
  ASSERT_EQ(applied.status, 200) << applied.json.dump();
  EXPECT_EQ(stored().data, blobOf(5));
  EXPECT_FALSE(applied.json["live"]["on"].get<bool>());
  EXPECT_NE(applied.json["version"], read);
  // No "restore" before "keep 5": the sink goes straight from the preview to the kept tuning.
  EXPECT_EQ(log_->take(), (std::vector<std::string>{"open", "move 4", "keep 5"}));
  // Live mode is over: a Cancel now has nothing to put back.
  const Answer late = post("/api/live/cancel", {{"owner", "tab-a"}});
  // Refused because the session is gone; the next check shows that the old snapshot is not written
  // over the applied tuning.
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(stored().data, blobOf(5));
}

TEST_F(LiveSessionTest, ApplyOnAStaleVersionIsRefusedAndAnotherWriterIsNeverOverwritten) {
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, bm::encode(bm::builtinBlob())), ERROR_SUCCESS);
  const std::string read = version();
  // Another page writes after this one read the store.
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, blobOf(2)), ERROR_SUCCESS);
  // The snapshot is now boost 2, while `read` still names the built-in blob; that mismatch is what
  // the apply below must notice.
  ASSERT_EQ(post("/api/live/begin", {{"owner", "tab-a"}}).status, 200);
  ASSERT_EQ(post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(7)}}).status, 200);
  const Answer stale =
      post("/api/live/apply", {{"owner", "tab-a"}, {"tuning", tuningJson(7)}, {"basedOn", read}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(error(stale).find("changed since this page read it"), std::string::npos) << error(stale);
  // The refusal carries the current state, so the page can show what is stored without another
  // request.
  EXPECT_TRUE(stale.json.contains("state"));
  // Still live: Cancel puts back what the other page wrote.
  ASSERT_EQ(post("/api/live/cancel", {{"owner", "tab-a"}}).status, 200);
  // Boost 2 and not the built-in blob: the snapshot dates from begin, not from when the page read
  // the store.
  EXPECT_EQ(stored().data, blobOf(2));
  // Overwrite: without basedOn the page's tuning is written all the same.
  ASSERT_EQ(post("/api/live/begin", {{"owner", "tab-a"}}).status, 200);
  ASSERT_EQ(post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(7)}}).status, 200);
  EXPECT_EQ(post("/api/live/apply", {{"owner", "tab-a"}, {"tuning", tuningJson(7)}, {"basedOn", read}}).status, 409);
  // The refusal above left the session on, so the same session can apply again. 7.5 instead of 7
  // proves that this call wrote the store.
  EXPECT_EQ(post("/api/live/apply", {{"owner", "tab-a"}, {"tuning", tuningJson(7.5)}}).status, 200);
  EXPECT_EQ(stored().data, blobOf(7.5));

  // A write by cvx during live mode ends it and is left in place.
  ASSERT_EQ(post("/api/live/begin", {{"owner", "tab-a"}}).status, 200);
  ASSERT_EQ(post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(8)}}).status, 200);
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, blobOf(9)), ERROR_SUCCESS);
  // The store holds boost 9 while the session last wrote 8, so the update is refused and 10 is not
  // written.
  const Answer refused = post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(10)}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(error(refused).find("changed during live mode"), std::string::npos) << error(refused);
  EXPECT_EQ(stored().data, blobOf(9));
  // The refused update already ended the session, so this cancel has no holder to act for and must
  // not touch the store.
  EXPECT_EQ(post("/api/live/cancel", {{"owner", "tab-a"}}).status, 409) << "live mode should be off";
  EXPECT_EQ(stored().data, blobOf(9));
  const std::vector<std::string> calls = log_->take();
  ASSERT_FALSE(calls.empty());
  // Only the last entry is checked, as the log also holds the calls of the two earlier sessions.
  EXPECT_EQ(calls.back(), "restore") << "the sink's controls were not put back";
}

TEST_F(LiveSessionTest, ASecondPageIsRefusedUntilItTakesOverAndTheFirstIsTold) {
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, bm::encode(bm::builtinBlob())), ERROR_SUCCESS);
  // Taken before either page begins; this is the value expected back at the end, after both have
  // written.
  const cli::StoredValue before = stored();
  ASSERT_EQ(post("/api/live/begin", {{"owner", "tab-a"}}).status, 200);
  ASSERT_EQ(post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(3)}}).status, 200);

  const Answer refused = post("/api/live/begin", {{"owner", "tab-b"}});
  EXPECT_EQ(refused.status, 409);
  // This flag lets the page tell a held session from other 409 replies without reading the
  // message.
  EXPECT_TRUE(refused.json.value("heldByAnother", false));
  EXPECT_NE(error(refused).find("another page has live mode on"), std::string::npos) << error(refused);
  EXPECT_EQ(post("/api/live/update", {{"owner", "tab-b"}, {"tuning", tuningJson(4)}}).status, 409);
  // Still tab-a's boost 3: neither the refused begin nor the refused update of tab-b changed
  // anything.
  EXPECT_EQ(stored().data, blobOf(3));

  ASSERT_EQ(post("/api/live/begin", {{"owner", "tab-b"}, {"takeOver", true}}).status, 200);
  const Answer told = post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(5)}});
  // The tuning itself is valid, so the refusal comes from ownership alone.
  EXPECT_EQ(told.status, 409);
  EXPECT_NE(error(told).find("another page took live mode over"), std::string::npos) << error(told);
  // tab-b goes on from tab-a's last blob. The takeover keeps the record of what was written, so
  // boost 3 in the store does not count as a foreign write.
  ASSERT_EQ(post("/api/live/update", {{"owner", "tab-b"}, {"tuning", tuningJson(6)}}).status, 200);
  EXPECT_EQ(stored().data, blobOf(6));
  // The store from before the first page's session comes back.
  ASSERT_EQ(post("/api/live/cancel", {{"owner", "tab-b"}}).status, 200);
  // Neither 3 nor 6 remains: tab-b's Cancel undoes the previews of both pages.
  EXPECT_TRUE(same(stored(), before));
}

TEST_F(LiveSessionTest, StoppingTheServerPutsTheStoredTuningBack) {
  const std::vector<uint8_t> original = bm::encode(bm::builtinBlob());
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, original), ERROR_SUCCESS);
  ASSERT_EQ(post("/api/live/begin", {{"owner", "tab-a"}}).status, 200);
  ASSERT_EQ(post("/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(3)}}).status, 200);
  // No cancel is sent; ending the server and the session has to do the undoing. TearDown resets
  // the same pointers again, which does nothing on empty ones.
  client_.reset();
  server_.reset();
  live_.reset();
  EXPECT_EQ(stored().data, original);
  // Exactly one "restore", even if the session is ended more than once on the way down.
  EXPECT_EQ(log_->take(), (std::vector<std::string>{"open", "move 3", "restore"}));
}

TEST_F(LiveSessionTest, ThePagesPlainWritesReachTheSinkAndBadCallsAreRefused) {
  const Answer applied = post("/api/apply", {{"tuning", tuningJson(4)}});
  ASSERT_EQ(applied.status, 200);
  EXPECT_EQ(applied.json.value("sink", ""), "the stand-in sink follows");
  EXPECT_EQ(post("/api/reset", Json::object()).json.value("sink", ""), "the stand-in sink follows");
  // Just "follow" for each write: with no live session the sink is not opened, only brought to the
  // store.
  EXPECT_EQ(log_->take(), (std::vector<std::string>{"follow", "follow"}));

  struct Case {
    const char* path;
    Json body;
    int status;
  };
  // The 400 rows break the form of the body: no owner, a space in it, 65 characters where 64 is
  // the limit, and a takeOver that is text. The 409 rows are well formed but come with no session
  // on.
  const Case cases[] = {
      {"/api/live/begin", Json::object(), 400},
      {"/api/live/begin", {{"owner", "a b"}}, 400},
      {"/api/live/begin", {{"owner", std::string(65, 'a')}}, 400},
      {"/api/live/begin", {{"owner", "tab-a"}, {"takeOver", "yes"}}, 400},
      {"/api/live/update", {{"owner", "tab-a"}, {"tuning", tuningJson(3)}}, 409},
      {"/api/live/cancel", {{"owner", "tab-a"}}, 409},
      {"/api/live/apply", {{"owner", "tab-a"}, {"tuning", tuningJson(3)}}, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
    const Answer a = post(c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    // Each refusal must give the page a message to show, not just a status.
    EXPECT_FALSE(error(a).empty());
  }
  // The reset above left the built-in blob, so any other bytes would come from one of the refused
  // calls.
  EXPECT_EQ(stored().data, bm::encode(bm::builtinBlob())) << "a refused call wrote the store";
}

}  // namespace
}  // namespace velcvx::tools::ui
