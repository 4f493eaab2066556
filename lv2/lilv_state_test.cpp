// The plugin's state as LV2 hosts keep it, through Debian's lilv (what
// Ardour, Carla and jalv save presets and sessions with): a state taken from
// a running instance holds every control and the tuning file, survives a
// round trip through its Turtle text, and restored into a fresh instance
// gives back every control value and the tuning file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velcvx::lv2 {
namespace {

namespace fs = std::filesystem;

// SetUp looks the plugin up by this exact text. This test does not include clarivox_uris.h, so a
// change to either URI there has to be repeated here by hand.
constexpr const char* kUri = "urn:velmora:clarivox";
constexpr const char* kTuning = "urn:velmora:clarivox#tuning";

// The controls of clarivox.ttl with values other than their defaults.
const std::map<std::string, float> kControls = {
    {"enabled", 1.0f},      {"auto_volume", 1.0f},  {"low_freq", 610.0f},    {"low_boost", 7.5f},
    {"low_q", 0.8f},        {"high_freq", 2900.0f}, {"high_boost", 11.0f},   {"high_q", 1.3f},
    {"input_gain", -2.5f},  {"output_gain", 1.5f},  {"boost_ceiling", 12.0f}, {"slope_select", 300.0f}};

// A small urid:map and urid:unmap pair. URIs are numbered from 1 in the order they are first asked
// for, since LV2 keeps 0 for "no URID": the first URI sits in uris[0] and gets 1, the next gets 2.
// Both feature structs hold `this` as their handle, so an object must stay at its address: a
// copy's handles would still lead to the original.
struct UridMap {
  std::vector<std::string> uris;
  LV2_URID_Map map{this, &UridMap::mapUri};
  LV2_URID_Unmap unmap{this, &UridMap::unmapUrid};
  static LV2_URID mapUri(LV2_URID_Map_Handle h, const char* uri) {
    auto& self = *static_cast<UridMap*>(h);
    for (size_t i = 0; i < self.uris.size(); ++i) {
      if (self.uris[i] == uri) return static_cast<LV2_URID>(i + 1);
    }
    self.uris.emplace_back(uri);
    // The size after the append is the 1-based number of the new entry, the same value the search
    // above returns when the URI is asked for again.
    return static_cast<LV2_URID>(self.uris.size());
  }
  static const char* unmapUrid(LV2_URID_Unmap_Handle h, LV2_URID urid) {
    auto& self = *static_cast<UridMap*>(h);
    // 0 and numbers not yet handed out give null.
    return urid >= 1 && urid <= self.uris.size() ? self.uris[urid - 1].c_str() : nullptr;
  }
};

// One instance with its ports: the controls by symbol, audio buffers, and
// the two atom ports.
struct Instance {
  LilvInstance* instance = nullptr;
  // The plugin's control ports point straight at these values. Entries of a std::map keep their
  // address when others are added, so writing controls[symbol] reaches the plugin at its next run
  // without connecting again.
  std::map<std::string, float> controls;
  std::map<std::string, uint32_t> index;
  // 256 frames, the block length runWithMessage passes to run(); a longer run needs larger
  // buffers.
  std::array<float, 256> inL{}, inR{}, outL{}, outR{};
  // LV2 atoms must start on a 64-bit boundary.
  alignas(8) std::array<uint8_t, 4096> control{};
  alignas(8) std::array<uint8_t, 4096> notify{};
};

// Loads the bundle through lilv for each test, makes a real tuning file with the cvx tool, and
// owns the instances a test creates. The two port callbacks are static because lilv calls them as
// plain functions; they find the fixture through `data` and the instance through saving_ or
// restoring_.
class LilvStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the world loads its bundles, so that lilv searches the test's bundles and not the
    // installed ones.
    setenv("LV2_PATH", VELCVX_LV2_BUNDLES, 1);
    world_ = lilv_world_new();
    lilv_world_load_all(world_);
    LilvNode* uri = lilv_new_uri(world_, kUri);
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    ASSERT_NE(plugin_, nullptr) << "no " << kUri << " on " << VELCVX_LV2_BUNDLES;
    // mkdtemp writes the chosen name over the X's in the string itself, so `pattern` holds the
    // real folder afterwards.
    std::string pattern = (fs::temp_directory_path() / "lilv-state-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    blob_ = dir_ + "/tuned.blob";
    // The time limit turns a hanging tool into a nonzero exit, which fails the assertion below.
    const std::string make = std::string("timeout 60 ") + VELCVX_CVX_PATH + " blob make --section0 700,10,2 " + blob_ +
                             " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  // GoogleTest also calls this after a failed assertion in SetUp, hence the checks for null and
  // for an empty path. Instances go before the world, which owns the plugin data they came from.
  void TearDown() override {
    for (Instance* i : instances_) {
      if (i->instance != nullptr) lilv_instance_free(i->instance);
      delete i;
    }
    if (world_ != nullptr) lilv_world_free(world_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Creates an instance with each port connected and its controls at the .ttl defaults. The
  // fixture keeps ownership; the reference is good until TearDown.
  Instance& instantiate() {
    // On the heap, because the ports point into the object: growth of instances_ moves only the
    // pointers.
    auto* i = new Instance();
    instances_.push_back(i);
    i->instance = lilv_plugin_instantiate(plugin_, 48000.0, features_);
    // EXPECT rather than ASSERT, as a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_NE(i->instance, nullptr);
    for (uint32_t p = 0; p < lilv_plugin_get_num_ports(plugin_); ++p) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, p);
      const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
      i->index[symbol] = p;
      LilvNode* def = nullptr;
      lilv_port_get_range(plugin_, port, &def, nullptr, nullptr);
      // A port that states no default starts at 0.
      i->controls[symbol] = def != nullptr ? lilv_node_as_float(def) : 0.0f;
      lilv_node_free(def);
    }
    // This first points every port at a float, audio and atom ports included. The six calls that
    // follow give those ports their real buffers, so they must come after it.
    for (auto& [symbol, value] : i->controls) lilv_instance_connect_port(i->instance, i->index[symbol], &value);
    lilv_instance_connect_port(i->instance, i->index["in_l"], i->inL.data());
    lilv_instance_connect_port(i->instance, i->index["in_r"], i->inR.data());
    lilv_instance_connect_port(i->instance, i->index["out_l"], i->outL.data());
    lilv_instance_connect_port(i->instance, i->index["out_r"], i->outR.data());
    lilv_instance_connect_port(i->instance, i->index["control"], i->control.data());
    lilv_instance_connect_port(i->instance, i->index["notify"], i->notify.data());
    // A zero-filled buffer is not a valid atom sequence, so the control port gets an empty one
    // before any run.
    emptyControl(*i);
    return *i;
  }

  // Writes a sequence with no events: an atom header whose size is 8, covering only the sequence's
  // own unit and padding fields.
  void emptyControl(Instance& i) {
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &map_.map);
    lv2_atom_forge_set_buffer(&forge, i.control.data(), i.control.size());
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_sequence_head(&forge, &frame, 0);
    lv2_atom_forge_pop(&forge, &frame);
  }

