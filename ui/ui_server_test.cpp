// The tuning page's API over a real socket: cvx's server on an ephemeral
// port of 127.0.0.1, a private store, and an HTTP client.
#include "ui/ui_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide_string.h"
#include "settings/settings_store.h"
#include "tuning/tuning.h"
#include "toolkit/cli_support.h"
#include "toolkit/reg_file.h"
#include "ui/testing/loopback_client.h"
#include "ui/testing/server_on_thread.h"
#include "ui/ui_service.h"

namespace velcvx::tools::ui {
namespace {

namespace bm = velcvx::tuning;
namespace rf = velcvx::tools::regfile;
using Headers = loopback::Headers;
using loopback::HttpReply;
using loopback::LoopbackClient;
using loopback::RawConnection;

// Drives a running server end to end: a fixture points cvx's store at a fresh temporary directory,
// starts the server and hands the tests a client. Tests send a request, check the status and JSON
// of the answer, then read the store directly through cli::readSetting to see what was written or
// left alone. The store is the state that the service and the test code share, so it is chosen
// before the server starts and deleted after it has gone. A derived fixture repeats that setup
// with tight limits and speaks over raw sockets, for heads that an ordinary client would not send.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The four values the effect reads, as stored.
struct Snapshot {
  // One entry per setting, in the fixed order that snapshot() reads them; the comparison below
  // pairs entries by index, so that order must be the same on both sides.
  std::vector<cli::StoredValue> values;
  bool operator==(const Snapshot& o) const {
    // Checked first because the loop indexes both vectors by this one's length.
    if (values.size() != o.values.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const cli::StoredValue& a = values[i];
      const cli::StoredValue& b = o.values[i];
      // Status takes part as well as type and bytes, so a value that was missing before and is
      // stored now counts as a change even if its data is empty.
      if (a.status != b.status || a.type != b.type || a.data != b.data) return false;
    }
    return true;
  }
};

Snapshot snapshot() {
  Snapshot s;
  // Adding a setting here widens each "the store changed" check in this file, and the export
  // test's count of 4 values would have to follow.
  for (const WCHAR* name : {kValueClarivoxEnabled, kValueAutoVolume, kValueClarivoxData, kValueLog}) {
    s.values.push_back(cli::readSetting(name));
  }
  return s;
}

// The peak gain of the Audio EQ Cookbook's peaking filter, |H| at its centre:
// A^2 with A = 10^(G/40), that is G dB, for the share of the full boost a
// boost step carries (min(1, step / 380)).
double cookbookPeakDb(double fullBoostDb, int step) {
  // The share grows linearly and stops at 1: a 10 dB section at step 100 gives 10 * 100 / 380 =
  // 2.63 dB, and at step 400 the ratio 1.05 is cut to 1, so 10 dB.
  return fullBoostDb * std::fmin(1.0, step / 380.0);
}

// The built-in tuning as the API spells it. Tests copy this and alter single fields, and the
// verdict test compares it whole with what the state reports after a reset, so a change to the
// built-in blob must be repeated here. The first boost, written as the integer 12, is also
// searched for as text in the bad-request test.
Json builtinTuningJson() {
  return {{"rate", 44100},
          {"sections", {{{"hz", 544}, {"boostDb", 12}, {"q", 1}}, {{"hz", 2525}, {"boostDb", 19}, {"q", 1}}}},
          {"defaultGains", true},
          {"inputGainDb", 0},
          {"outputGainDb", 0},
          {"ceilingDb", 14},
          {"slopeSelect", 500}};
}

// Gives each test its own store, server and client. GoogleTest builds a new fixture object per
// test, so nothing stored by one test reaches the next; a test that needs the effect running calls
// resetStore() itself.
class UiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place with
    // the name it made.
    char dir[] = "/tmp/cvx-ui-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    store_ = dir;
    std::string problem;
    // Must come before the server starts: from here on the service's reads and writes and the
    // test's own cli calls go to this directory.
    ASSERT_TRUE(cli::useExistingStore(store_, problem)) << problem;
    // limits() is virtual and is called from SetUp, not from a constructor, so a derived fixture's
    // override is the one that takes effect here.
    server_ = std::make_unique<testing::ServerOnThread>(service_, kToken, limits());
    port_ = server_->port();
    // A port of 0 or less means the server did not come up. The fatal check ends SetUp, and
    // GoogleTest then skips the test body but still runs TearDown.
    ASSERT_GT(port_, 0) << server_->problem();
    client_ = std::make_unique<LoopbackClient>(port_);
  }

  // Value-initialised limits, that is the defaults of GateLimits; UiServerGateTest overrides this
  // with small ones.
  virtual GateLimits limits() const { return {}; }

  void TearDown() override {
    // The order matters: the client goes first, then the server, and the directory last, so that
    // no request is still being served from a store that is being deleted. Both resets do nothing
    // on a null pointer, which covers a SetUp that stopped early.
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(store_);
  }

  // Takes the headers by value and appends the token, so a caller can add a wrong Host or Origin
  // and still have a correct token: what is then refused is the added header alone.
  Headers auth(Headers more = {}) {
    more.emplace_back(kTokenHeader, kToken);
    return more;
  }

  // The reply's status and JSON; fails the test when there is no reply.
  struct Answer {
    // Stays 0 until a reply is copied in, which matches no HTTP status.
    int status = 0;
    // Null when the reply was not JSON, and a discarded value when it claimed to be JSON but did
    // not parse.
    Json json;
    std::string body;
    std::string type;
  };
  static Answer answer(const HttpReply& r) {
    Answer a;
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value. The
    // caller goes on with whatever status the reply holds and reports its own mismatch too.
    EXPECT_TRUE(r.answered) << "no reply: " << r.error;
    a.status = r.status;
    a.body = r.body;
    a.type = r.contentType;
    // The prefix test lets a charset follow the media type. The last argument turns exceptions
    // off, so malformed JSON gives a discarded value and the test reaches its own checks instead
    // of being cut short by a throw.
    if (a.type.rfind("application/json", 0) == 0) a.json = Json::parse(r.body, nullptr, false);
    return a;
  }
  Answer get(const std::string& path, const Headers& h) { return answer(client_->get(path, h)); }
  Answer post(const std::string& path, const std::string& body, const Headers& h,
              const char* type = "application/json") {
    return answer(client_->post(path, body, type, h));
  }
  // Adds the right token by itself. Tests about missing or wrong tokens use post() with their own
  // headers instead.
  Answer postJson(const std::string& path, const Json& j) { return post(path, j.dump(), auth()); }

  // Brings the store to a known state through the API: effect on, auto-volume off, built-in blob.
  // It makes no call for the log switch. A failed ASSERT here returns from this helper only, and
  // the calling test carries on.
  void resetStore() {
    ASSERT_EQ(postJson("/api/switch", {{"name", "enabled"}, {"on", true}}).status, 200);
    ASSERT_EQ(postJson("/api/switch", {{"name", "auto-volume"}, {"on", false}}).status, 200);
    ASSERT_EQ(post("/api/reset", "", auth()).status, 200);
  }

  std::string store_;
  Service service_;
  std::unique_ptr<testing::ServerOnThread> server_;
  int port_ = 0;
  std::unique_ptr<LoopbackClient> client_;
};

// These requests carry no token, so the page and its files must be readable without one. The call
// at the end does carry it, so that the answer is about the unknown path and not about the token.
TEST_F(UiServerTest, ServesThePageAndItsFilesWithoutANetwork) {
  struct Case {
    const char* path;
    const char* type;
    const char* holds;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<title>Clarivox tuning</title>"},
      {"/app.js", "text/javascript; charset=utf-8", "X-Cvx-Token"},
      {"/style.css", "text/css; charset=utf-8", ".switch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer a = get(c.path, {});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.type, c.type);
    EXPECT_NE(a.body.find(c.holds), std::string::npos);
    // No address but the SVG namespace's (a name, never loaded).
    std::string body = a.body;
    // Erases each occurrence of the namespace name, 26 characters long, from a copy of the body,
    // so that the searches below for other addresses do not trip over it. The search starts again
    // from the beginning after each erase and ends when none is left.
    for (std::size_t at; (at = body.find("http://www.w3.org/2000/svg")) != std::string::npos;) body.erase(at, 26);
    EXPECT_EQ(body.find("http://"), std::string::npos) << "the page must load nothing from elsewhere";
    EXPECT_EQ(body.find("https://"), std::string::npos) << "the page must load nothing from elsewhere";
    EXPECT_EQ(body.find("//cdn"), std::string::npos) << "the page must load nothing from elsewhere";
  }
  const Answer missing = get("/api/nothing", auth());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json.value("error", ""), "no such page or call");
}

