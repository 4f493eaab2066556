// The Clarivox sink set up for one user beside a running PipeWire: the
// files it installs, the process that hosts the sink, and the record of
// what it did (so that a second run, `disable` and `doctor` touch only
// that). Linux only; nothing here talks to the daemon (pipewire_graph.h
// does).
//
// What goes where (XDG_CONFIG_HOME and XDG_STATE_HOME as the user has them,
// else ~/.config and ~/.local/state):
//   ~/.lv2/clarivox.lv2                   the plugin, unless the bundle
//                                         cvx ships with is already on
//                                         the system's LV2 path
//   CONFIG/pipewire/clarivox-filter-chain.conf
//                                         the host process's configuration
//   CONFIG/pipewire/clarivox-filter-chain.conf.d/clarivox-sink.conf
//                                         the sink: its tuning and device
//   CONFIG/systemd/user/clarivox-sink.service
//                                         the host as a user service, where
//                                         the user has a systemd manager
//   STATE/velcvx/pipewire.state           the record; the host's log beside it
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velcvx::tools::pipewire {

struct ShippedFiles {
  std::filesystem::path bundle;    // clarivox.lv2
  std::filesystem::path sinkConf;  // clarivox-sink.conf
  std::filesystem::path hostConf;  // clarivox-filter-chain.conf
  bool bundleOnSystemPath = false; // the bundle is where every LV2 host looks
};

// The files that came with this cvx: beside it as the package or
// `cmake --install` lays them out (PREFIX/lib/lv2, PREFIX/share/velcvx),
// else as the build tree holds them. Nothing (with `problem` naming where
// it looked) when they are not there.
std::optional<ShippedFiles> findShippedFiles(std::string& problem);

struct UserPaths {
  std::filesystem::path bundle;
  std::filesystem::path hostConf;
  std::filesystem::path dropInDir;
  std::filesystem::path sinkConf;
  std::filesystem::path daemonDropIn;  // a sink the daemon itself loads (scripts/lv2-install.sh)
  std::filesystem::path unit;
  std::filesystem::path stateDir;
  std::filesystem::path state;
  std::filesystem::path log;
};
// Nothing when HOME is not set.
std::optional<UserPaths> userPaths();

// What `enable` did, kept until `disable` undoes it.
struct SinkRecord {
  std::vector<std::filesystem::path> installed;  // files and folders cvx put there
  bool hadPreviousDefault = false;  // default.configured.audio.sink was set before enable
  std::string previousDefault;      // its node name
  std::string device;               // the device the sink stays on; empty: it follows
  std::string host;                 // "systemd", "pid N", or empty before it started

  bool owns(const std::filesystem::path& path) const;
};

// The record, if there is one; `problem` set (and nothing) when one exists
// but cannot be read.
std::optional<SinkRecord> loadRecord(const UserPaths& paths, std::string& problem);
bool saveRecord(const UserPaths& paths, const SinkRecord& record, std::string& problem);
bool removeRecord(const UserPaths& paths, std::string& problem);

// Reads and writes a whole text file; writes go through a temporary file
// renamed over the old one.
bool readText(const std::filesystem::path& path, std::string& out, std::string& problem);
bool writeText(const std::filesystem::path& path, const std::string& text, std::string& problem);

// Copies the bundle `from` to `to` whole: into a folder beside it, then
// renamed in (an old copy of cvx's own is replaced).
bool installBundle(const std::filesystem::path& from, const std::filesystem::path& to, std::string& problem);

// The host process. Where the user has a systemd manager it is the user
// service clarivox-sink.service (enabled: it comes back with PipeWire at the
// next login); elsewhere cvx starts it in the background, and it lasts until
// the user's PipeWire stops.
enum class HostKind { kSystemd, kProcess };
HostKind hostKindAvailable();
// Starts the host, or restarts it when it runs. `record.host` says which one
// runs afterwards.
bool startHost(const UserPaths& paths, SinkRecord& record, std::string& problem);
// Stops the host if it runs (and disables the service).
bool stopHost(const UserPaths& paths, SinkRecord& record, std::string& problem);
// Whether the host recorded is running.
bool hostRunning(const SinkRecord& record);

}  // namespace velcvx::tools::pipewire
