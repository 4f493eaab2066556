/*
 * Keeps a live picture of the PipeWire graph (nodes, links, default devices) and changes defaults
 * and node controls through it. Opening a connection binds the registry, whose callbacks fill maps
 * in the shared State. Those callbacks run only while roundTrip runs the loop, so the picture is
 * as fresh as the last round trip. Requests are queued first and then followed by a round trip,
 * whose answer shows that the daemon has got past them. The snapshot side is plain data, searched
 * without touching the daemon.
 */
#include "pipewire/pipewire_graph.h"

#include <cerrno>
#include <cstring>
#include <ctime>

// libpipewire's calls are C macros (statement expressions, C casts): this
// file adapts them and is the only one that spells them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

namespace velcvx::tools::pipewire {

namespace {

// How long the daemon may take to answer one request.
constexpr int kAnswerSeconds = 5;

// A null dictionary and a missing key both give an empty string, so callers test only for empty.
std::string propertyOf(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? value : "";
}

// The whole text must be a decimal number: "42" gives 42, while "42x" stops at the x and gives
// SPA_ID_INVALID, as does a missing property.
uint32_t idOf(const spa_dict* props, const char* key) {
  const std::string text = propertyOf(props, key);
  if (text.empty()) return SPA_ID_INVALID;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  return *end == '\0' ? static_cast<uint32_t>(value) : SPA_ID_INVALID;
}

// libpipewire is set up once per process and never torn down: its
// deinitialisation is not meant to be followed by another pw_init.
void initOnce() {
  static const bool done = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace

// Everything the callbacks share. Listeners are given this object's raw address, and the hooks are
// linked into libpipewire's lists, so it must stay at one heap address for as long as the
// connection lives.
struct Connection::State {
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_metadata* metadata = nullptr;
  spa_source* timer = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook metadataListener{};

  std::map<uint32_t, GraphNode> nodes;
  std::map<uint32_t, GraphLink> links;
  // Set together with `metadata`, and SPA_ID_INVALID while none is bound. It lets onGlobalRemove
  // recognise the bound object among the removed ids.
  uint32_t metadataId = SPA_ID_INVALID;
  std::map<std::string, std::string> defaults;  // key -> JSON value

  // Sequence number of the latest sync. The three fields after it say how the wait ended:
  // answered, timed out, or failed with a text.
  int pendingSeq = -1;
  bool answered = false;
  bool timedOut = false;
  std::string error;

  // Releases in the reverse order of creation: proxies belong to the core, the core to the
  // context, and the context runs on the loop. The null checks let open() give up at any stage and
  // leave the cleanup to this destructor.
  ~State() {
    if (metadata != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    if (registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_main_loop_destroy(loop);
  }
};

namespace {

using State = Connection::State;

void onCoreDone(void* data, uint32_t id, int seq) {
  auto* state = static_cast<State*>(data);
  // Only the answer to the latest sync counts. After a timeout the old answer may still arrive
  // during the next wait, and its different number keeps it from ending that wait early.
  if (id == PW_ID_CORE && seq == state->pendingSeq) {
    state->answered = true;
    pw_main_loop_quit(state->loop);
  }
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* state = static_cast<State*>(data);
  // Errors on the core itself or a broken pipe end the connection's use. An error on another
  // object, such as a node that refuses a request, is passed over and the wait goes on.
  if (id == PW_ID_CORE || res == -EPIPE) {
    state->error = std::string("PipeWire: ") + (message != nullptr ? message : std::strerror(-res));
    pw_main_loop_quit(state->loop);
  }
}

// Listeners keep a pointer to this table, so it needs static storage. Events without a handler
// stay null, which libpipewire skips.
const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = onCoreDone;
  events.error = onCoreError;
  return events;
}();

// Mirrors the metadata's properties for subject 0, where the defaults live. A null key clears them
// all, a null value removes one key, and anything else stores the raw JSON, which is parsed only
// in snapshot().
int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
  auto* state = static_cast<State*>(data);
  if (subject != PW_ID_CORE) return 0;
  if (key == nullptr) {
    state->defaults.clear();
  } else if (value == nullptr) {
    state->defaults.erase(key);
  } else {
    state->defaults[key] = value;
  }
  return 0;
}

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = onMetadataProperty;
  return events;
}();

// Called for each object that exists when the registry is bound and for each one that appears
// later. Nodes and links are stored under their global id, which is what a removal names.
void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* state = static_cast<State*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    GraphNode node;
    node.id = id;
    node.name = propertyOf(props, PW_KEY_NODE_NAME);
    node.description = propertyOf(props, PW_KEY_NODE_DESCRIPTION);
    // A description is needed for display, so it falls back to the nick and then to the name. It
    // is empty only when all three are missing.
    if (node.description.empty()) node.description = propertyOf(props, PW_KEY_NODE_NICK);
    if (node.description.empty()) node.description = node.name;
    node.mediaClass = propertyOf(props, PW_KEY_MEDIA_CLASS);
    node.application = propertyOf(props, PW_KEY_APP_NAME);
    state->nodes[id] = node;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    const GraphLink link{idOf(props, PW_KEY_LINK_OUTPUT_NODE), idOf(props, PW_KEY_LINK_INPUT_NODE)};
    // A link missing either end can't be followed in the graph, so it is left out.
    if (link.outputNode != SPA_ID_INVALID && link.inputNode != SPA_ID_INVALID) state->links[id] = link;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && state->metadata == nullptr &&
             propertyOf(props, PW_KEY_METADATA_NAME) == "default") {
    // Only the first metadata object named "default" is bound. Its properties arrive as later
    // events, not from this call, which is why open() makes a second round trip.
    state->metadata = static_cast<pw_metadata*>(
        pw_registry_bind(state->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (state->metadata != nullptr) {
      state->metadataId = id;
      pw_metadata_add_listener(state->metadata, &state->metadataListener, &kMetadataEvents, state);
    }
  }
}

void onGlobalRemove(void* data, uint32_t id) {
  auto* state = static_cast<State*>(data);
  // The event doesn't tell the object's type. Global ids are shared by all types, so erasing from
  // both maps is right and an absent id does nothing.
  state->nodes.erase(id);
  state->links.erase(id);
  if (id == state->metadataId && state->metadata != nullptr) {
    // The hook comes off before its proxy is destroyed. Clearing the pointer and id lets onGlobal
    // bind a replacement if the metadata object appears again, and the defaults go because their
    // source has gone.
    spa_hook_remove(&state->metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(state->metadata));
    state->metadata = nullptr;
    state->metadataId = SPA_ID_INVALID;
    state->defaults.clear();
  }
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = onGlobal;
  events.global_remove = onGlobalRemove;
  return events;
}();

// Ends the wait in roundTrip, which turns the flag into its "did not answer" message.
void onTimeout(void* data, uint64_t) {
  auto* state = static_cast<State*>(data);
  state->timedOut = true;
  pw_main_loop_quit(state->loop);
}

}  // namespace

// Builds the connection stage by stage. On failure it returns null with `problem` set, and State's
// destructor releases what had been created so far.
std::unique_ptr<Connection> Connection::open(std::string& problem) {
  initOnce();
  auto state = std::make_unique<State>();
  state->loop = pw_main_loop_new(nullptr);
  if (state->loop == nullptr) {
    problem = std::string("cannot start a PipeWire loop: ") + std::strerror(errno);
    return nullptr;
  }
  state->context = pw_context_new(pw_main_loop_get_loop(state->loop), nullptr, 0);
  if (state->context == nullptr) {
    problem = std::string("cannot set up a PipeWire client: ") + std::strerror(errno);
    return nullptr;
  }
  state->core = pw_context_connect(state->context, nullptr, 0);
  if (state->core == nullptr) {
    problem = std::string("cannot reach PipeWire (is it running for this user?): ") + std::strerror(errno);
    return nullptr;
  }
  pw_core_add_listener(state->core, &state->coreListener, &kCoreEvents, state.get());
  state->registry = pw_core_get_registry(state->core, PW_VERSION_REGISTRY, 0);
  if (state->registry == nullptr) {
    problem = "PipeWire did not give its registry";
    return nullptr;
  }
  pw_registry_add_listener(state->registry, &state->registryListener, &kRegistryEvents, state.get());
  // The timer is created idle; roundTrip arms it for each wait and disarms it afterwards.
  state->timer = pw_loop_add_timer(pw_main_loop_get_loop(state->loop), onTimeout, state.get());
  // Moving the unique_ptr leaves the State object where it is, so the addresses already handed to
  // the listeners and the timer stay valid.
  std::unique_ptr<Connection> connection(new Connection(std::move(state)));
  // Two round trips: the first brings the globals, the second what the
  // metadata bound during the first holds.
  if (!connection->roundTrip(problem) || !connection->roundTrip(problem)) return nullptr;
  return connection;
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs State's full definition.
Connection::~Connection() = default;

// Sends a sync and runs the loop until its answer, a timeout or a fatal error. The daemon handles
// a client's requests in order, so the answer also means that the requests queued before it have
// been handled.
bool Connection::roundTrip(std::string& problem) {
  State& s = *state_;
  // `error` is never cleared, so after a fatal error each later call fails here at once instead of
  // waiting out the timeout.
  if (!s.error.empty()) {
    problem = s.error;
    return false;
  }
  s.answered = false;
  s.timedOut = false;
  s.pendingSeq = pw_core_sync(s.core, PW_ID_CORE, 0);
  // A zero interval makes this a single shot, counted from now because the last argument
  // (absolute) is false. The all-zero time further down disarms it, so it can't fire into a later
  // wait.
  timespec timeout{kAnswerSeconds, 0};
  timespec interval{0, 0};
  pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &timeout, &interval, false);
  while (!s.answered && !s.timedOut && s.error.empty()) pw_main_loop_run(s.loop);
  timespec off{0, 0};
  pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &off, &interval, false);
  if (!s.error.empty()) {
    problem = s.error;
    return false;
  }
  if (!s.answered) {
    problem = "PipeWire did not answer within " + std::to_string(kAnswerSeconds) + " s";
    return false;
  }
  return true;
}

// Refreshes the picture with a round trip, then copies it. On failure `out` is left as it was. The
// maps are ordered, so nodes come out by ascending id, and defaults whose JSON yields no name are
// dropped.
bool Connection::snapshot(GraphSnapshot& out, std::string& problem) {
  if (!roundTrip(problem)) return false;
  out = GraphSnapshot{};
  for (const auto& [id, node] : state_->nodes) out.nodes.push_back(node);
  for (const auto& [id, link] : state_->links) out.links.push_back(link);
  for (const auto& [key, json] : state_->defaults) {
    const std::string name = nodeNameOfDefault(json);
    if (!name.empty()) out.defaults[key] = name;
  }
  return true;
}

// With a node name it writes that default; with nullopt it removes the property, which PipeWire
// takes as a null type and value.
bool Connection::setDefault(const std::string& key, const std::optional<std::string>& nodeName,
                            std::string& problem) {
  if (state_->metadata == nullptr) {
    problem = "PipeWire has no default metadata (is its metadata module loaded?)";
    return false;
  }
  if (nodeName) {
    const std::string value = defaultForNode(*nodeName);
    pw_metadata_set_property(state_->metadata, PW_ID_CORE, key.c_str(), "Spa:String:JSON", value.c_str());
  } else {
    pw_metadata_set_property(state_->metadata, PW_ID_CORE, key.c_str(), nullptr, nullptr);
  }
  if (!roundTrip(problem)) return false;
  // The daemon has applied it once it answers; it does not echo a change to
  // the client that made it, so this client's view is updated here.
  if (nodeName) {
    state_->defaults[key] = defaultForNode(*nodeName);
  } else {
    state_->defaults.erase(key);
  }
  return true;
}

// Sends the controls as one Props object whose params struct alternates name and value: ("gain",
// 0.5), ("q", 2) becomes "gain", 0.5, "q", 2.0. They thus reach the node as a single change. The
// temporary node proxy is destroyed on success and failure alike.
bool Connection::setControls(uint32_t nodeId, const std::vector<std::pair<std::string, float>>& controls,
                             std::string& problem) {
  auto* node = static_cast<pw_node*>(
      pw_registry_bind(state_->registry, nodeId, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (node == nullptr) {
    problem = "cannot reach node " + std::to_string(nodeId) + ": " + std::strerror(errno);
    return false;
  }
  // Room for the fixed framing plus 128 bytes a control, so two controls get 1280 bytes. The
  // builder doesn't write past the end; if names are too long to fit, the final pop returns null
  // and nothing is sent.
  std::vector<uint8_t> buffer(1024 + 128 * controls.size());
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer.data(), static_cast<uint32_t>(buffer.size()));
  spa_pod_frame object{};
  spa_pod_frame params{};
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(&builder, SPA_PROP_params, 0);
  spa_pod_builder_push_struct(&builder, &params);
  for (const auto& [name, value] : controls) {
    spa_pod_builder_string(&builder, name.c_str());
    spa_pod_builder_float(&builder, value);
  }
  spa_pod_builder_pop(&builder, &params);
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &object));
  bool ok = pod != nullptr;
  if (!ok) {
    problem = "too many controls for one change";
  } else {
    pw_node_set_param(node, SPA_PARAM_Props, 0, pod);
    ok = roundTrip(problem);
  }
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
  return ok;
}