// The page's controls take their ranges from the state: the tuning
// library's table, every field with its range, defaults and reason.
TEST_F(UiServerTest, StateGivesThePageTheTableOfLimits) {
  const Answer a = get("/api/state", auth());
  ASSERT_EQ(a.status, 200);
  // A reference into a.json, valid as long as this answer is neither changed nor destroyed.
  const Json& limits = a.json["limits"];
  ASSERT_TRUE(limits.is_array()) << a.json.dump();
  struct Expected {
    const char* name;
    double min, max;
    bool whole;
  };
  // The rows are compared by index, so the order in which the server lists the fields is part of
  // what is tested, not just the ranges.
  const Expected kFields[] = {
      {"centreHz", 20, 20000, false},   {"fullBoostDb", -24, 24, false}, {"q", 0.1, 10, false},
      {"inputGainDb", -20, 20, false},  {"outputGainDb", -20, 20, false}, {"boostCeilingDb", 0, 20, true},
      {"slopeSelect", 0, 500, true},
  };
  // Fatal, because the loop below indexes the server's array by this table's length.
  ASSERT_EQ(limits.size(), std::size(kFields));
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    SCOPED_TRACE(kFields[i].name);
    EXPECT_EQ(limits[i]["name"], kFields[i].name);
    EXPECT_EQ(limits[i]["min"].get<double>(), kFields[i].min);
    EXPECT_EQ(limits[i]["max"].get<double>(), kFields[i].max);
    EXPECT_EQ(limits[i]["whole"], kFields[i].whole);
    EXPECT_FALSE(limits[i]["reason"].get<std::string>().empty());
  }
  // Two defaults in one entry, one per section: the same 544 and 2525 that builtinTuningJson()
  // uses.
  EXPECT_EQ(limits[0]["defaults"], Json::array({544, 2525}));
}

TEST_F(UiServerTest, StateGivesTheProductsVerdictInItsOwnWords) {
  // Asked before resetStore(): the store is a new directory, so this covers the case where nothing
  // has been written yet.
  Answer a = get("/api/state", auth());
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(a.json["effectRuns"]);
  EXPECT_EQ(a.json["summary"], "audio passes through unchanged: ClarivoxEnabled is missing");
  EXPECT_FALSE(a.json["endpoints"]["supported"]) << "no endpoint panel on this platform";

  resetStore();
  a = get("/api/state", auth());
  EXPECT_TRUE(a.json["effectRuns"]);
  EXPECT_EQ(a.json["summary"], "the effect runs: streams at 44100 and 48000 Hz go through the equaliser");
  EXPECT_EQ(a.json["tuning"], builtinTuningJson()) << a.json["tuning"].dump();
  EXPECT_TRUE(a.json["tuningExact"]);
  EXPECT_FALSE(a.json["blob"]["silent"]);

  // A blob of zeros: the product takes it and mutes the audio; the page
  // says so.
  std::vector<uint8_t> zeros = bm::encode(bm::builtinBlob());
  // The header bytes are left as encoded and only what follows is zeroed. That keeps the blob
  // acceptable to the parser, so the verdict is "runs, but silent" and not a refusal.
  std::fill(zeros.begin() + static_cast<std::ptrdiff_t>(kBlobHeaderBytes), zeros.end(), uint8_t{0});
  // Written past the API, straight into the store. The next state call must therefore read the
  // store afresh to report it.
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, zeros), ERROR_SUCCESS);
  a = get("/api/state", auth());
  EXPECT_TRUE(a.json["effectRuns"]);
  EXPECT_TRUE(a.json["blob"]["silent"]);
  EXPECT_NE(a.json["summary"].get<std::string>().find("this tuning outputs silence"), std::string::npos)
      << a.json["summary"];

  // An 888-byte blob: the product's parser refuses it, and says why.
  const std::vector<uint8_t> shortBlob(888, 0);
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, shortBlob), ERROR_SUCCESS);
  a = get("/api/state", auth());
  EXPECT_FALSE(a.json["effectRuns"]);
  EXPECT_EQ(a.json["summary"],
            "audio passes through unchanged: ClarivoxData is REG_BINARY, 888 bytes (refused: not 16056 bytes)");
  // Null and not the built-in tuning: with a refused blob there is no stored tuning to show.
  EXPECT_TRUE(a.json["tuning"].is_null());
}

