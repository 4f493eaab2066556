// A client of the user's running PipeWire daemon: what the graph holds (its
// nodes, the links between them, the default devices) and the few changes
// `cvx pipewire` makes to it (the default output, a node's controls). Every
// call runs the connection's own loop on the calling thread until the
// daemon has answered, or for at most a few seconds: a daemon that stops
// answering is reported, never waited for. One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velcvx::tools::pipewire {

struct GraphNode {
  uint32_t id = 0;
  std::string name;         // node.name
  std::string description;  // node.description, else node.nick, else the name
  std::string mediaClass;   // "Audio/Sink", "Stream/Output/Audio", ...
  std::string application;  // application.name of a client's stream, if any
};

struct GraphLink {
  uint32_t outputNode = 0;
  uint32_t inputNode = 0;
};

struct GraphSnapshot {
  std::vector<GraphNode> nodes;
  std::vector<GraphLink> links;
  // The "default" metadata's node names by key ("default.audio.sink",
  // "default.configured.audio.sink"); a key the daemon does not hold is absent.
  std::map<std::string, std::string> defaults;

  const GraphNode* node(const std::string& name) const;
  const GraphNode* node(uint32_t id) const;
  // The nodes whose streams flow into (or out of) the node `id`, once each.
  std::vector<const GraphNode*> feeding(uint32_t id) const;
  std::vector<const GraphNode*> fedBy(uint32_t id) const;
};

class Connection {
 public:
  // Connects to the daemon the environment names (PIPEWIRE_REMOTE, else
  // pipewire-0 in XDG_RUNTIME_DIR). Null with `problem` set when there is
  // none to connect to.
  static std::unique_ptr<Connection> open(std::string& problem);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The graph as the daemon holds it now. False (with `problem`) when the
  // daemon did not answer.
  bool snapshot(GraphSnapshot& out, std::string& problem);

  // Sets the default metadata's `key` (a default.* key) to the node named
  // `nodeName`, or clears it when there is none. False (with `problem`) when
  // the daemon has no default metadata or did not answer.
  bool setDefault(const std::string& key, const std::optional<std::string>& nodeName,
                  std::string& problem);

  // Sets a filter-chain node's controls ("clarivox:low_boost" = 9) on the
  // running node `nodeId`, all in one change.
  bool setControls(uint32_t nodeId, const std::vector<std::pair<std::string, float>>& controls,
                   std::string& problem);

  // The controls a filter-chain node holds now, as its Props report them
  // ("clarivox:low_boost" = 9), in the node's order. False (with
  // `problem`) when the node does not answer.
  bool controls(uint32_t nodeId, std::vector<std::pair<std::string, float>>& out, std::string& problem);

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  bool roundTrip(std::string& problem);
  std::unique_ptr<State> state_;
};

// The daemon's value of a default.* key, {"name":"NODE"}, as the node name;
// empty when it is not of that form.
std::string nodeNameOfDefault(const std::string& json);
// The value a default.* key takes for the node `name`.
std::string defaultForNode(const std::string& name);

}  // namespace velcvx::tools::pipewire
