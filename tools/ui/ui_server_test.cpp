// The tuning page's API over a real socket: cvx's server on an ephemeral
// port of 127.0.0.1, a private store, and an HTTP client.
#include "tools/ui/ui_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
#include "tools/cli/cli_support.h"
#include "tools/cli/reg_file.h"
#include "tools/ui/testing/loopback_client.h"
#include "tools/ui/testing/server_on_thread.h"
#include "tools/ui/ui_service.h"

namespace velcvx::tools::ui {
namespace {

namespace bm = velcvx::tuning;
namespace rf = velcvx::tools::regfile;
using Headers = loopback::Headers;
using loopback::HttpReply;
using loopback::LoopbackClient;

// SetUp gives this to the server and auth() sends it with a request. The wrong token in the
// bad-request table differs from it in the last digit only, so a comparison that stops early would
// show.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The four values the effect reads, as stored.
struct Snapshot {
  // Filled by snapshot() in one fixed order, so comparing index by index pairs each setting with
  // itself.
  std::vector<cli::StoredValue> values;
  bool operator==(const Snapshot& o) const {
    if (values.size() != o.values.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const cli::StoredValue& a = values[i];
      const cli::StoredValue& b = o.values[i];
      // The status counts as well as type and bytes, so a setting whose read result changes is a
      // difference even where the data are equal.
      if (a.status != b.status || a.type != b.type || a.data != b.data) return false;
    }
    return true;
  }
};

Snapshot snapshot() {
  Snapshot s;
  for (const WCHAR* name : {kValueClarivoxEnabled, kValueAutoVolume, kValueClarivoxData, kValueLog}) {
    s.values.push_back(cli::readSetting(name));
  }
  return s;
}

// The peak gain of the Audio EQ Cookbook's peaking filter, |H| at its centre:
// A^2 with A = 10^(G/40), that is G dB, for the share of the full boost a
// boost step carries (min(1, step / 380)).
double cookbookPeakDb(double fullBoostDb, int step) {
  // With a full boost of 12 dB, step 100 gives 12 * 100 / 380 = 3.16 dB and step 200 gives 6.32
  // dB. From step 380 on the share stays at 1, so step 400 gives the full 12 dB.
  return fullBoostDb * std::fmin(1.0, step / 380.0);
}

// The baseline request: tests change one or more fields of a fresh copy and send it. It is also
// what /api/state must report after a reset. The JSON library compares numbers by value, so the
// integer 12 here equals a reported 12.0.
Json builtinTuningJson() {
  return {{"rate", 44100},
          {"sections", {{{"hz", 544}, {"boostDb", 12}, {"q", 1}}, {{"hz", 2525}, {"boostDb", 19}, {"q", 1}}}},
          {"defaultGains", true},
          {"inputGainDb", 0},
          {"outputGainDb", 0},
          {"ceilingDb", 14},
          {"slopeSelect", 500}};
}

class UiServerTest : public ::testing::Test {
 protected:
  // The store is chosen before the server starts, so that requests already find the private one. A
  // failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/cvx-ui-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    store_ = dir;
    std::string problem;
    ASSERT_TRUE(cli::useExistingStore(store_, problem)) << problem;
    server_ = std::make_unique<testing::ServerOnThread>(service_, kToken);
    port_ = server_->port();
    ASSERT_GT(port_, 0) << server_->problem();
    client_ = std::make_unique<LoopbackClient>(port_);
  }

  // Undoes SetUp backwards: the client goes first, then the server, and the directory only when no
  // server object is left to use it.
  void TearDown() override {
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(store_);
  }

  // Takes the list by value and appends the token, so a case can add its own Host or Origin header
  // and still pass the token check.
  Headers auth(Headers more = {}) {
    more.emplace_back(kTokenHeader, kToken);
    return more;
  }