TEST_F(UiServerTest, SwitchesWriteTheStoreAtOnce) {
  resetStore();
  struct Case {
    const char* name;
    const WCHAR* value;
    bool on;
  };
  // Auto-volume is listed twice, on and later off, so both directions are tried on one value.
  // After the loop the effect and auto-volume are both off, which is why the two calls below
  // switch them on before the summary is read.
  const Case cases[] = {{"auto-volume", kValueAutoVolume, true}, {"log", kValueLog, true},
                        {"enabled", kValueClarivoxEnabled, false}, {"auto-volume", kValueAutoVolume, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = postJson("/api/switch", {{"name", c.name}, {"on", c.on}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(cli::describeStored(cli::readSetting(c.value)), c.on ? "REG_DWORD 1" : "REG_DWORD 0");
    // The reply to a switch carries the state after the write, keyed by the API's name for the
    // switch and not by the name of the stored value.
    EXPECT_EQ(a.json["switches"][c.name]["on"], c.on);
  }
  ASSERT_EQ(postJson("/api/switch", {{"name", "enabled"}, {"on", true}}).status, 200);
  ASSERT_EQ(postJson("/api/switch", {{"name", "auto-volume"}, {"on", true}}).status, 200);
  EXPECT_EQ(get("/api/state", auth()).json["summary"],
            "the effect runs: streams at 44100 and 48000 Hz go through the equaliser and the "
            "automatic level control");
}

TEST_F(UiServerTest, PreviewDrawsThePeaksTheCookbookFilterHas) {
  Json t = builtinTuningJson();
  t["sections"][1]["boostDb"] = 10.0;
  // Steps 100 and 200 lie on the rising part of the boost share, and 400 lies beyond 380, where it
  // is held at the full boost.
  const Answer a = postJson("/api/preview", {{"tuning", t}, {"steps", {100, 200, 400}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json["silence"].is_null()) << "a tuning that sounds is not said to mute";
  const Json& f = a.json["frequencies"];
  ASSERT_EQ(a.json["curves"].size(), 3u);
  // The full boosts of the request: 12 dB from the built-in first section and the 10 dB set above
  // in place of 19.
  const double boosts[] = {12.0, 10.0};
  for (const Json& c : a.json["curves"]) {
    // The step is read back from the curve itself, so the expected peak does not depend on the
    // order of the curves.
    const int step = c["step"];
    for (int s = 0; s < 2; ++s) {
      const Json& ys = c[s == 0 ? "section0" : "section1"];
      // One level for each drawn frequency; a shorter curve would hide part of the range from the
      // search for its peak.
      ASSERT_EQ(ys.size(), f.size());
      double peak = -1e9;
      for (const Json& y : ys) peak = std::max(peak, y.get<double>());
      // The drawn grid misses the centre by less than half a grid step;
      // the Q28 coefficients are within 2^-28.
      EXPECT_NEAR(peak, cookbookPeakDb(boosts[s], step), 0.02) << "section " << s << " step " << step;
    }
  }
  EXPECT_TRUE(a.json["check"]["ok"]);
  EXPECT_EQ(a.json["parser"], "accepted");
  EXPECT_EQ(a.json["law"]["series"].size(), 3u);
  EXPECT_EQ(a.json["law"]["levelsDbfs"].size(), a.json["law"]["series"][0]["boostDb"].size());
  // The reported peak is at full boost, so it is the 10 dB that was asked for, without the share
  // of a step. It comes with a tighter tolerance than the drawn curve, whose points may miss the
  // centre.
  EXPECT_NEAR(a.json["peaks"][1]["db"].get<double>(), 10.0, 1e-3);
  EXPECT_NEAR(a.json["peaks"][1]["hz"].get<double>(), 2525.0, 1.0);
}

TEST_F(UiServerTest, ApplyWritesTheDesignedBlobAndRevertReadsItBack) {
  resetStore();
  // The first section, the rate, both gains, the ceiling and the slope all leave their built-in
  // values. A field dropped on the way into the blob or back out of it would therefore show as a
  // difference.
  Json t = builtinTuningJson();
  t["sections"][0] = {{"hz", 180.5}, {"boostDb", 9.25}, {"q", 0.707}};
  t["rate"] = 48000;
  // Switched off together with the two gains below, so that the tuning carries gains of its own.
  t["defaultGains"] = false;
  t["inputGainDb"] = -3.5;
  t["outputGainDb"] = 2;
  t["ceilingDb"] = 12;
  t["slopeSelect"] = 300;
  const Answer a = postJson("/api/apply", {{"tuning", t}});
  ASSERT_EQ(a.status, 200) << a.body;

  bm::Tuning expected;
  std::string problem;
  ASSERT_TRUE(tuningFromJson(t, expected, problem)) << problem;
  // The expected bytes come from running the same JSON through tuningFromJson and designBlob here,
  // then are compared with the stored data byte for byte.
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bm::encode(bm::designBlob(expected)));
  // What Revert shows: the tuning the store now holds.
  EXPECT_EQ(a.json["tuning"], t) << a.json["tuning"].dump();
  EXPECT_TRUE(a.json["tuningExact"]);
  EXPECT_TRUE(a.json["effectRuns"]);
}

TEST_F(UiServerTest, TheEndpointPanelIsThereOnlyWhereThePlatformHasOne) {
  const Answer none = get("/api/endpoints", auth());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json.value("error", ""), "this platform has no audio endpoints to bind");
  EXPECT_EQ(post("/api/endpoints/attach", R"({"id":"x"})", auth()).status, 404);

  // A platform's panel, as a Windows build would give it.
  std::vector<std::string> calls;
  EndpointPanel panel;
  panel.list = [] { return Json{{"endpoints", Json::array()}, {"findings", {"all well"}}}; };
  panel.attach = [&calls](const Json& r) {
    calls.push_back("attach " + r.value("id", ""));
    return Reply{200, "{}", "application/json", ""};
  };
  panel.detach = [&calls](const Json& r) {
    calls.push_back("detach " + r.value("id", ""));
    return Reply{200, "{}", "application/json", ""};
  };
  // Called directly, without a server or a token. It still works on the fixture's store, which
  // state() reads.
  Service withPanel(panel);
  EXPECT_TRUE(Json::parse(withPanel.state().body)["endpoints"]["supported"]);
  EXPECT_EQ(Json::parse(withPanel.endpoints().body)["findings"][0], "all well");
  EXPECT_EQ(withPanel.attach(R"({"id":"{0.0.0.00000000}.{a}"})").status, 200);
  EXPECT_EQ(withPanel.detach(R"({"id":"b"})").status, 200);
  // Answered with 400 before the panel is asked: the list of calls checked next has two entries,
  // none for this one.
  EXPECT_EQ(withPanel.attach("not json").status, 400);
  EXPECT_EQ(calls, (std::vector<std::string>{"attach {0.0.0.00000000}.{a}", "detach b"}));
}

TEST_F(UiServerTest, CallsFromSeveralConnectionsAtOnceAreAnsweredWhole) {
  resetStore();
  const std::string body = Json{{"tuning", builtinTuningJson()}}.dump();
  // The reference answer, taken while nothing else is running. The threads compare their previews
  // with it byte for byte.
  const std::string alone = post("/api/preview", body, auth()).body;
  ASSERT_FALSE(alone.empty());
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // One slot per thread, so the threads write without a lock, and the main thread reads the slots
  // after the joins. An empty string means that no problem was seen.
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value because the loop goes on changing it. The rest is captured by reference
    // and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      // A client per thread gives each its own connection; sharing client_ would not put several
      // connections on the server at once.
      LoopbackClient client(port_);
      for (int r = 0; r < kRounds; ++r) {
        if (client.post("/api/preview", body, "application/json", auth()).body != alone) {
          problems[t] = "a preview differed";
        }
        // Neighbouring threads ask for opposite values in the same round: in round 0, thread 0
        // sends on and thread 1 sends off. The store is thus being written while the previews and
        // the state are read.
        const Json sw{{"name", "log"}, {"on", (t + r) % 2 == 0}};
        if (client.post("/api/switch", sw.dump(), "application/json", auth()).status != 200 ||
            client.get("/api/state", auth()).status != 200) {
          problems[t] = "a switch or state call failed";
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& p : problems) EXPECT_EQ(p, "");
}

TEST_F(UiServerTest, ResetWritesTheBuiltInBlob) {
  // Runs on a store where nothing was written yet, so the reset has to create the value and not
  // just replace it.
  ASSERT_EQ(post("/api/reset", "", auth()).status, 200);
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bm::encode(bm::builtinBlob()));
}

TEST_F(UiServerTest, ExportedSettingsImportBackUnchanged) {
  resetStore();
  // Log on and a boost of 7.5 dB make the settings differ from what resetStore() leaves, so an
  // import that did nothing could not pass.
  ASSERT_EQ(postJson("/api/switch", {{"name", "log"}, {"on", true}}).status, 200);
  Json t = builtinTuningJson();
  t["sections"][1]["boostDb"] = 7.5;
  ASSERT_EQ(postJson("/api/apply", {{"tuning", t}}).status, 200);
  const Snapshot before = snapshot();

  // Uses the client directly because Answer does not keep the Content-Disposition header, which is
  // checked below.
  const HttpReply exported = client_->get("/api/export", auth());
  ASSERT_TRUE(exported.answered) << exported.error;
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.contentDisposition, "attachment; filename=\"clarivox-settings.reg\"");
  rf::RegDocument doc;
  rf::ParseError err;
  const std::vector<uint8_t> bytes(exported.body.begin(), exported.body.end());
  ASSERT_TRUE(rf::parseRegFile(bytes, doc, err)) << err.message;
  ASSERT_EQ(doc.sections.size(), 1u);
  EXPECT_EQ(platform::toUtf8(doc.sections[0].key), cli::kSettingsKeyDisplay);
  // The four settings that snapshot() reads, so the file is complete enough to restore them.
  EXPECT_EQ(doc.sections[0].values.size(), 4u);

  resetStore();
  // Guards the test itself: the store must really have moved away from the exported state before
  // the import is credited with bringing it back.
  ASSERT_NE(snapshot(), before);
  const Answer a = post("/api/import", exported.body, auth(), "application/octet-stream");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["imported"], 4);
  EXPECT_EQ(snapshot(), before);
}

// A .reg file that sets ClarivoxData (and more) under `key`.
std::string regFile(const std::string& key, const std::vector<uint8_t>& blob, uint32_t enabled = 1) {
  rf::RegDocument doc;
  rf::RegSection s;
  s.key = platform::toWide(key);
  s.values.push_back({platform::toWide("ClarivoxData"), false, REG_BINARY, blob, 0});
  // Registry DWORDs are stored low byte first and only the low byte is filled: 2 becomes 02 00 00
  // 00. An `enabled` above 255 would lose its upper bits.
  s.values.push_back({platform::toWide("ClarivoxEnabled"), false, REG_DWORD,
                      {static_cast<uint8_t>(enabled), 0, 0, 0}, 0});
  doc.sections.push_back(s);
  const std::vector<uint8_t> bytes = rf::writeRegFile(doc, rf::Encoding::utf8);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(UiServerTest, BadRequestsAreRefusedAndLeaveTheStoreAsItWas) {
  const std::string good = Json{{"tuning", builtinTuningJson()}}.dump();
  // Changes one field of an otherwise good tuning, addressed by JSON pointer: "/sections/0/hz" is
  // the centre of the first section. The refusal can then only be about that field.
  const auto with = [](const char* pointer, const Json& value) {
    Json t = builtinTuningJson();
    t[Json::json_pointer(pointer)] = value;
    return Json{{"tuning", t}}.dump();
  };
  const auto without = [](const char* key) {
    Json t = builtinTuningJson();
    t.erase(key);
    return Json{{"tuning", t}}.dump();
  };
  std::string nanBody = good;
  // JSON has no spelling for NaN, so it is put in by editing the text. The 12 is the length of the
  // searched piece, quotes and colon included; dump() writes no spaces, and the second section's
  // boost is 19, so it is the first section's that is replaced.
  nanBody.replace(nanBody.find("\"boostDb\":12"), 12, "\"boostDb\":NaN");
  std::string hugeBody = good;
  hugeBody.replace(hugeBody.find("\"boostDb\":12"), 12, "\"boostDb\":1e999");
  bm::Blob unstable = bm::builtinBlob();
  // One coefficient is spoiled in a blob that is otherwise the built-in one. Its size and layout
  // stay right, so the refusal has to come from checking the filter itself.
  unstable.at(bm::kNegA2, 0, 7) = -1.5f;  // a pole outside the unit circle
  const std::string key = cli::kSettingsKeyDisplay;
  const std::string megabyte(1 << 20, ' ');

  struct Case {
    const char* what;
    const char* path;
    std::string body;
    Headers headers;
    int status;
    const char* error;  // a part of the message
  };
  const Headers noToken;
  // Differs from kToken in its last digit only, so a comparison that stops early or looks at the
  // length would let it through.
  const Headers wrongToken = {{kTokenHeader, "0123456789abcdef0123456789abcdee"}};
  const std::vector<Case> cases = {
      {"no token", "/api/apply", good, noToken, 401, "no token"},
      {"wrong token", "/api/apply", good, wrongToken, 403, "wrong token"},
      {"foreign Host", "/api/apply", good, auth({{"Host", "rebound.example:80"}}), 403, "the Host header must be"},
      {"foreign Origin", "/api/apply", good, auth({{"Origin", "http://elsewhere.example"}}), 403, "another origin"},
      {"1 MB body", "/api/apply", megabyte, auth(), 413, "larger than 256 KiB"},
      {"not JSON", "/api/apply", "{tuning:", auth(), 400, "the request is not JSON: parse error at line 1, column 3"},
      {"NaN", "/api/apply", nanBody, auth(), 400, "the request is not JSON: parse error"},
      {"1e999", "/api/apply", hugeBody, auth(), 400, "the request is not JSON: number overflow parsing '1e999'"},
      {"not an object", "/api/apply", "[1, 2]", auth(), 400, "the request is not a JSON object"},
      {"bytes that are not UTF-8", "/api/switch", "{\"name\"\xbf:\"log\",\"on\":true}", auth(), 400,
       "the request is not JSON: parse error"},
      {"centre above the table's range", "/api/apply", with("/sections/0/hz", 20001), auth(), 422,
       "Section 1 centre frequency: 20001 Hz is above 20000 Hz"},
      {"centre not below half the rate", "/api/apply",
       [] {
         // Needs two fields changed at once, which with() cannot do. Half of 8000 is 4000, and a
         // centre of exactly 4000 is refused: the bound itself is outside the range.
         Json t = builtinTuningJson();
         t["rate"] = 8000;
         t["sections"][1]["hz"] = 4000;
         return Json{{"tuning", t}}.dump();
       }(),
       auth(), 422, "Section 2 centre frequency: 4000 Hz is not below half the sample rate (4000 Hz)"},
      {"boost too large", "/api/apply", with("/sections/1/boostDb", 25), auth(), 422,
       "Section 2 boost: 25 dB is above 24 dB"},
      {"ceiling above where the filter bank falls back", "/api/apply", with("/ceilingDb", 21), auth(), 422,
       "Boost limit: 21 dB is above 20 dB"},
      {"slope selector beyond the law's last slope", "/api/apply", with("/slopeSelect", 501), auth(), 422,
       "Boost fade: 501 is above 500"},
      {"Q of zero", "/api/apply", with("/sections/1/q", 0), auth(), 422, "Section 2 Q: 0 is below 0.1"},
      {"negative Q", "/api/preview", with("/sections/0/q", -1), auth(), 422, "Section 1 Q: -1 is below"},
      {"null (NaN from the page)", "/api/apply", with("/sections/0/hz", nullptr), auth(), 422,
       "Section 1 centre frequency: not a number"},
      {"text for a number", "/api/apply", with("/ceilingDb", "14"), auth(), 422, "Boost limit: not a number"},
      {"fractional ceiling", "/api/apply", with("/ceilingDb", 14.5), auth(), 422, "Boost limit: 14.5 dB is not a whole number"},
      {"rate out of range", "/api/apply", with("/rate", 1000), auth(), 422, "Tuned for the sample rate: 1000 Hz is below"},
      {"gain out of range", "/api/apply",
       [] {
         // The built-in tuning uses the default gains, so they are turned off here to make the
         // input gain of 25 one that the tuning asks for.
         Json t = builtinTuningJson();
         t["defaultGains"] = false;
         t["inputGainDb"] = 25;
         return Json{{"tuning", t}}.dump();
       }(),
       auth(), 422, "Input level: 25 dB is above 20 dB"},
      {"missing field", "/api/apply", without("slopeSelect"), auth(), 422, "Boost fade is missing"},
      {"one section", "/api/apply", with("/sections", Json::array({{{"hz", 544}, {"boostDb", 12}, {"q", 1}}})),
       auth(), 422, "the tuning must have two sections"},
      {"a tuning that fails the blob's checks", "/api/apply",
       with("/sections/0", {{"hz", 11025}, {"boostDb", 24}, {"q", 0.1}}), auth(), 422,
       "the tuning fails its checks"},
      {"bad boost step", "/api/preview",
       Json{{"tuning", builtinTuningJson()}, {"steps", {100, 401}}}.dump(), auth(), 422,
       "a boost step is a whole number from 0 to 400"},
      {"unknown switch", "/api/switch", R"({"name":"volume","on":true})", auth(), 400,
       "name must be enabled, auto-volume or log"},
      {"switch to a number", "/api/switch", R"({"name":"log","on":1})", auth(), 400, "on must be true or false"},
      {".reg that is not one", "/api/import", "hello", auth(), 422, "line 1"},
      {".reg of another key", "/api/import",
       regFile("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", bm::encode(bm::builtinBlob())), auth(), 422,
       "the page imports the settings key"},
      {".reg with an unstable blob", "/api/import", regFile(key, bm::encode(unstable)), auth(), 422,
       "ClarivoxData fails its checks"},
      {".reg with a short blob", "/api/import", regFile(key, std::vector<uint8_t>(888)), auth(), 422,
       "ClarivoxData fails its checks"},
      {".reg with a switch of 2", "/api/import", regFile(key, bm::encode(bm::builtinBlob()), 2), auth(), 422,
       "ClarivoxEnabled must be dword:00000000 or dword:00000001"},
      {".reg over 256 KiB", "/api/import", megabyte, auth(), 413, "larger than"},
  };
  // Sets a known starting point, with auto-volume then switched on so that the store differs from
  // what a plain reset leaves.
  resetStore();
  ASSERT_EQ(postJson("/api/switch", {{"name", "auto-volume"}, {"on", true}}).status, 200);
  const Snapshot before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = post(c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // value() throws on anything but an object, hence the test first. A reply that is not an
    // object gives an empty message and fails the next check with its body shown.
    const std::string error = a.json.is_object() ? a.json.value("error", "") : "";
    EXPECT_FALSE(error.empty()) << "no message: " << a.body;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Compared after each case and not once at the end, so the failure names the request that
    // wrote.
    EXPECT_EQ(snapshot(), before) << "the store changed";
  }
  // Bodies the cap cannot measure beforehand: chunked, or compressed.
  const std::string port = std::to_string(port_);
  struct Raw {
    const char* what;
    std::string request;
    const char* answer;
  };
  // A chunked body has no Content-Length, so its size is unknown until it has been read; 411 asks
  // for the length instead. The token and Host are right, which leaves the framing as the reason.
  std::string chunked = "POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Cvx-Token: " + kToken +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Chunk sizes are written in hexadecimal: 10000 is 65536 bytes, and 16 of them make 1 MiB. The
  // chunk of size 0 appended below ends the body.
  for (int i = 0; i < 16; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  const Raw raws[] = {
      {"1 MB chunked", chunked, "HTTP/1.1 411"},
      {"compressed", "POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Cvx-Token: " + kToken +
                         "\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd",
       "HTTP/1.1 415"},
      {"no Host", "GET /api/state HTTP/1.0\r\nX-Cvx-Token: " + std::string(kToken) + "\r\n\r\n", "HTTP/1.1 403"},
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(r.what);
    const std::string reply = client_->raw(r.request);
    // rfind from position 0 is a prefix test: the reply must begin with this status line.
    EXPECT_EQ(reply.rfind(r.answer, 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("{\"error\":\"refused: "), std::string::npos) << reply.substr(0, 400);
    EXPECT_EQ(snapshot(), before) << "the store changed";
  }

  // Reading is guarded as writing is.
  EXPECT_EQ(get("/api/state", {}).status, 401);
  EXPECT_EQ(get("/api/export", {{kTokenHeader, "x"}}).status, 403);
  // The other accepted spelling of the server's own address: localhost with the right port passes
  // the Host check that turned away the foreign name.
  EXPECT_EQ(get("/api/state", auth({{"Host", "localhost:" + std::to_string(port_)}})).status, 200);
  // The page itself needs no token, yet the Host check applies to it as well.
  EXPECT_EQ(get("/", {{"Host", "rebound.example"}}).status, 403);
}

}  // namespace
}  // namespace velcvx::tools::ui

namespace velcvx::tools::ui {
namespace {

// Two writers: a write names the version of the stored tuning it was based
// on, and one over a newer store is refused with what the store holds now.
// The state's "version" (a string), or null when it has none.
Json versionOf(const Json& state) {
  // Whether the key is there is asked first because at() throws when it is missing; a null result
  // then fails the caller's is_string() check with a readable message.
  return state.is_object() && state.contains("version") ? state.at("version") : Json();
}

TEST_F(UiServerTest, AWriteOverANewerTuningIsRefused) {
  // Gives the store a blob to have a version of, so that v1 below is a string.
  resetStore();
  const Json v1 = versionOf(get("/api/state", auth()).json);
  ASSERT_TRUE(v1.is_string()) << v1.dump();
  // Builds the body from an empty object key by key, so that both JSON arguments are nested as
  // they are. The reply, accepted or refused, is returned for the caller to judge.
  const auto applyOn = [this](const Json& tuning, const Json& basedOn) {
    Json body = Json::object();
    body["tuning"] = tuning;
    body["basedOn"] = basedOn;
    return postJson("/api/apply", body);
  };
  const auto resetOn = [](const Json& basedOn) { return "{\"basedOn\":" + basedOn.dump() + "}"; };
  // Two edits of different sections, so the tuning found in the store tells which of the two
  // writers got through.
  Json mine = builtinTuningJson();
  mine["sections"][0]["boostDb"] = 6.0;
  Json theirs = builtinTuningJson();
  theirs["sections"][1]["boostDb"] = 7.5;

  // Another tab applies first; this one, based on v1, is refused.
  const Answer first = applyOn(theirs, v1);
  ASSERT_EQ(first.status, 200) << first.body;
  // The reply to an accepted write carries the new version, so a page can go on writing without
  // reading the state again.
  const Json v2 = versionOf(first.json);
  EXPECT_NE(v2, v1);
  const std::vector<uint8_t> stored = cli::readSetting(kValueClarivoxData).data;
  // Same base as the first write, but the store has moved on to v2. The 409 must come with the
  // current state, so that the page can show what it would overwrite.
  const Answer stale = applyOn(mine, v1);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_NE(stale.json.value("error", "").find("the stored tuning changed since this page read it"),
            std::string::npos)
      << stale.body;
  const Json& now = stale.json.at("state");
  EXPECT_EQ(now.at("tuning"), theirs) << "the refusal shows what the store holds now";
  EXPECT_EQ(versionOf(now), v2);
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, stored) << "a refused write changed the store";
  // Reset is a write to the tuning too and obeys the same rule when it names a version.
  EXPECT_EQ(post("/api/reset", resetOn(v1), auth()).status, 409);
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, stored);

  // A switch leaves the tuning's version as it was; cvx writing the blob
  // does not.
  ASSERT_EQ(postJson("/api/switch", {{"name", "log"}, {"on", true}}).status, 200);
  EXPECT_EQ(versionOf(get("/api/state", auth()).json), v2);
  // A write that does not pass through the server. The version still has to change, so it must
  // follow the stored value and not a count of API calls.
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, bm::encode(bm::builtinBlob())), ERROR_SUCCESS);
  const Json v3 = versionOf(get("/api/state", auth()).json);
  EXPECT_NE(v3, v2);
  EXPECT_EQ(applyOn(mine, v2).status, 409);

  // Based on what the store holds (overwrite, as the page offers), it is written.
  const Answer overwrite = applyOn(mine, v3);
  ASSERT_EQ(overwrite.status, 200) << overwrite.body;
  EXPECT_EQ(overwrite.json.at("tuning"), mine);
  // The base is the version returned by the write just before, which is what makes this reset
  // acceptable.
  EXPECT_EQ(post("/api/reset", resetOn(versionOf(overwrite.json)), auth()).status, 200);
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bm::encode(bm::builtinBlob()));
  // The same bytes again are the same version.
  EXPECT_EQ(versionOf(get("/api/state", auth()).json), v3);
  // A version is a string, so the number 5 is a malformed request, answered with 400 and not with
  // the 409 of a stale one.
  EXPECT_EQ(post("/api/apply", "{\"tuning\":" + mine.dump() + ",\"basedOn\":5}", auth()).status, 400);
}