namespace {

// Passed to onNodeParam as its data. `seen` separates a node that answered with an empty params
// struct from one that hasn't answered with a params struct at all.
struct ParamReader {
  std::vector<std::pair<std::string, float>>* out = nullptr;
  bool seen = false;
};

// One Props object: its params struct of (name, value) pairs, the values
// floats, doubles or whole numbers as the node's version gives them.
void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
  auto* reader = static_cast<ParamReader*>(data);
  if (id != SPA_PARAM_Props || param == nullptr || !spa_pod_is_object(param)) return;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop = spa_pod_object_find_prop(object, nullptr, SPA_PROP_params);
  if (prop == nullptr || !spa_pod_is_struct(&prop->value)) return;
  reader->seen = true;
  const char* name = nullptr;
  const void* body = SPA_POD_BODY_CONST(&prop->value);
  const uint32_t size = SPA_POD_BODY_SIZE(&prop->value);
  for (auto* item = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, item);
       item = static_cast<const spa_pod*>(spa_pod_next(item))) {
    // A null `name` means a name is expected next, otherwise a value. For "gain", 0.5, "mode",
    // "x", "q", 2 the result is (gain, 0.5) and (q, 2.0): the text value is dropped with its name,
    // and the pairing stays in step.
    if (name == nullptr) {
      if (spa_pod_get_string(item, &name) < 0) name = nullptr;
      continue;
    }
    float f = 0.0f;
    double d = 0.0;
    int32_t i = 0;
    bool number = true;
    if (spa_pod_get_float(item, &f) == 0) {
    } else if (spa_pod_get_double(item, &d) == 0) {
      f = static_cast<float>(d);
    } else if (spa_pod_get_int(item, &i) == 0) {
      f = static_cast<float>(i);
    } else {
      number = false;
    }
    // `name` points into the event's own data, so it is copied into a string here, before the
    // callback returns.
    if (number) reader->out->emplace_back(name, f);
    name = nullptr;
  }
}