  // The reply's status and JSON; fails the test when there is no reply.
  struct Answer {
    int status = 0;
    Json json;
    std::string body;
    std::string type;
  };
  // Uses EXPECT, not ASSERT, because a fatal assertion cannot return from a function that has a
  // result. A lost reply is recorded here and the caller goes on with the Answer it gets.
  static Answer answer(const HttpReply& r) {
    Answer a;
    EXPECT_TRUE(r.answered) << "no reply: " << r.error;
    a.status = r.status;
    a.body = r.body;
    a.type = r.contentType;
    // The prefix test lets a charset suffix through. With exceptions off, bad JSON gives a
    // discarded value instead of a throw; for other content types json stays null. Calling value()
    // on either throws, so check is_object() first where the reply may not be JSON.
    if (a.type.rfind("application/json", 0) == 0) a.json = Json::parse(r.body, nullptr, false);
    return a;
  }
  Answer get(const std::string& path, const Headers& h) { return answer(client_->get(path, h)); }
  Answer post(const std::string& path, const std::string& body, const Headers& h,
              const char* type = "application/json") {
    return answer(client_->post(path, body, type, h));
  }
  Answer postJson(const std::string& path, const Json& j) { return post(path, j.dump(), auth()); }

  // Brings enabled, auto-volume and the blob to known values through the API itself. The log
  // switch keeps whatever it had. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void resetStore() {
    ASSERT_EQ(postJson("/api/switch", {{"name", "enabled"}, {"on", true}}).status, 200);
    ASSERT_EQ(postJson("/api/switch", {{"name", "auto-volume"}, {"on", false}}).status, 200);
    ASSERT_EQ(post("/api/reset", "", auth()).status, 200);
  }

  std::string store_;
  // Built without an EndpointPanel, which is why the endpoint calls over HTTP answer 404 in these
  // tests. It is declared before server_, which is constructed with it, and so is destroyed after
  // it.
  Service service_;
  std::unique_ptr<testing::ServerOnThread> server_;
  int port_ = 0;
  std::unique_ptr<LoopbackClient> client_;
};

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
    // No token is sent: the page and its files are open, while /api/state answers 401 without one.
    const Answer a = get(c.path, {});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.type, c.type);
    EXPECT_NE(a.body.find(c.holds), std::string::npos);
    // No address but the SVG namespace's (a name, never loaded).
    std::string body = a.body;
    // 26 is the length of the namespace address. Each pass erases one occurrence and the loop ends
    // when none is left; otherwise the next check would trip over the namespace.
    for (std::size_t at; (at = body.find("http://www.w3.org/2000/svg")) != std::string::npos;) body.erase(at, 26);
    EXPECT_EQ(body.find("http://"), std::string::npos) << "the page must load nothing from elsewhere";
    EXPECT_EQ(body.find("https://"), std::string::npos) << "the page must load nothing from elsewhere";
    EXPECT_EQ(body.find("//cdn"), std::string::npos) << "the page must load nothing from elsewhere";
  }
  // The token goes along so that the answer is about the unknown path and not about a missing
  // token.
  const Answer missing = get("/api/nothing", auth());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json.value("error", ""), "no such page or call");
}

// The page's controls take their ranges from the state: the tuning
// library's table, every field with its range, defaults and reason.
TEST_F(UiServerTest, StateGivesThePageTheTableOfLimits) {
  const Answer a = get("/api/state", auth());
  ASSERT_EQ(a.status, 200);
  const Json& limits = a.json["limits"];
  ASSERT_TRUE(limits.is_array()) << a.json.dump();
  struct Expected {
    const char* name;
    double min, max;
    bool whole;
  };
  const Expected kFields[] = {
      {"centreHz", 20, 20000, false},   {"fullBoostDb", -24, 24, false}, {"q", 0.1, 10, false},
      {"inputGainDb", -20, 20, false},  {"outputGainDb", -20, 20, false}, {"boostCeilingDb", 0, 20, true},
      {"slopeSelect", 0, 500, true},
  };
  // Fatal, because the loop below indexes limits up to the expected count. The order of the fields
  // is checked too: entry i must be the field at i.
  ASSERT_EQ(limits.size(), std::size(kFields));
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    SCOPED_TRACE(kFields[i].name);
    EXPECT_EQ(limits[i]["name"], kFields[i].name);
    // Exact comparison works even for 0.1, since the JSON library writes a double with enough
    // digits to read back the same value.
    EXPECT_EQ(limits[i]["min"].get<double>(), kFields[i].min);
    EXPECT_EQ(limits[i]["max"].get<double>(), kFields[i].max);
    EXPECT_EQ(limits[i]["whole"], kFields[i].whole);
    EXPECT_FALSE(limits[i]["reason"].get<std::string>().empty());
  }
  // One default centre for each of the two sections, the same 544 and 2525 Hz as in
  // builtinTuningJson().
  EXPECT_EQ(limits[0]["defaults"], Json::array({544, 2525}));
}