// The server against a neighbour that is slow, large or odd on purpose,
// with limits of the test's own choosing.
// 16-bit little-endian samples from the base64 the listening call gives.
std::vector<int16_t> samplesOf(const std::string& text) {
  // Decodes in two steps, base64 to bytes and then pairs of bytes to samples. "AQD/fw==" gives the
  // bytes 01 00 FF 7F and so the samples 1 and 32767.
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  // How many bits of `bits` are not yet written out. It is below 8 at the start of each round, so
  // one more character completes at most one byte.
  int have = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    // Characters outside the alphabet are skipped, the '=' padding among them. The bits left over
    // before the padding never reach 8 and are dropped.
    if (v < 0) continue;
    // Bits already used are not cleared: the type is unsigned, so they shift out at the top, and
    // the cast to uint8_t below cuts off whatever still stands above the byte.
    bits = bits << 6 | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> have));
    }
  }
  // An odd last byte would be dropped by the division.
  std::vector<int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first. The pair is joined as an int from 0 to 65535 and the cast brings
    // back the sign: FF FF is 65535 and becomes -1.
    out[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return out;
}

// A WAV file written here, byte by byte from the format's layout: 16-bit PCM.
std::string wavFile(int channels, int rate, int bits, const std::vector<int16_t>& samples) {
  std::string out;
  // Appends the low `bytes` bytes of v, lowest first, as RIFF wants its numbers: put(44100, 4)
  // gives 44 AC 00 00.
  const auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out += "RIFF";
  // The RIFF size counts what follows it: 4 bytes for "WAVE", 24 for the format chunk, 8 for the
  // head of the data chunk, and then the samples.
  put(36 + data, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(static_cast<uint32_t>(channels), 2);
  put(static_cast<uint32_t>(rate), 4);
  // Bytes per second, with bytes per frame in the next field: mono at 48000 Hz and 16 bits gives
  // 96000 and 2.
  put(static_cast<uint32_t>(rate * channels * bits / 8), 4);
  put(static_cast<uint32_t>(channels * bits / 8), 2);
  put(static_cast<uint32_t>(bits), 2);
  out += "data";
  put(data, 4);
  for (const int16_t v : samples) put(static_cast<uint16_t>(v), 2);
  return out;
}

TEST_F(UiServerTest, ListeningRendersTheTuningOnScreenAndLeavesTheStore) {
  resetStore();
  const Snapshot before = snapshot();
  const Answer state = get("/api/state", auth());
  ASSERT_EQ(state.status, 200);
  std::vector<std::string> names;
  for (const Json& c : state.json["listen"]["clips"]) names.push_back(c["name"]);
  // The order counts here as well as the names, because it is the order in which the page receives
  // the clips.
  EXPECT_EQ(names, (std::vector<std::string>{"speech", "music", "pink", "sweep"}));
  EXPECT_TRUE(state.json["listen"]["loudness"].get<bool>());

  Json tuning = builtinTuningJson();
  tuning["sections"][0]["boostDb"] = 6;  // on screen only: never applied
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The level control is on for one clip and off for the others, so the loop renders with both
    // settings.
    const Json request = {{"tuning", tuning}, {"clip", name}, {"autoVolume", name == "music"}};
    const Answer a = postJson("/api/listen", request);
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
    EXPECT_EQ(a.json["rate"], 44100);
    // Eight seconds at 44100 Hz, that is 352800 frames. With two interleaved channels each sample
    // vector below holds 705600 values.
    EXPECT_EQ(a.json["frames"], 8 * 44100);
    const std::vector<int16_t> effect = samplesOf(a.json["effect"]);
    const std::vector<int16_t> bypass = samplesOf(a.json["bypass"]);
    ASSERT_EQ(effect.size(), 2u * 8 * 44100);
    ASSERT_EQ(bypass.size(), effect.size());
    EXPECT_NE(effect, bypass);
    // No stretch of a period (10 ms) is digital silence, so a host that
    // skips silent periods runs the engine on every one.
    std::size_t zeros = 0;
    std::size_t longest = 0;
    for (const int16_t v : bypass) {
      // The length of the current run of zeros, counted over both interleaved channels; a sample
      // that is not zero starts it again.
      zeros = v == 0 ? zeros + 1 : 0;
      longest = std::max(longest, zeros);
    }
    // 10 ms is 441 frames at 44100 Hz, or 882 interleaved samples. A shorter run cannot fill a
    // whole period, wherever the period begins.
    EXPECT_LT(longest, 2u * 441) << "a silent stretch in the clip";
    // The same render every time.
    EXPECT_EQ(postJson("/api/listen", request).body, a.body);
    const Json& l = a.json["loudness"];
    ASSERT_TRUE(l.is_object());
    // matchDb is the effect's loudness minus that of the bypass: positive when the effect makes
    // the clip louder.
    EXPECT_NEAR(l["matchDb"].get<double>(), l["effectLufs"].get<double>() - l["bypassLufs"].get<double>(), 2e-4);
    if (name == "pink") {
      // Two channels of pink noise at -20 dBFS RMS: -20 dB, +3 dB for the
      // two channels summed, and K-weighting within a dB or so of flat for
      // pink noise.
      EXPECT_NEAR(l["bypassLufs"].get<double>(), -17.0, 1.5);
    }
  }
  EXPECT_EQ(snapshot(), before) << "listening changed the store";

  // The user's own clip: mono at 48000 Hz, taken to both channels.
  std::vector<int16_t> mono(48000);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    mono[i] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0)));
  }
  const Answer taken = post("/api/listen/file", wavFile(1, 48000, 16, mono), auth(), "application/octet-stream");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.json["seconds"], 1.0);
  // "file" names the clip uploaded just before, so the upload must precede this call. autoVolume
  // is left out, which is allowed.
  const Answer own = postJson("/api/listen", {{"tuning", tuning}, {"clip", "file"}});
  ASSERT_EQ(own.status, 200) << own.body.substr(0, 300);
  EXPECT_EQ(own.json["rate"], 48000);
  const std::vector<int16_t> ownBypass = samplesOf(own.json["bypass"]);
  ASSERT_EQ(ownBypass.size(), 2 * mono.size());
  // A stride of 997 makes 49 comparisons and lands at changing points of the sine, whose period is
  // about 109 samples.
  for (std::size_t i = 0; i < mono.size(); i += 997) {
    SCOPED_TRACE(i);
    // Exact equality: the bypass side must hand back the uploaded samples unchanged, the same one
    // in the left and the right place of each frame.
    EXPECT_EQ(ownBypass[2 * i], mono[i]);
    EXPECT_EQ(ownBypass[2 * i + 1], mono[i]);
  }

  // What cannot be listened to, each refused with the reason in the user's words.
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    const char* type;
    int status;
    const char* error;
  };
  Json badQ = tuning;
  badQ["sections"][1]["q"] = 50;
  // 21 s at 44100 Hz is 926100 samples, about 1.8 MB: past the 256 KiB limit of other bodies but
  // below the 4096 KiB allowed for a clip. The refusal is therefore about the duration and not
  // about the size.
  const std::vector<int16_t> tooLong(static_cast<std::size_t>(21 * 44100), 1);
  const std::vector<Case> cases = {
      {"no such clip", "/api/listen", Json{{"tuning", tuning}, {"clip", "opera"}}.dump(), "application/json", 404,
       "there is no clip called opera"},
      {"a Q out of range", "/api/listen", Json{{"tuning", badQ}, {"clip", "pink"}}.dump(), "application/json", 422,
       "Section 2 Q: 50 is above 10"},
      {"a switch that is not one", "/api/listen", Json{{"tuning", tuning}, {"clip", "pink"}, {"autoVolume", "yes"}}.dump(),
       "application/json", 400, "autoVolume must be true or false"},
      {"not a WAV file", "/api/listen/file", "ID3 and then some", "application/octet-stream", 422,
       "not a WAV file"},
      {"24-bit", "/api/listen/file", wavFile(2, 44100, 24, std::vector<int16_t>(300, 0)), "application/octet-stream",
       422, "16-bit"},
      {"22050 Hz", "/api/listen/file", wavFile(1, 22050, 16, std::vector<int16_t>(300, 5)), "application/octet-stream",
       422, "44100 or 48000 Hz"},
      {"a clip over 20 s (and over 256 KiB)", "/api/listen/file", wavFile(1, 44100, 16, tooLong),
       "application/octet-stream", 422, "longer than 20 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = post(c.path, c.body, auth(), c.type);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    // Searches the raw body, so a case's text has to match the message as it stands in the JSON.
    EXPECT_NE(a.body.find(c.error), std::string::npos) << a.body.substr(0, 300);
  }
  // A refused file leaves the clip taken before.
  EXPECT_EQ(postJson("/api/listen", {{"tuning", tuning}, {"clip", "file"}}).body, own.body);
  EXPECT_EQ(snapshot(), before) << "listening changed the store";
}