const pw_node_events kNodeEvents = [] {
  pw_node_events events{};
  events.version = PW_VERSION_NODE_EVENTS;
  events.param = onNodeParam;
  return events;
}();

}  // namespace

// Asks the node for its Props and waits until onNodeParam has seen a params struct. `out` is
// emptied first, and each matching event appends to it.
bool Connection::controls(uint32_t nodeId, std::vector<std::pair<std::string, float>>& out,
                          std::string& problem) {
  auto* node = static_cast<pw_node*>(
      pw_registry_bind(state_->registry, nodeId, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (node == nullptr) {
    problem = "cannot reach node " + std::to_string(nodeId) + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  ParamReader reader{&out, false};
  spa_hook listener{};
  pw_node_add_listener(node, &listener, &kNodeEvents, &reader);
  pw_node_enum_params(node, 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
  // A node hosted by another client may answer after the daemon's own
  // answer to the sync: a few round trips, each bounded.
  bool ok = roundTrip(problem);
  // At most four round trips in all. A failed one ends the loop, so a timeout isn't repeated.
  for (int i = 0; ok && !reader.seen && i < 3; ++i) ok = roundTrip(problem);
  if (ok && !reader.seen) {
    problem = "node " + std::to_string(nodeId) + " reports no controls";
    ok = false;
  }
  // `listener` and `reader` live on this stack frame, so the hook must come off before the
  // function returns, on the failure paths too.
  spa_hook_remove(&listener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
  return ok;
}

#pragma GCC diagnostic pop

// Names needn't be unique: the first match wins, which in a graph from snapshot() is the lowest
// id. The pointer refers into `nodes` and is valid only while that vector is unchanged.
const GraphNode* GraphSnapshot::node(const std::string& name) const {
  for (const GraphNode& n : nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

const GraphNode* GraphSnapshot::node(uint32_t id) const {
  for (const GraphNode& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

namespace {

// Walks the links in one direction: upstream matches `id` as the input and collects the outputs,
// downstream the reverse. PipeWire links join ports, so a stereo pair gives two links between the
// same nodes; the neighbour is listed once. Ends that aren't in the snapshot are skipped.
std::vector<const GraphNode*> linkedNodes(const GraphSnapshot& graph, uint32_t id, bool upstream) {
  std::vector<const GraphNode*> found;
  for (const GraphLink& link : graph.links) {
    const uint32_t self = upstream ? link.inputNode : link.outputNode;
    const uint32_t other = upstream ? link.outputNode : link.inputNode;
    if (self != id) continue;
    const GraphNode* node = graph.node(other);
    if (node == nullptr) continue;
    bool seen = false;
    for (const GraphNode* n : found) seen = seen || n == node;
    if (!seen) found.push_back(node);
  }
  return found;
}

}  // namespace

std::vector<const GraphNode*> GraphSnapshot::feeding(uint32_t id) const { return linkedNodes(*this, id, true); }
std::vector<const GraphNode*> GraphSnapshot::fedBy(uint32_t id) const { return linkedNodes(*this, id, false); }

// Returns an empty string when any piece is missing. For {"name":"speakers"} the key is at 1, the
// colon at 7 and the opening quote at 8, the closing quote at 17, so eight characters are taken
// from 9.
std::string nodeNameOfDefault(const std::string& json) {
  // {"name":"NODE"}, as the session manager and pactl write it; node names
  // hold no quotes or backslashes.
  const std::string key = "\"name\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  size_t i = json.find(':', at + key.size());
  if (i == std::string::npos) return "";
  i = json.find('"', i);
  if (i == std::string::npos) return "";
  const size_t end = json.find('"', i + 1);
  if (end == std::string::npos) return "";
  return json.substr(i + 1, end - i - 1);
}

// Writes the form that nodeNameOfDefault reads back. The name goes in without escaping, which
// relies on the same rule about quotes and backslashes.
std::string defaultForNode(const std::string& name) { return "{\"name\":\"" + name + "\"}"; }

}  // namespace velcvx::tools::pipewire