  // One run with a patch:Set of the tuning file (or a patch:Get when
  // `path` is null) in the control port; returns the path the plugin
  // notified, if any.
  std::string runWithMessage(Instance& i, const char* path) {
    // The message is one event at frame 0, built in nested order: sequence, time stamp, object,
    // then key and value pairs. The forge adds the terminating zero to the path itself, so the
    // length passed leaves it out.
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &map_.map);
    lv2_atom_forge_set_buffer(&forge, i.control.data(), i.control.size());
    LV2_Atom_Forge_Frame sequence, object;
    lv2_atom_forge_sequence_head(&forge, &sequence, 0);
    lv2_atom_forge_frame_time(&forge, 0);
    if (path != nullptr) {
      lv2_atom_forge_object(&forge, &object, 0, map(LV2_PATCH__Set));
      lv2_atom_forge_key(&forge, map(LV2_PATCH__property));
      lv2_atom_forge_urid(&forge, map(kTuning));
      lv2_atom_forge_key(&forge, map(LV2_PATCH__value));
      lv2_atom_forge_path(&forge, path, static_cast<uint32_t>(std::strlen(path)));
    } else {
      lv2_atom_forge_object(&forge, &object, 0, map(LV2_PATCH__Get));
    }
    // Frames are closed innermost first; the forge keeps them as a stack.
    lv2_atom_forge_pop(&forge, &object);
    lv2_atom_forge_pop(&forge, &sequence);
    // Before each run an output atom port must tell the plugin how much room it has: a Chunk of
    // 4096 - 8 = 4088 bytes. The plugin replaces this header with its own sequence, so it is
    // written anew every time.
    auto* notify = reinterpret_cast<LV2_Atom*>(i.notify.data());
    notify->size = static_cast<uint32_t>(i.notify.size() - sizeof(LV2_Atom));
    notify->type = map(LV2_ATOM__Chunk);
    lilv_instance_run(i.instance, 256);
    emptyControl(i);
    // Stays empty when no event carries a path, so "" stands both for no notification and for an
    // empty path. With several, the last one wins.
    std::string notified;
    const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(i.notify.data());
    LV2_ATOM_SEQUENCE_FOREACH(seq, event) {
      const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
      const LV2_Atom* value = nullptr;
      lv2_atom_object_get(obj, map(LV2_PATCH__value), &value, 0);
      if (value != nullptr && value->type == map(LV2_ATOM__Path)) {
        notified = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
      }
    }
    return notified;
  }

  LV2_URID map(const char* uri) { return map_.map.map(map_.map.handle, uri); }

  // Hands lilv the current value of a port while a state is taken; saving_ must be set first. Null
  // leaves the port out, as for latency, which the plugin reports and a state should not set.
  static const void* portValue(const char* symbol, void* data, uint32_t* size, uint32_t* type) {
    auto& self = *static_cast<LilvStateTest*>(data);
    const auto found = self.saving_->controls.find(symbol);
    if (found == self.saving_->controls.end() || symbol == std::string("latency")) return nullptr;
    *size = sizeof(float);
    *type = self.map(LV2_ATOM__Float);
    return &found->second;
  }
  // Takes a restored value into the map the ports point at; restoring_ must be set first. Values
  // of another type or size are ignored.
  static void setPortValue(const char* symbol, void* data, const void* value, uint32_t size, uint32_t type) {
    auto& self = *static_cast<LilvStateTest*>(data);
    if (size == sizeof(float) && type == self.map(LV2_ATOM__Float)) {
      std::memcpy(&self.restoring_->controls[symbol], value, sizeof(float));
    }
  }

  UridMap map_;
  LV2_Feature mapFeature_{LV2_URID__map, &map_.map};
  LV2_Feature unmapFeature_{LV2_URID__unmap, &map_.unmap};
  // LV2 feature lists end with a null pointer.
  const LV2_Feature* features_[3] = {&mapFeature_, &unmapFeature_, nullptr};
  LilvWorld* world_ = nullptr;
  const LilvPlugin* plugin_ = nullptr;
  std::vector<Instance*> instances_;
  std::string dir_, blob_;
  Instance* saving_ = nullptr;
  Instance* restoring_ = nullptr;
};