TEST_F(UiServerTest, PresetsAreKeptBesideTheSettingsAndTheBuiltInOneIsReadOnly) {
  resetStore();
  const Snapshot before = snapshot();
  const auto names = [](const Answer& a) {
    std::vector<std::string> out;
    for (const Json& p : a.json["presets"]) out.push_back(p["name"]);
    return out;
  };
  const Answer start = get("/api/presets", auth());
  ASSERT_EQ(start.status, 200);
  // The built-in preset is listed although nothing was saved, and its tuning must agree with the
  // one the state reports.
  EXPECT_EQ(names(start), std::vector<std::string>{"Built-in"});
  EXPECT_TRUE(start.json["presets"][0]["builtin"].get<bool>());
  EXPECT_EQ(start.json["presets"][0]["tuning"], get("/api/state", auth()).json["builtinTuning"]);

  Json tuning = builtinTuningJson();
  tuning["sections"][1]["boostDb"] = 9.5;
  const Answer saved = postJson("/api/presets/save", {{"name", "Speech clarity"}, {"tuning", tuning}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(names(saved), (std::vector<std::string>{"Built-in", "Speech clarity"}));
  EXPECT_EQ(saved.json["presets"][1]["tuning"]["sections"][1]["boostDb"], 9.5);
  EXPECT_EQ(snapshot(), before) << "a preset changed the effect's settings";

  // The exported blob is the one Apply writes for the same tuning (read
  // back from the store), and the .reg sets ClarivoxData to it.
  const Answer blobFile = postJson("/api/presets/export", {{"name", "speech CLARITY"}, {"as", "blob"}});
  ASSERT_EQ(blobFile.status, 200);
  // From here to the end of the test this variable hides the function regFile() defined above.
  const Answer regFile = postJson("/api/presets/export", {{"name", "Speech clarity"}, {"as", "reg"}});
  ASSERT_EQ(regFile.status, 200);
  ASSERT_EQ(postJson("/api/apply", {{"tuning", tuning}}).status, 200);
  const cli::StoredValue applied = cli::readSetting(kValueClarivoxData);
  EXPECT_EQ(std::vector<uint8_t>(blobFile.body.begin(), blobFile.body.end()), applied.data);
  rf::RegDocument doc;
  rf::ParseError err;
  // The span looks into regFile's body without copying it, so that answer has to stay alive and
  // unchanged while the file is parsed.
  ASSERT_TRUE(rf::parseRegFile(std::span(reinterpret_cast<const uint8_t*>(regFile.body.data()), regFile.body.size()),
                               doc, err))
      << err.message;
  ASSERT_EQ(doc.sections.size(), 1u);
  EXPECT_EQ(platform::toUtf8(doc.sections[0].key), cli::kSettingsKeyDisplay);
  // One value, unlike the four of /api/export: importing a preset's file must not touch the
  // switches.
  ASSERT_EQ(doc.sections[0].values.size(), 1u);
  EXPECT_EQ(platform::toUtf8(doc.sections[0].values[0].name), "ClarivoxData");
  EXPECT_EQ(doc.sections[0].values[0].data, applied.data);
  // Undoes the Apply above; without it the last comparison with `before` would fail on the blob.
  resetStore();

  struct Case {
    const char* what;
    const char* path;
    Json body;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a taken name, in another case", "/api/presets/save", {{"name", "SPEECH clarity"}, {"tuning", tuning}}, 409,
       R"(there is a preset called \"Speech clarity\" already)"},
      {"the built-in name", "/api/presets/save", {{"name", "built-in"}, {"tuning", tuning}}, 422,
       "the built-in tuning's name"},
      {"no name", "/api/presets/save", {{"name", "   "}, {"tuning", tuning}}, 422, "a preset needs a name"},
      {"a backslash", "/api/presets/save", {{"name", "a\\b"}, {"tuning", tuning}}, 422, "backslash"},
      {"a long name", "/api/presets/save", {{"name", std::string(65, 'x')}, {"tuning", tuning}}, 422,
       "at most 64 characters"},
      {"a tuning out of range", "/api/presets/save",
       {{"name", "x"}, {"tuning", [&] { Json t = tuning; t["sections"][0]["q"] = 50; return t; }()}}, 422,
       "Section 1 Q: 50 is above 10"},
      {"renaming the built-in", "/api/presets/rename", {{"from", "Built-in"}, {"to", "Mine"}}, 422,
       "cannot be renamed"},
      {"renaming what is not there", "/api/presets/rename", {{"from", "Nothing"}, {"to", "Mine"}}, 404,
       R"(no preset called \"Nothing\")"},
      {"deleting the built-in", "/api/presets/delete", {{"name", "BUILT-IN"}}, 422, "cannot be deleted"},
      {"deleting what is not there", "/api/presets/delete", {{"name", "Nothing"}}, 404, "no preset called"},
      {"exporting as something else", "/api/presets/export", {{"name", "Built-in"}, {"as", "wav"}}, 400,
       "as must be reg or blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = postJson(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.error), std::string::npos) << a.body;  // as JSON, quotes escaped
    // The list is read again after each refusal, to see that nothing was added, renamed or removed
    // by it.
    EXPECT_EQ(names(get("/api/presets", auth())), (std::vector<std::string>{"Built-in", "Speech clarity"}));
  }

  // Replace keeps one preset under its name; rename and delete.
  tuning["sections"][0]["hz"] = 600;
  const Answer replaced = postJson("/api/presets/save", {{"name", "speech clarity"}, {"tuning", tuning}, {"replace", true}});
  ASSERT_EQ(replaced.status, 200);
  // The request said "speech clarity", but the preset keeps the spelling it was first saved under,
  // and no second one appears.
  EXPECT_EQ(names(replaced), (std::vector<std::string>{"Built-in", "Speech clarity"}));
  EXPECT_EQ(replaced.json["presets"][1]["tuning"]["sections"][0]["hz"], 600);
  // A name outside ASCII has to survive the saving, listing and renaming that follow.
  ASSERT_EQ(postJson("/api/presets/save", {{"name", "Älteres"}, {"tuning", builtinTuningJson()}}).status, 200);
  const Answer renamed = postJson("/api/presets/rename", {{"from", "Speech clarity"}, {"to", "Voice"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(names(renamed), (std::vector<std::string>{"Built-in", "Voice", "Älteres"}));
  // A rename onto a taken name is a conflict, as saving under one is, and "Voice" must stay: the
  // delete below still finds it.
  EXPECT_EQ(postJson("/api/presets/rename", {{"from", "Voice"}, {"to", "Älteres"}}).status, 409);
  const Answer deleted = postJson("/api/presets/delete", {{"name", "voice"}});
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(names(deleted), (std::vector<std::string>{"Built-in", "Älteres"}));
  EXPECT_EQ(snapshot(), before) << "presets changed the effect's settings";
}

// Reruns the base fixture's setup with limits small enough to be reached quickly, and adds helpers
// for writing request heads by hand. The constants are used both to set the limits and to work out
// the sizes of the test data, so changing one moves both.
class UiServerGateTest : public UiServerTest {
 protected:
  static constexpr std::size_t kConnections = 32;
  static constexpr std::size_t kHeadBytes = 16 * 1024;
  static constexpr std::size_t kHeaderLines = 50;
  static constexpr int kHeadDeadlineMs = 1500;

  GateLimits limits() const override {
    // Starts from the defaults, so a limit not named here keeps its usual value.
    GateLimits l;
    l.maxConnections = kConnections;
    l.maxHeadBytes = kHeadBytes;
    l.maxHeaderLines = kHeaderLines;
    l.headDeadline = std::chrono::milliseconds(kHeadDeadlineMs);
    return l;
  }

  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string tokenLine() const { return std::string(kTokenHeader) + ": " + kToken + "\r\n"; }

  // The status of the first answer in `reply`, or 0.
  static int statusOf(const std::string& reply) {
    // In "HTTP/1.1 431 ..." the status stands at offset 9 and is three characters long, so at
    // least 12 characters are needed. An empty or cut-off reply gives 0 instead of a wrong number.
    return reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12 ? std::atoi(reply.substr(9, 3).c_str()) : 0;
  }
};

TEST_F(UiServerGateTest, ManySlowHeadsLeaveRoomForANormalRequest) {
  // 200 clients that each send a head a byte at a time, faster than any
  // per-read timeout would notice.
  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected()) << "connection " << i;
    // The head is left open: the request line and Host are complete, but the blank line that would
    // end it is not sent.
    slow.back()->send("GET /api/state HTTP/1.1\r\n" + hostLine());
  }
  // Atomic because the main thread sets it while the other one reads it.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // No line break follows, so these bytes lengthen one unfinished header line and never
      // complete the head.
      for (auto& c : slow) c->send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // Well within the heads' deadline, each normal request gets its answer.
  LoopbackClient client(port_, 5);
  // Counted here and judged after the join: a fatal assertion in between would return with the
  // thread still joinable, and destroying it then ends the whole process.
  int answered = 0;
  for (int i = 0; i < 4; ++i) {
    const HttpReply r = client.get("/api/state", auth());
    if (r.answered && r.status == 200) ++answered;
  }
  done = true;
  // Joined before the connections are used again below, since until then the other thread is
  // sending on them.
  trickle.join();
  EXPECT_EQ(answered, 4) << "normal requests went unanswered while slow clients held the server";

  // No more than the bound stay open: the server closed the others.
  int closed = 0;
  for (auto& c : slow) {
    bool gone = false;
    c->receiveUntilClosed(1, gone);
    if (gone) ++closed;
  }
  // 200 connections less the 32 allowed leaves at least 168 closed. It is a lower bound because
  // heads that outlive their deadline are closed too.
  EXPECT_GE(closed, kSlow - static_cast<int>(kConnections)) << "more connections stayed open than the bound";
}

TEST_F(UiServerGateTest, AHeadMustArriveWholeWithinItsDeadline) {
  // One byte every 100 ms: never idle, never done.
  RawConnection c(port_);
  ASSERT_TRUE(c.connected());
  c.send("GET / HTTP/1.1\r\n" + hostLine());
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  bool closed = false;
  // The 8 s limit belongs to the test and lies well above the deadline of 1500 ms, so a server
  // that keeps waiting fails the check instead of hanging the run.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    c.send("X");
    // Collected over the rounds because the answer and the closing may arrive in different ones.
    // The wait of up to 100 ms also sets the pace of the bytes.
    reply += c.receiveUntilClosed(100, closed);
  }
  EXPECT_TRUE(closed) << "a head trickled for 8 s and the server still waits (deadline " << kHeadDeadlineMs
                      << " ms)";
  EXPECT_EQ(statusOf(reply), 408) << reply.substr(0, 200);
  EXPECT_NE(reply.find("{\"error\":\"refused: the request's head did not come within"), std::string::npos) << reply;
}

TEST_F(UiServerGateTest, HeadsOverTheirLimitsAreRefusedBeforeMoreIsRead) {
  const auto lines = [](std::size_t count, std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      std::string line = "X-Filler-" + std::to_string(i) + ": ";
      // `bytes` includes the line end, hence the 2 taken off. "X-Filler-0: " has 12 characters and
      // is filled to 14, which makes 16 with the line end. The max keeps a longer name from being
      // cut short, so a line may exceed `bytes` but is never shorter.
      line.resize(std::max(line.size(), bytes - 2), 'a');
      out += line + "\r\n";
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string head;  // without the final blank line
    int status;
  };
  const std::string start = "GET /api/state HTTP/1.1\r\n" + hostLine() + tokenLine();
  const std::vector<Case> cases = {
      {"8 MB of short header lines", start + lines(8 << 16, 16), 431},
      // Host, the token and Connection come with each.
      {"one header line more than allowed", start + lines(kHeaderLines - 2, 16), 431},
      {"header bytes over the cap in few lines", start + lines(4, kHeadBytes / 4 + 8), 431},
      {"a request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + hostLine(), 414},
      {"as many header lines as allowed", start + lines(kHeaderLines - 3, 16), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    std::string reply;
    bool closed = false;
    // The server may answer and close while the head still comes.
    std::thread sender([&] { conn.send(c.head + "Connection: close\r\n\r\n"); });
    reply = conn.receiveUntilClosed(10000, closed);
    // Must come before the checks, since `sender` uses conn and c by reference.
    sender.join();
    EXPECT_TRUE(closed) << "no end within 10 s";
    EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 300);
    if (c.status != 200) {
      EXPECT_NE(reply.find("{\"error\":\"refused: "), std::string::npos) << reply.substr(0, 300);
    }
  }
  // The server has to go on serving after it cut those heads off.
  EXPECT_EQ(get("/api/state", auth()).status, 200);
}

TEST_F(UiServerGateTest, ASecondServerOnATakenPortIsRefused) {
  Service other;
  // A separate Service and Server with default limits, given the port that the fixture's server
  // already holds.
  Server second(other, kToken);
  EXPECT_EQ(second.bind(port_), -1) << "two servers listen on one port";
  EXPECT_NE(second.bindProblem().find("127.0.0.1:" + std::to_string(port_) + " is in use"), std::string::npos)
      << second.bindProblem();

  // A program that offers to share its port (SO_REUSEPORT) is not joined.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  // The option has to be set before bind to have an effect. It is what would let another socket
  // that also asks for it listen on the same port.
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  Server third(other, kToken);
  // The port in the address is in network byte order and has to be turned round before it is
  // passed on.
  EXPECT_EQ(third.bind(ntohs(a.sin_port)), -1) << "the server shares a port with a program that listens on it";
  ::close(fd);
  // The first still answers alone.
  EXPECT_EQ(get("/api/state", auth()).status, 200);
}

TEST_F(UiServerGateTest, HeadsThatCannotBeServedAreAnsweredBeforeTheirBody) {
  struct Case {
    const char* what;
    std::string head;  // sent alone: no body follows
    int status;
    const char* error;
  };
  // The shared start of most cases: path, Host and token are right, so the headers added after it
  // are what the answer is about.
  const std::string apply = "POST /api/apply HTTP/1.1\r\n" + hostLine() + tokenLine();
  const std::vector<Case> cases = {
      {"form-encoded body", apply + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20000\r\n", 415,
       "refused: the body must be application/json or application/octet-stream"},
      {"multipart body", apply + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 20000\r\n", 415,
       "application/json"},
      {"text body", apply + "Content-Type: text/plain\r\nContent-Length: 100\r\n", 415, "application/json"},
      {"body without a type", apply + "Content-Length: 100\r\n", 415, "no Content-Type"},
      {"Content-Length -1", apply + "Content-Type: application/json\r\nContent-Length: -1\r\n", 400,
       "Content-Length must be one whole number"},
      {"Content-Length +5", apply + "Content-Type: application/json\r\nContent-Length: +5\r\n", 400, "Content-Length"},
      {"two lengths", apply + "Content-Type: application/json\r\nContent-Length: 5\r\nContent-Length: 6\r\n", 400,
       "Content-Length"},
      {"two Hosts", apply + "Host: elsewhere.example\r\nContent-Type: application/json\r\nContent-Length: 5\r\n", 400,
       "one Host"},
      {"a length past 2^64", apply + "Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n",
       400, "Content-Length"},
      {"over the cap", apply + "Content-Type: application/json\r\nContent-Length: 262145\r\n", 413,
       "larger than 256 KiB"},
      {"a clip over 256 KiB without the token",
       "POST /api/listen/file HTTP/1.1\r\n" + hostLine() +
           "Content-Type: application/octet-stream\r\nContent-Length: 300000\r\n",
       403, "wrong token"},
      {"a clip over 256 KiB with another token",
       "POST /api/listen/file HTTP/1.1\r\n" + hostLine() + std::string(kTokenHeader) +
           ": 0123456789abcdef0123456789abcdee\r\nContent-Type: application/octet-stream\r\nContent-Length: 300000\r\n",
       403, "wrong token"},
      {"a clip over its cap", "POST /api/listen/file HTTP/1.1\r\n" + hostLine() + tokenLine() +
           "Content-Type: application/octet-stream\r\nContent-Length: 4194305\r\n", 413, "larger than 4096 KiB"},
      {"a GET with a body", "GET /api/state HTTP/1.1\r\n" + hostLine() + tokenLine() + "Content-Length: 10\r\n", 400,
       "refused: a GET request has no body"},
      {"another method", "PUT /api/apply HTTP/1.1\r\n" + hostLine() + tokenLine() + "Content-Length: 10\r\n", 405,
       "GET and POST only"},
      {"a body for a page file", "POST / HTTP/1.1\r\n" + hostLine() + "Content-Type: application/json\r\nContent-Length: 10\r\n",
       404, "no such page or call"},
      {"wrong token, waiting to continue",
       "POST /api/apply HTTP/1.1\r\n" + hostLine() + std::string(kTokenHeader) +
           ": 0123456789abcdef0123456789abcdee\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
           "Content-Length: 10\r\n",
       403, "wrong token"},
      {"no token, waiting to continue",
       "POST /api/apply HTTP/1.1\r\n" + hostLine() + "Content-Type: application/json\r\nExpect: 100-continue\r\n"
       "Content-Length: 10\r\n",
       401, "no token"},
  };
  // The store needs known contents before the snapshot that each case is compared with.
  resetStore();
  const Snapshot before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection per case: the announced body never comes, so on a shared one the next head
    // could be taken for it.
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    // The blank line completes the head, and nothing is sent after it.
    ASSERT_TRUE(conn.send(c.head + "\r\n"));
    // Far less than any per-read timeout: the answer must not wait for a body.
    const std::string reply = conn.receive(3000);
    // Looks at the first status in the reply, so the two cases that wait to continue also prove
    // that no 100 was sent ahead of the refusal.
    EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 300);
    EXPECT_NE(reply.find(c.error), std::string::npos) << reply.substr(0, 400);
    EXPECT_EQ(snapshot(), before) << "the store changed";
  }
  // The limit a message names is the one applied, for each body type.
  for (const char* type : {"application/json", "application/octet-stream"}) {
    SCOPED_TRACE(type);
    // Brackets round spaces are valid JSON but an array, not an object. A 400 therefore shows that
    // the body was read and parsed, while a 413 would mean the size stopped it. One space more, in
    // the second request, is over the limit.
    std::string atCap(kMaxBodyBytes, ' ');
    atCap[0] = '[';
    atCap[kMaxBodyBytes - 1] = ']';
    EXPECT_EQ(post("/api/apply", atCap, auth(), type).status, 400) << "a body of exactly 256 KiB is read";
    EXPECT_EQ(post("/api/apply", atCap + " ", auth(), type).status, 413);
  }
  // 20000 bytes are far below the cap, so the media type alone is what refuses this body when it
  // is really sent.
  EXPECT_EQ(post("/api/apply", std::string(20000, 'a'), auth(), "application/x-www-form-urlencoded").status, 415);
}

TEST_F(UiServerGateTest, OneHundredContinueComesOnlyForAnAcceptedRequest) {
  resetStore();
  Json t = builtinTuningJson();
  // A tuning other than the built-in one, so the stored bytes checked below can only come from
  // this request.
  t["sections"][1]["boostDb"] = 8.5;
  const std::string body = Json{{"tuning", t}}.dump();
  RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send("POST /api/apply HTTP/1.1\r\n" + hostLine() + tokenLine() +
                        "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n"));
  // Exact equality, so nothing may follow the interim answer: the final one has to wait for the
  // body, which is not sent until the next line.
  EXPECT_EQ(conn.receive(3000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send(body));
  const std::string reply = conn.receive(5000);
  EXPECT_EQ(statusOf(reply), 200) << reply.substr(0, 300);
  bm::Tuning expected;
  std::string problem;
  ASSERT_TRUE(tuningFromJson(t, expected, problem)) << problem;
  // A body that arrived late and in a separate send must be stored whole, as the same blob that
  // Apply writes for this tuning.
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bm::encode(bm::designBlob(expected)));
  // The connection serves its next requests as well, two sent at once.
  const std::string state = "GET /api/state HTTP/1.1\r\n" + hostLine() + tokenLine() + "\r\n";
  // Both heads go out in one send, so the server may find the second already in its buffer after
  // the first. It has to answer that one too and not drop it.
  ASSERT_TRUE(conn.send(state + state));
  std::string both;
  // "HTTP/1.1 200" is 12 characters, so a search from offset 12 skips the first answer's status
  // line and finds the second's. The answers can arrive in pieces, hence up to ten reads of at
  // most a second each.
  for (int i = 0; i < 10 && both.find("HTTP/1.1 200", 12) == std::string::npos; ++i) both += conn.receive(1000);
  EXPECT_EQ(statusOf(both), 200) << both.substr(0, 300);
  EXPECT_NE(both.find("HTTP/1.1 200", 12), std::string::npos) << "the second of two requests sent at once went unanswered";
}

}  // namespace
}  // namespace velcvx::tools::ui
