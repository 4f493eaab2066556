// The Measure tab's calls over a real socket: a response file imported, a
// tuning designed from it, the errors in the page's words, and a whole
// measurement through a private headless PipeWire where a simulated laptop
// speaker stands between the sweep and the microphone
// (measure/testing/pipewire_room.sh), one measurement at a time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure/testing/simulated_speaker.h"
#include "ui/measure_panel.h"
#include "ui/testing/loopback_client.h"
#include "ui/testing/server_on_thread.h"
#include "ui/ui_server.h"
#include "ui/ui_service.h"

namespace velcvx::tools::ui {
namespace {

namespace fs = std::filesystem;
namespace ms = velcvx::measure;
using loopback::Headers;
using loopback::LoopbackClient;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Answer {
  int status = 0;
  Json json;
};

// A response file as REW exports it: '*' comments, "freq dB phase" lines,
// 1/48 octave apart from `loHz` to `hiHz`.
template <typename Level>
std::string responseFile(double loHz, double hiHz, Level level) {
  std::string text = "* Measurement data measured by another program\n* Freq(Hz) SPL(dB) Phase(degrees)\n";
  for (double f = loHz; f <= hiHz * 1.0001; f *= std::pow(2.0, 1.0 / 48.0)) {
    char line[96];
    std::snprintf(line, sizeof line, "%.4f %.5f 0.0\n", f, level(f));
    text += line;
  }
  return text;
}

class MeasurePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cvx-ui-measure-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    server_ = std::make_unique<testing::ServerOnThread>(service_, kToken);
    ASSERT_GT(server_->port(), 0) << server_->problem();
    client_ = std::make_unique<LoopbackClient>(server_->port());
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static Answer answer(const loopback::HttpReply& r) {
    EXPECT_TRUE(r.answered) << "no reply: " << r.error;
    return Answer{r.status, Json::parse(r.body, nullptr, false)};
  }
  Headers auth() const { return {{kTokenHeader, kToken}}; }
  Answer get(const std::string& path) { return answer(client_->get(path, auth())); }
  Answer postJson(const std::string& path, const Json& j) {
    return answer(client_->post(path, j.dump(), "application/json", auth()));
  }
  Answer postFile(const std::string& path, const std::string& bytes) {
    return answer(client_->post(path, bytes, "application/octet-stream", auth()));
  }