TEST_F(UiServerTest, StateGivesTheProductsVerdictInItsOwnWords) {
  // Read before anything is written, so this is the verdict on a fresh store, where the enable
  // switch does not exist yet.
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

  // An 888-byte blob: the product's parser refuses it, and says why.
  const std::vector<uint8_t> shortBlob(888, 0);
  // Written straight to the store because the API does not let such a blob in: the import of 888
  // bytes is refused with 422 further down.
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, shortBlob), ERROR_SUCCESS);
  a = get("/api/state", auth());
  EXPECT_FALSE(a.json["effectRuns"]);
  EXPECT_EQ(a.json["summary"],
            "audio passes through unchanged: ClarivoxData is REG_BINARY, 888 bytes (refused: not 16056 bytes)");
  // A refused blob has no tuning to show, so the field is null and not the last good tuning.
  EXPECT_TRUE(a.json["tuning"].is_null());
}

TEST_F(UiServerTest, SwitchesWriteTheStoreAtOnce) {
  resetStore();
  struct Case {
    const char* name;
    const WCHAR* value;
    bool on;
  };
  // The order matters: auto-volume is turned on and later off again, so the last case checks a
  // change back and not just a first write.
  const Case cases[] = {{"auto-volume", kValueAutoVolume, true}, {"log", kValueLog, true},
                        {"enabled", kValueClarivoxEnabled, false}, {"auto-volume", kValueAutoVolume, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = postJson("/api/switch", {{"name", c.name}, {"on", c.on}});
    ASSERT_EQ(a.status, 200) << a.body;
    // Reads the store right after the reply, which shows that a switch needs no separate apply.
    // The reply itself must carry the new position too.
    EXPECT_EQ(cli::describeStored(cli::readSetting(c.value)), c.on ? "REG_DWORD 1" : "REG_DWORD 0");
    EXPECT_EQ(a.json["switches"][c.name]["on"], c.on);
  }
  // The loop leaves both of these off, and the summary checked below needs both on.
  ASSERT_EQ(postJson("/api/switch", {{"name", "enabled"}, {"on", true}}).status, 200);
  ASSERT_EQ(postJson("/api/switch", {{"name", "auto-volume"}, {"on", true}}).status, 200);
  EXPECT_EQ(get("/api/state", auth()).json["summary"],
            "the effect runs: streams at 44100 and 48000 Hz go through the equaliser and the "
            "automatic level control");
}

TEST_F(UiServerTest, PreviewDrawsThePeaksTheCookbookFilterHas) {
  Json t = builtinTuningJson();
  // Section 1 gets 10 dB in place of 19, so the two sections have different expected peaks: 3.16
  // and 2.63 dB at step 100, 6.32 and 5.26 dB at step 200, 12 and 10 dB at step 400.
  t["sections"][1]["boostDb"] = 10.0;
  const Answer a = postJson("/api/preview", {{"tuning", t}, {"steps", {100, 200, 400}}});
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& f = a.json["frequencies"];
  ASSERT_EQ(a.json["curves"].size(), 3u);
  const double boosts[] = {12.0, 10.0};
  for (const Json& c : a.json["curves"]) {
    // Taken from the curve itself, so the expected peak belongs to the step the server says it
    // drew, whatever the order of the curves.
    const int step = c["step"];
    for (int s = 0; s < 2; ++s) {
      const Json& ys = c[s == 0 ? "section0" : "section1"];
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
  // The levels are the shared axis of the law's series, so a series must have one boost for each
  // level.
  EXPECT_EQ(a.json["law"]["levelsDbfs"].size(), a.json["law"]["series"][0]["boostDb"].size());
  // The reported peaks are held to 0.001 dB and 1 Hz, much tighter than the 0.02 dB allowed for
  // the highest drawn point, so they cannot simply be read off a coarse grid.
  EXPECT_NEAR(a.json["peaks"][1]["db"].get<double>(), 10.0, 1e-3);
  EXPECT_NEAR(a.json["peaks"][1]["hz"].get<double>(), 2525.0, 1.0);
}

TEST_F(UiServerTest, ApplyWritesTheDesignedBlobAndRevertReadsItBack) {
  resetStore();
  Json t = builtinTuningJson();
  // This section and the fields below are moved away from the built-in values, so a field lost on
  // the way to the store or back would show as a difference.
  t["sections"][0] = {{"hz", 180.5}, {"boostDb", 9.25}, {"q", 0.707}};
  t["rate"] = 48000;
  // Must go with the gains below: the baseline asks for the default gains, and the test wants its
  // own -3.5 and 2 dB stored.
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
  // Both sides use the same design function, so this checks that the call passes the request on
  // and stores the bytes unchanged, not that the filter mathematics are right.
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bm::encode(bm::designBlob(expected)));
  // What Revert shows: the tuning the store now holds.
  EXPECT_EQ(a.json["tuning"], t) << a.json["tuning"].dump();
  EXPECT_TRUE(a.json["tuningExact"]);
  EXPECT_TRUE(a.json["effectRuns"]);
}

TEST_F(UiServerTest, TheEndpointPanelIsThereOnlyWhereThePlatformHasOne) {
  // The fixture's service has no panel, so listing and attaching both end in 404, even with a
  // valid token and body.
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
  // Called directly, with no server in between, so no token or Host header is involved here.
  Service withPanel(panel);
  EXPECT_TRUE(Json::parse(withPanel.state().body)["endpoints"]["supported"]);
  EXPECT_EQ(Json::parse(withPanel.endpoints().body)["findings"][0], "all well");
  EXPECT_EQ(withPanel.attach(R"({"id":"{0.0.0.00000000}.{a}"})").status, 200);
  EXPECT_EQ(withPanel.detach(R"({"id":"b"})").status, 200);
  // Text that is not JSON is refused before the panel is asked: the list checked next holds two
  // calls, not three.
  EXPECT_EQ(withPanel.attach("not json").status, 400);
  EXPECT_EQ(calls, (std::vector<std::string>{"attach {0.0.0.00000000}.{a}", "detach b"}));
}

TEST_F(UiServerTest, CallsFromSeveralConnectionsAtOnceAreAnsweredWhole) {
  resetStore();
  const std::string body = Json{{"tuning", builtinTuningJson()}}.dump();
  // The reference answer, taken while nothing else runs. A preview depends on its request, not on
  // the store, so the log switches written by the threads must not alter it.
  const std::string alone = post("/api/preview", body, auth()).body;
  ASSERT_FALSE(alone.empty());
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // Sized before the threads start and never resized, and each thread writes only its own element,
  // so no lock is needed.
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run; the rest is
    // shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      // A client for each thread, so the calls arrive on separate connections and do not queue
      // behind one another in client_.
      LoopbackClient client(port_);
      for (int r = 0; r < kRounds; ++r) {
        if (client.post("/api/preview", body, "application/json", auth()).body != alone) {
          problems[t] = "a preview differed";
        }
        // Neighbouring threads write opposite values in the same round: in round 0 threads 0 and 2
        // send true, threads 1 and 3 false. The final value is therefore not checked.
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
  // Runs on a fresh store without resetStore(), so the reset has to create the blob and not just
  // replace one.
  ASSERT_EQ(post("/api/reset", "", auth()).status, 200);
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bm::encode(bm::builtinBlob()));
}

TEST_F(UiServerTest, ExportedSettingsImportBackUnchanged) {
  resetStore();
  ASSERT_EQ(postJson("/api/switch", {{"name", "log"}, {"on", true}}).status, 200);
  Json t = builtinTuningJson();
  // 7.5 dB in place of 19 makes the stored blob differ from the built-in one, which the reset
  // before the import puts back.
  t["sections"][1]["boostDb"] = 7.5;
  ASSERT_EQ(postJson("/api/apply", {{"tuning", t}}).status, 200);
  const Snapshot before = snapshot();

  // Goes to client_ directly because Answer does not keep the Content-Disposition header.
  const HttpReply exported = client_->get("/api/export", auth());
  ASSERT_TRUE(exported.answered) << exported.error;
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.contentDisposition, "attachment; filename=\"clarivox-settings.reg\"");
  rf::RegDocument doc;
  rf::ParseError err;
  const std::vector<uint8_t> bytes(exported.body.begin(), exported.body.end());
  ASSERT_TRUE(rf::parseRegFile(bytes, doc, err)) << err.message;
  // Fatal, because the next lines read sections[0]. The file must hold one key with the same four
  // values that snapshot() reads.
  ASSERT_EQ(doc.sections.size(), 1u);
  EXPECT_EQ(platform::toUtf8(doc.sections[0].key), cli::kSettingsKeyDisplay);
  EXPECT_EQ(doc.sections[0].values.size(), 4u);

  resetStore();
  // Shows that there is something to restore; without a difference here the final comparison would
  // pass even if the import did nothing.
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
  s.values.push_back({platform::toWide("ClarivoxEnabled"), false, REG_DWORD,
                      {static_cast<uint8_t>(enabled), 0, 0, 0}, 0});
  doc.sections.push_back(s);
  const std::vector<uint8_t> bytes = rf::writeRegFile(doc, rf::Encoding::utf8);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(UiServerTest, BadRequestsAreRefusedAndLeaveTheStoreAsItWas) {
  const std::string good = Json{{"tuning", builtinTuningJson()}}.dump();
  // Replaces one value by JSON pointer, for instance /sections/0/hz, in a fresh baseline, so a
  // case has a single reason to be refused.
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
  // Patched as text, because the JSON library would write a NaN number as null. The searched text
  // is 12 characters long and first occurs in section 0, as section 1 has 19.
  nanBody.replace(nanBody.find("\"boostDb\":12"), 12, "\"boostDb\":NaN");
  std::string hugeBody = good;
  // Valid JSON syntax, but beyond the largest double, about 1.8e308, so it is the number
  // conversion that must refuse it.
  hugeBody.replace(hugeBody.find("\"boostDb\":12"), 12, "\"boostDb\":1e999");
  bm::Blob unstable = bm::builtinBlob();
  // The table holds -a2, so a2 is 1.5, the product of the two poles. The value is finite and below
  // 8, so only the stability check can object.
  unstable.at(bm::kNegA2, 0, 7) = -1.5f;  // a pole outside the unit circle
  const std::string key = cli::kSettingsKeyDisplay;
  // 1 << 20 is 1048576 bytes, four times the 256 KiB cap.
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
       "sections[0].hz = 20001 is outside 20..20000"},
      {"centre not below half the rate", "/api/apply",
       [] {
         Json t = builtinTuningJson();
         // Half of 8000 is exactly the centre of 4000 Hz, so this pins the limit as exclusive.
         // 4000 lies within 20..20000, so the table's own range does not catch it first.
         t["rate"] = 8000;
         t["sections"][1]["hz"] = 4000;
         return Json{{"tuning", t}}.dump();
       }(),
       auth(), 422, "sections[1].hz = 4000 is not below half the rate, 4000 Hz"},
      {"boost too large", "/api/apply", with("/sections/1/boostDb", 25), auth(), 422,
       "sections[1].boostDb = 25 is outside -24..24"},
      {"ceiling above where the filter bank falls back", "/api/apply", with("/ceilingDb", 21), auth(), 422,
       "ceilingDb = 21 is outside 0..20"},
      {"slope selector beyond the law's last slope", "/api/apply", with("/slopeSelect", 501), auth(), 422,
       "slopeSelect = 501 is outside 0..500"},
      {"Q of zero", "/api/apply", with("/sections/1/q", 0), auth(), 422, "sections[1].q = 0 is outside 0.1..10"},
      {"negative Q", "/api/preview", with("/sections/0/q", -1), auth(), 422, "sections[0].q = -1 is outside"},
      {"null (NaN from the page)", "/api/apply", with("/sections/0/hz", nullptr), auth(), 422,
       "sections[0].hz is not a number"},
      {"text for a number", "/api/apply", with("/ceilingDb", "14"), auth(), 422, "ceilingDb is not a number"},
      {"fractional ceiling", "/api/apply", with("/ceilingDb", 14.5), auth(), 422, "ceilingDb must be a whole number"},
      {"rate out of range", "/api/apply", with("/rate", 1000), auth(), 422, "rate = 1000 is outside"},
      {"gain out of range", "/api/apply",
       [] {
         Json t = builtinTuningJson();
         // Turned off so that the gain of 25 dB is a value the request really asks for and must be
         // judged.
         t["defaultGains"] = false;
         t["inputGainDb"] = 25;
         return Json{{"tuning", t}}.dump();
       }(),
       auth(), 422, "inputGainDb = 25 is outside -20..20"},
      {"missing field", "/api/apply", without("slopeSelect"), auth(), 422, "slopeSelect is missing"},
      {"one section", "/api/apply", with("/sections", Json::array({{{"hz", 544}, {"boostDb", 12}, {"q", 1}}})),
       auth(), 422, "sections must be a list of two sections"},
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
  resetStore();
  ASSERT_EQ(postJson("/api/switch", {{"name", "auto-volume"}, {"on", true}}).status, 200);
  // Taken after the store has been filled, so a refused call that resets, clears or overwrites one
  // of the four values is noticed.
  const Snapshot before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = post(c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The is_object() test comes first because value() throws on anything else, which would end
    // the test at this case instead of reporting it.
    const std::string error = a.json.is_object() ? a.json.value("error", "") : "";
    EXPECT_FALSE(error.empty()) << "no message: " << a.body;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Compared inside the loop, so a change is reported under the name of the case that first made
    // it.
    EXPECT_EQ(snapshot(), before) << "the store changed";
  }
  // Bodies the cap cannot measure beforehand: chunked, or compressed.
  const std::string port = std::to_string(port_);
  struct Raw {
    const char* what;
    std::string request;
    const char* answer;
  };
  // Spelled out by hand, since post() announces a body's length and this request must not.
  // Connection: close lets the server end the connection after its reply.
  std::string chunked = "POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Cvx-Token: " + kToken +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Each chunk is 0x10000 = 65536 spaces behind its size in hex; sixteen make 1048576 bytes. The
  // chunk of size 0 after the loop ends the body.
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
    // rfind from position 0 matches only at the start, so this compares the status line. The body
    // must still be the JSON error that other refusals carry.
    EXPECT_EQ(reply.rfind(r.answer, 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("{\"error\":\"refused: "), std::string::npos) << reply.substr(0, 400);
    EXPECT_EQ(snapshot(), before) << "the store changed";
  }

  // Reading is guarded as writing is.
  EXPECT_EQ(get("/api/state", {}).status, 401);
  EXPECT_EQ(get("/api/export", {{kTokenHeader, "x"}}).status, 403);
  // localhost with the right port is accepted beside 127.0.0.1. The page itself needs no token,
  // but the next line shows that it is still refused under a foreign Host.
  EXPECT_EQ(get("/api/state", auth({{"Host", "localhost:" + std::to_string(port_)}})).status, 200);
  EXPECT_EQ(get("/", {{"Host", "rebound.example"}}).status, 403);
}

}  // namespace
}  // namespace velcvx::tools::ui