TEST_F(LilvStateTest, StateKeepsEveryControlAndTheTuningFile) {
  Instance& first = instantiate();
  // Written after the ports are connected; the first run already sees them.
  for (const auto& [symbol, value] : kControls) first.controls[symbol] = value;
  lilv_instance_activate(first.instance);
  // No worker here (lilv's instance gives none): the file is read in run().
  EXPECT_EQ(runWithMessage(first, blob_.c_str()), blob_);

  saving_ = &first;
  // The four null arguments are lilv's directories for state files. With none given, the text is
  // expected to name the tuning file by its full path, which the search for blob_ below checks.
  LilvState* state = lilv_state_new_from_instance(plugin_, first.instance, &map_.map, nullptr, nullptr, nullptr,
                                                  nullptr, &LilvStateTest::portValue, this, 0, features_);
  ASSERT_NE(state, nullptr);
  char* text = lilv_state_to_string(world_, &map_.map, &map_.unmap, state, "urn:velmora:clarivox:test-state", nullptr);
  ASSERT_NE(text, nullptr);
  const std::string turtle = text;
  EXPECT_NE(turtle.find(blob_), std::string::npos) << turtle;
  // Only the symbols are looked for in the text; the values are compared after the restore.
  for (const auto& [symbol, value] : kControls) EXPECT_NE(turtle.find(symbol), std::string::npos) << symbol;
  LilvState* back = lilv_state_new_from_string(world_, &map_.map, text);
  lilv_free(text);
  // With the first state gone, the second instance can get its values only from the parsed text.
  lilv_state_free(state);
  ASSERT_NE(back, nullptr);

  Instance& second = instantiate();
  restoring_ = &second;
  lilv_state_restore(back, second.instance, &LilvStateTest::setPortValue, this, 0, features_);
  lilv_state_free(back);
  // Compared exactly, so values such as 0.8 must come through the Turtle text without rounding.
  for (const auto& [symbol, value] : kControls) EXPECT_EQ(second.controls[symbol], value) << symbol;
  lilv_instance_activate(second.instance);
  // A patch:Get makes the plugin report the file in force. The same run updates the latency port
  // checked next: 1264 with level control, where lv2apply_test.cpp expects 1024 without it.
  EXPECT_EQ(runWithMessage(second, nullptr), blob_);
  // Latency of the restored controls: the level control is on.
  EXPECT_EQ(second.controls["latency"], 1264.0f);
}