  // Polls the progress until the measurement ends (at most `seconds`).
  Answer finished(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Answer a;
    do {
      a = get("/api/measure/progress");
      if (a.status != 200 || !a.json.value("running", true)) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "the measurement did not end within " << seconds << " s";
    postJson("/api/measure/cancel", Json::object());
    return a;
  }

  fs::path dir_;
  Service service_;
  std::unique_ptr<testing::ServerOnThread> server_;
  std::unique_ptr<LoopbackClient> client_;
};

// A speaker that rises 3 dB an octave: a straight line in log-frequency,
// which the page's curve (1/24 octave) and the design's grid hold exactly.
double risingDb(double hz) { return 3.0 * std::log2(hz / 1000.0); }

TEST_F(MeasurePanelTest, ImportAndDesignForATiltedSpeaker) {
  const Answer imported = postFile("/api/measure/import", responseFile(20, 20000, risingDb));
  ASSERT_EQ(imported.status, 200) << imported.json.dump();
  const Json& m = imported.json["measured"];
  ASSERT_GT(m["hz"].size(), 200u);
  for (std::size_t i = 0; i < m["hz"].size(); i += 17) {
    EXPECT_NEAR(m["db"][i].get<double>(), risingDb(m["hz"][i].get<double>()), 0.01);
  }
  EXPECT_EQ(m["comments"][0], "Measurement data measured by another program");

  // To flat: a line of 3 dB/oct over 100 Hz..10 kHz (6.64 octaves), its mean
  // removed, is off by 3 * 6.64 / sqrt(12) dB RMS and half its span at worst.
  const double octaves = std::log2(100.0);
  const Answer flat = postJson("/api/measure/design", {{"target", "flat"}, {"rate", 48000}});
  ASSERT_EQ(flat.status, 200) << flat.json.dump();
  EXPECT_NEAR(flat.json["before"]["rmsDb"].get<double>(), 3.0 * octaves / std::sqrt(12.0), 0.1);
  EXPECT_NEAR(flat.json["before"]["peakDb"].get<double>(), 1.5 * octaves, 0.1);
  EXPECT_LT(flat.json["after"]["rmsDb"].get<double>(), flat.json["before"]["rmsDb"].get<double>());
  const std::size_t n = flat.json["hz"].size();
  ASSERT_GT(n, 10u);
  for (const char* curve : {"measured", "target", "predicted", "correction"}) EXPECT_EQ(flat.json[curve].size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(flat.json["predicted"][i].get<double>(),
                flat.json["measured"][i].get<double>() + flat.json["correction"][i].get<double>(), 1e-9);
  }
  // The design is a tuning the page's own Apply takes: the preview checks it.
  const Json& tuning = flat.json["tuning"];
  EXPECT_EQ(tuning["rate"], 48000);
  const Answer preview = postJson("/api/preview", {{"tuning", tuning}, {"steps", {0, 400}}});
  EXPECT_EQ(preview.status, 200) << preview.json.dump();

  // To its own shape: nothing to correct; the design keeps it within 1 dB.
  const Answer same = postJson("/api/measure/design", {{"target", "tilt:3dB/oct"}, {"rate", 44100}});
  ASSERT_EQ(same.status, 200) << same.json.dump();
  EXPECT_NEAR(same.json["before"]["rmsDb"].get<double>(), 0.0, 0.01);
  EXPECT_LE(same.json["after"]["peakDb"].get<double>(), 1.0);

  // A target file: the speaker's own response as target, as the tilt above.
  ASSERT_EQ(postFile("/api/measure/target", responseFile(20, 20000, risingDb)).status, 200);
  const Answer file = postJson("/api/measure/design", {{"target", "file"}});
  ASSERT_EQ(file.status, 200) << file.json.dump();
  EXPECT_NEAR(file.json["before"]["rmsDb"].get<double>(), 0.0, 0.01);
}

TEST_F(MeasurePanelTest, EachErrorIsSaidAndChangesNothing) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    bool file;
    int status;
    const char* says;
  };
  const auto flat = [](double) { return 0.0; };
  const Case beforeImport[] = {
      {"design before a measurement", "/api/measure/design", R"({"target": "flat"})", false, 409, "nothing measured yet"},
      {"not a measurement file", "/api/measure/import", "hello\nworld\n", true, 400, "not a measurement file"},
      {"an empty file", "/api/measure/import", "", true, 400, "the file is empty"},
      {"frequencies going down", "/api/measure/import", "100 1\n50 2\n", true, 400, "not a measurement file"},
  };
  for (const Case& c : beforeImport) {
    SCOPED_TRACE(c.what);
    const Answer a = c.file ? postFile(c.path, c.body) : postJson(c.path, Json::parse(c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.json.value("error", "").find(c.says), std::string::npos) << a.json.dump();
  }
  // A measurement of 200 Hz..5 kHz only: imported, but no design covers it.
  ASSERT_EQ(postFile("/api/measure/import", responseFile(200, 5000, flat)).status, 200);
  const Case afterImport[] = {
      {"a band not covered", "/api/measure/design", R"({"target": "flat"})", false, 422, "covers"},
      {"an unknown target", "/api/measure/design", R"({"target": "loud"})", false, 400, "target must be"},
      {"no target file", "/api/measure/design", R"({"target": "file"})", false, 409, "no target file"},
      {"another rate", "/api/measure/design", R"({"target": "flat", "rate": 96000})", false, 400, "44100 or 48000"},
      {"a sweep too long", "/api/measure/start", R"({"seconds": 100})", false, 400, "seconds must be"},
      {"repeats not whole", "/api/measure/start", R"({"repeats": 1.5})", false, 400, "whole number"},
      {"a device that is not text", "/api/measure/start", R"({"input": 3})", false, 400, "input must be text"},
  };
  for (const Case& c : afterImport) {
    SCOPED_TRACE(c.what);
    const Answer a = postJson(c.path, Json::parse(c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.json.value("error", "").find(c.says), std::string::npos) << a.json.dump();
  }
  // A bad file does not replace the measurement imported before it.
  EXPECT_EQ(postFile("/api/measure/import", "1 2 3\nx\n").status, 400);
  const Answer still = postJson("/api/measure/design", {{"target", "flat"}});
  EXPECT_NE(still.json.value("error", "").find("covers 200.."), std::string::npos) << still.json.dump();
}

// The command's options become the page's controls in every message.
TEST(MeasurePanelWords, OptionsBecomeThePagesControls) {
  const std::pair<const char*, const char*> cases[] = {
      {"nothing came from the capture side: no microphone? (connect one, or choose it with --input)",
       "nothing came from the capture side: no microphone? (connect one, or choose it under Microphone)"},
      {"is the playback device (--output) there?", "is the playback device (Speakers) there?"},
      {"the right ones? (--output, --input) x (--input)", "the right ones? (Speakers and Microphone) x (Microphone)"},
      {"use more repeats (--repeat)", "use more repeats (Repeats)"},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(inPageWords(from), to);
}

// A 32-bit float WAV at 48 kHz.
void writeWav(const fs::path& path, int channels, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 4);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);
  u16(static_cast<uint16_t>(channels));
  u32(48000);
  u32(48000u * 4u * static_cast<uint32_t>(channels));
  u16(static_cast<uint16_t>(4 * channels));
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The room runs a stand-in for cvx that marks that the graph is up and
// waits for the test to say it is done; the measurement itself is this
// server's, with its streams in the room's PipeWire.
class MeasureRoomTest : public MeasurePanelTest {
 protected:
  void startRoom() {
    const ms::testing_support::Device speaker = ms::testing_support::laptop();
    std::vector<float> impulse(4096, 0.0f);
    impulse[0] = 1.0f;
    writeWav(dir_ / "ir.wav", 1, speaker.play(impulse, impulse.size()));
    // 40 dB below the recorded sweep (which peaks near -12 dBFS).
    std::mt19937 random(5);
    std::normal_distribution<double> normal(0.0, std::pow(10.0, (-15.0 - 40.0) / 20.0));
    std::vector<float> noise(2 * 48000 * 30);
    for (float& v : noise) v = static_cast<float>(normal(random));
    writeWav(dir_ / "noise.wav", 2, noise);
    const std::string command = "bash '" VELCVX_ROOM_SCRIPT "' '" + dir_.string() + "' room '" +
                                (dir_ / "ir.wav").string() + "' '" + (dir_ / "noise.wav").string() +
                                "' -- bash -c 'touch \"$0/up\"; for i in $(seq 900); do [ -e \"$0/done\" ] && exit 0; "
                                "sleep 0.1; done; exit 1' '" + dir_.string() + "' 2>'" + (dir_ / "room.txt").string() + "'";
    room_ = std::thread([command] { (void)std::system(command.c_str()); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir_ / "up") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(dir_ / "up")) << "the room did not start";
    const std::string runtime = (dir_ / "runtime").string();
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
  }
  void TearDown() override {
    std::ofstream(dir_ / "done") << "";
    if (room_.joinable()) room_.join();
    MeasurePanelTest::TearDown();
  }
  std::thread room_;
};

TEST_F(MeasureRoomTest, MeasuresTheSimulatedLaptopOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(startRoom());
  const Answer devices = get("/api/measure/devices");
  ASSERT_EQ(devices.status, 200);
  EXPECT_TRUE(devices.json["canMeasure"].get<bool>());
  bool nullSink = false;
  for (const Json& d : devices.json["sinks"]) nullSink = nullSink || d["name"] == "null_sink";
  EXPECT_TRUE(nullSink) << devices.json.dump();

  const Answer started = postJson("/api/measure/start", {{"seconds", 1}, {"repeats", 2}});
  ASSERT_EQ(started.status, 202) << started.json.dump();
  EXPECT_TRUE(started.json["running"].get<bool>());
  const Answer second = postJson("/api/measure/start", {{"seconds", 1}});
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.json.value("error", "").find("a measurement is running"), std::string::npos);
  EXPECT_EQ(postFile("/api/measure/import", responseFile(20, 20000, risingDb)).status, 409);

  const Answer done = finished(60);
  ASSERT_TRUE(done.json["error"].is_null()) << done.json.dump() << "\n" << std::ifstream(dir_ / "room.txt").rdbuf();
  const Json& m = done.json["measured"];
  ASSERT_TRUE(m.is_object()) << done.json.dump();
  const ms::testing_support::Device speaker = ms::testing_support::laptop();
  int checked = 0;
  for (std::size_t i = 0; i < m["hz"].size(); ++i) {
    const double hz = m["hz"][i].get<double>();
    if (hz < 100 || hz > 10000) continue;
    EXPECT_NEAR(m["db"][i].get<double>(), speaker.smoothedDb(hz, 6), 0.5) << hz << " Hz";
    ++checked;
  }
  EXPECT_GT(checked, 100);
  const Answer design = postJson("/api/measure/design", {{"target", "flat"}, {"rate", 48000}});
  ASSERT_EQ(design.status, 200) << design.json.dump();
  EXPECT_LE(design.json["after"]["rmsDb"].get<double>(), design.json["before"]["rmsDb"].get<double>() * 2.0 / 3.0);

  // A second run finds its streams unlinked (the room links once); cancelled,
  // it ends at once and says so.
  ASSERT_EQ(postJson("/api/measure/start", {{"seconds", 1}, {"repeats", 1}}).status, 202);
  postJson("/api/measure/cancel", Json::object());
  const Answer cancelled = finished(10);
  EXPECT_NE(cancelled.json.value("error", "").find("cancelled"), std::string::npos) << cancelled.json.dump();
}

// Without PipeWire: the devices and the run say so in the page's words.
TEST_F(MeasurePanelTest, WithoutPipeWireSaysSo) {
  const fs::path runtime = dir_ / "empty-runtime";
  fs::create_directory(runtime);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  const Answer devices = get("/api/measure/devices");
  EXPECT_NE(devices.json["error"].get<std::string>().find("cannot reach PipeWire"), std::string::npos)
      << devices.json.dump();
  ASSERT_EQ(postJson("/api/measure/start", {{"seconds", 1}, {"repeats", 1}}).status, 202);
  const Answer failed = finished(20);
  EXPECT_NE(failed.json.value("error", "").find("cannot reach PipeWire"), std::string::npos) << failed.json.dump();
  EXPECT_TRUE(failed.json["measured"].is_null());
}

}  // namespace
}  // namespace velcvx::tools::ui