// A state saved with no tuning file restores as no file, through lilv's
// Turtle and its files on disk: restore succeeds and the controls tune, also
// in an instance that had a file in force.
TEST_F(LilvStateTest, StateWithNoTuningFileRestoresAsNone) {
  Instance& first = instantiate();
  for (const auto& [symbol, value] : kControls) first.controls[symbol] = value;
  lilv_instance_activate(first.instance);
  // A run with no patch:Set before it, so the state is taken with no file chosen.
  runWithMessage(first, nullptr);
  saving_ = &first;
  LilvState* state = lilv_state_new_from_instance(plugin_, first.instance, &map_.map, nullptr, nullptr, nullptr,
                                                  nullptr, &LilvStateTest::portValue, this, 0, features_);
  ASSERT_NE(state, nullptr);
  const std::string saved = dir_ + "/saved.lv2";
  ASSERT_EQ(lilv_state_save(world_, &map_.map, &map_.unmap, state, nullptr, saved.c_str(), "state.ttl"), 0);
  lilv_state_free(state);
  // With a null subject, lilv takes the file's own URI as the state's.
  LilvState* back = lilv_state_new_from_file(world_, &map_.map, nullptr, (saved + "/state.ttl").c_str());
  ASSERT_NE(back, nullptr);

  Instance& second = instantiate();
  lilv_instance_activate(second.instance);
  // Puts a file in force first; otherwise the empty answer after the restore would prove nothing.
  EXPECT_EQ(runWithMessage(second, blob_.c_str()), blob_);
  restoring_ = &second;
  lilv_state_restore(back, second.instance, &LilvStateTest::setPortValue, this, 0, features_);
  lilv_state_free(back);
  for (const auto& [symbol, value] : kControls) EXPECT_EQ(second.controls[symbol], value) << symbol;
  EXPECT_EQ(runWithMessage(second, nullptr), "");
  // The restore itself succeeds (lilv does not say): through the interface.
  const auto* iface = static_cast<const LV2_State_Interface*>(
      lilv_instance_get_extension_data(second.instance, LV2_STATE__interface));
  ASSERT_NE(iface, nullptr);
  // The retrieve function answers null for every key, as a state without the tuning property
  // would.
  const LV2_State_Status status = iface->restore(
      lilv_instance_get_handle(second.instance),
      [](LV2_State_Handle, uint32_t, size_t*, uint32_t*, uint32_t*) -> const void* { return nullptr; }, nullptr, 0,
      features_);
  EXPECT_EQ(status, LV2_STATE_SUCCESS);
}

// A preset or state that names a FIFO as the tuning file: restore returns at
// once with an error (the host's control thread is never held), and the
// instance plays on.
TEST_F(LilvStateTest, RestoringAFifoDoesNotBlock) {
  // Opening a FIFO for reading normally waits until a writer appears, and here none does.
  const std::string fifo = dir_ + "/tuning.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Instance& target = instantiate();
  const auto* iface = static_cast<const LV2_State_Interface*>(
      lilv_instance_get_extension_data(target.instance, LV2_STATE__interface));
  ASSERT_NE(iface, nullptr);
  // The retrieve callback must be a plain function pointer, so its lambda captures nothing and
  // gets the path and URIDs through the handle.
  struct Stored {
    std::string path;
    LV2_URID tuning, pathType;
  } stored{fifo, map(kTuning), map(LV2_ATOM__Path)};
  auto retrieve = [](LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                     uint32_t* flags) -> const void* {
    const auto& s = *static_cast<const Stored*>(handle);
    if (key != s.tuning) return nullptr;
    *size = s.path.size() + 1;
    *type = s.pathType;
    *flags = LV2_STATE_IS_POD;
    return s.path.c_str();
  };
  std::promise<LV2_State_Status> result;
  std::future<LV2_State_Status> answer = result.get_future();
  // Restore runs on its own thread so that the test can stop waiting after 10 seconds. The thread
  // uses locals by reference, so it has to end before the test returns.
  std::thread thread([&] {
    result.set_value(iface->restore(lilv_instance_get_handle(target.instance), retrieve, &stored, 0, features_));
  });
  const bool inTime = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!inTime) {
    // Free the blocked open (a writer appears, then an end of file).
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    answer.wait();
  }
  // Joined before the fatal assertion: returning with the thread still joinable would end the
  // whole process.
  thread.join();
  ASSERT_TRUE(inTime) << "restore blocked on the FIFO";
  EXPECT_NE(answer.get(), LV2_STATE_SUCCESS);
  lilv_instance_activate(target.instance);
  // The failed restore left no tuning file in force, and the instance still runs and answers.
  EXPECT_EQ(runWithMessage(target, nullptr), "");
}

}  // namespace
}  // namespace velcvx::lv2
