// The endpoint panel's API over a real socket, on a store that holds render
// endpoints laid out as Windows lays them out. What an attach from the page
// writes is compared with what the real `cvx endpoint attach` writes on a
// copy of the same store, and a detach must give the endpoint back as it was.
#include "ui/endpoint_panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <string>
#include <vector>

#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/testing/synthetic_endpoints.h"
#include "tools/testing/child_process_for_tests.h"
#include "ui/testing/loopback_client.h"
#include "ui/testing/server_on_thread.h"
#include "ui/ui_server.h"

namespace velcvx::tools::ui {
namespace {

namespace ep = velcvx::tools::endpoint;
namespace fs = std::filesystem;
using loopback::Headers;
using loopback::LoopbackClient;

constexpr const char* kToken = "fedcba9876543210fedcba9876543210";
// Where cvx keeps its backups, as endpoint_keys.h documents them.
constexpr const WCHAR* kVelmora = WSTR("SOFTWARE\\Velmora");

// Every value of the endpoints and of cvx's keys, in the store in use.
struct Tree {
  // Kept apart from cvx's own keys because a detach must restore these exactly, while cvx's keys
  // are only compared with what the command leaves.
  std::vector<ep::testing::TreeEntry> render;
  std::vector<ep::testing::TreeEntry> ours;
  bool operator==(const Tree&) const = default;
};

// Reads the store that VELCVX_REGISTRY_ROOT names at the moment of the call, which is what
// treeOf() relies on.
Tree tree() {
  return {ep::testing::snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath),
          ep::testing::snapshot(HKEY_LOCAL_MACHINE, kVelmora)};
}

std::string readText(const fs::path& path) {
  std::error_code ec;
  std::string text(fs::file_size(path, ec), '\0');
  if (ec) return "";
  std::ifstream(path, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

std::string id(const WCHAR* keyName) { return ep::narrow(ep::testing::endpointId(keyName)); }

// Each test gets its own scratch store, a service on the registry panel and a server reached over
// a loopback socket. SetUp() builds them in that order, since each step uses the one before it,
// and stops at the first that fails.
class EndpointPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    ASSERT_TRUE(scratch_.begin(problem)) << problem;
    // Read only after begin(), and kept in store_ so that treeOf() can put the variable back and
    // the command can be given the same store.
    const char* root = std::getenv("VELCVX_REGISTRY_ROOT");
    ASSERT_NE(root, nullptr);
    store_ = root;
    ASSERT_TRUE(registryHasEndpoints());
    service_ = std::make_unique<Service>(registryEndpointPanel());
    server_ = std::make_unique<testing::ServerOnThread>(*service_, kToken);
    ASSERT_GT(server_->port(), 0) << server_->problem();
    client_ = std::make_unique<LoopbackClient>(server_->port());
  }

  struct Answer {
    int status = 0;
    Json json;
  };
  // Only the list path with an empty body is a GET; all else is a POST, so an attach with an empty
  // body would still be posted. A reply that is not JSON gives a discarded value instead of an
  // exception, and the status can still be checked.
  Answer call(const std::string& path, const std::string& body = "") {
    const Headers auth = {{kTokenHeader, kToken}};
    const loopback::HttpReply r =
        body.empty() && path == "/api/endpoints" ? client_->get(path, auth)
                                                 : client_->post(path, body, "application/json", auth);
    EXPECT_TRUE(r.answered) << r.error;
    return {r.status, Json::parse(r.body, nullptr, false)};
  }

  // The store as it is now, copied whole into the test's folder.
  std::string copyOfStore(const std::string& name) {
    // Each call within a test needs a new name: without an overwrite option, fs::copy throws on a
    // file that is already there.
    const fs::path copy = fs::path(scratch_.folder()) / name;
    fs::copy(store_, copy, fs::copy_options::recursive);
    return copy.string();
  }

  // `cvx ARGS...`: its exit code; its output in `output`.
  int cvx(std::vector<std::string> args, std::string& output) {
    // `args` is taken by value, so putting the program's path in front does not touch the caller's
    // list.
    args.insert(args.begin(), VELCVX_CVX_PATH);
    const fs::path dir = scratch_.folder();
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const int code = testing_support::runChildProcess(args, dir / "out.txt", dir / "err.txt", tmp);
    // Standard output comes first, then the errors, so a caller can search for a message without
    // knowing which stream it went to. The next call uses the same two files.
    output = readText(dir / "out.txt") + readText(dir / "err.txt");
    return code;
  }

  // The tree of another store (the copy the real command changed).
  Tree treeOf(const std::string& store) {
    // The variable belongs to the whole process, and the server's thread runs in it too: call this
    // only while no request is being served, or that request could work on the other store.
    setenv("VELCVX_REGISTRY_ROOT", store.c_str(), 1);
    Tree t = tree();
    setenv("VELCVX_REGISTRY_ROOT", store_.c_str(), 1);
    return t;
  }

  // The pointer leads into `list`, so that Json must outlive it; callers keep the Answer in a
  // variable. An id that is not listed gives nullptr.
  static const Json* listed(const Json& list, const std::string& endpointId) {
    for (const Json& e : list["endpoints"]) {
      if (e["id"] == endpointId) return &e;
    }
    return nullptr;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // client goes before the server, the server before the service it refers to, and the scratch
  // store last.
  ep::testing::ScratchEndpoints scratch_;
  std::string store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<testing::ServerOnThread> server_;
  std::unique_ptr<LoopbackClient> client_;
};

TEST_F(EndpointPanelTest, ThePanelIsThereWhereTheStoreHoldsRenderEndpoints) {
  EXPECT_TRUE(systemEndpointPanel().has_value());
  // The service keeps the panel that SetUp() gave it, so the list can still be asked for below,
  // after the key has been deleted and made anew.
  ep::deleteTree(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
  EXPECT_FALSE(registryHasEndpoints());
  EXPECT_FALSE(systemEndpointPanel().has_value()) << "a store without endpoints has no panel";
  // An empty Render key: a panel with nothing in it (as a machine without
  // playback devices).
  ep::Key render;
  ASSERT_EQ(render.create(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_TRUE(systemEndpointPanel().has_value());
  const Answer a = call("/api/endpoints");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.json["endpoints"].empty()) << a.json.dump();
}

TEST_F(EndpointPanelTest, ListsEveryEndpointWithItsBindingAndTheDoctorsFindings) {
  EXPECT_TRUE(Json::parse(service_->state().body)["endpoints"]["supported"]);
  const Answer a = call("/api/endpoints");
  ASSERT_EQ(a.status, 200) << a.json.dump();
  // `cvx endpoint list` on the same store names the same endpoints in the
  // same order, with the same states and names.
  std::string listing;
  ASSERT_EQ(cvx({"endpoint", "--store", store_, "list"}, listing), 0) << listing;
  // The search position moves past each match, so the order is tested too: if the listing had B
  // before A while the page has A before B, the search for B would start after A and find nothing.
  std::size_t at = 0;
  // The table below names five of the six endpoints; the sixth is checked only by this loop.
  ASSERT_EQ(a.json["endpoints"].size(), 6u);
  for (const Json& e : a.json["endpoints"]) {
    const std::string line = e["id"].get<std::string>() + "  " + e["state"].get<std::string>() + "  \"" +
                             e["name"].get<std::string>() + "\"";
    const std::size_t found = listing.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " is not next in\n" << listing;
    // After a miss the position stays, so one missing line does not make the ones after it fail as
    // well.
    if (found != std::string::npos) at = found + line.size();
    EXPECT_FALSE(e["attached"]) << e.dump();
    EXPECT_FALSE(e["runs"]) << e.dump();
  }
  struct Case {
    const WCHAR* endpoint;
    bool canAttach;
    const char* binding;  // a part of it
  };
  // One endpoint for each form the slots text can take: a current slot in use, a legacy slot in
  // use, no slots at all, a composite list, and slots that are there but empty.
  const Case cases[] = {
      {ep::testing::kOemStream, true, "stream: {0E0E0E0E-5F50-4000-8000-000000000005}"},
      {ep::testing::kLegacyOnly, true, "legacy pre-mix: {0E0E0E0E-5F50-4000-8000-000000000001}"},
      {ep::testing::kNoFx, false, "no effect slots"},
      {ep::testing::kComposite, true, "composite stream: {0E0E0E0E-5F50-4000-8000-00000000000A}"},
      {ep::testing::kEmptySlots, true, "no effect in any slot"},
  };
  for (const Case& c : cases) {
    const Json* e = listed(a.json, id(c.endpoint));
    ASSERT_NE(e, nullptr) << id(c.endpoint);
    EXPECT_EQ((*e)["canAttach"], c.canAttach) << e->dump();
    EXPECT_NE((*e)["binding"].get<std::string>().find(c.binding), std::string::npos) << e->dump();
  }
  // bindingText() adds this after the slots, so it is looked for apart from the slot text above.
  EXPECT_NE((*listed(a.json, id(ep::testing::kLegacyOnly)))["binding"].get<std::string>().find("enhancements off"),
            std::string::npos);
  // The doctor's checks as `cvx endpoint doctor` prints them.
  std::string doctor;
  // The command is expected to exit with 1 on this store, where none of the endpoints is attached.
  EXPECT_EQ(cvx({"endpoint", "--store", store_, "doctor"}, doctor), 1) << doctor;
  ASSERT_FALSE(a.json["findings"].empty());
  // The comparison goes one way: each finding of the page must be in the command's output, but a
  // line only the command prints would not fail here. Both prefixes are padded to six characters,
  // as the command prints them.
  for (const Json& f : a.json["findings"]) {
    const std::string line = std::string(f["ok"].get<bool>() ? "ok    " : "FAIL  ") + f["title"].get<std::string>();
    EXPECT_NE(doctor.find(line), std::string::npos) << line << " is not in\n" << doctor;
  }
}

// Page and command start from equal stores: the page changes the one in use, the command changes a
// copy, and the two trees must match after the attach and again after the detach.
TEST_F(EndpointPanelTest, AttachWritesWhatCvxEndpointWritesAndDetachRestores) {
  struct Case {
    const WCHAR* endpoint;
    bool replace;
    const char* slot;
  };
  // The two cases with `replace` have another effect in the slot that is to be taken. The
  // composite endpoint also holds another effect, yet needs no `replace`.
  const Case cases[] = {
      {ep::testing::kEmptySlots, false, "stream"},
      {ep::testing::kComposite, false, "composite-stream"},
      {ep::testing::kLegacyOnly, true, "pre-mix"},
      {ep::testing::kOemStream, true, "stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(id(c.endpoint));
    // Taken anew for each case, because the detach of the case before may have left values under
    // cvx's own keys.
    const Tree before = tree();
    // Copied before the page's attach, so that the command finds the same starting state. Two
    // cases use the slot "stream"; the suffix keeps their folders apart, as "copy-stream" and
    // "copy-stream-replace".
    const std::string copy = copyOfStore("copy-" + std::string(c.slot) + (c.replace ? "-replace" : ""));
    Json request = {{"id", id(c.endpoint)}};
    if (c.replace) request["replace"] = true;
    const Answer a = call("/api/endpoints/attach", request.dump());
    ASSERT_EQ(a.status, 200) << a.json.dump();
    const Json* e = listed(a.json, id(c.endpoint));
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE((*e)["attached"]);
    EXPECT_TRUE((*e)["runs"]);
    EXPECT_EQ((*e)["slot"], c.slot);
    EXPECT_FALSE(a.json.value("message", "").empty());

    std::vector<std::string> args = {"endpoint", "--store", copy, "attach", id(c.endpoint)};
    if (c.replace) args.push_back("--replace");
    std::string output;
    ASSERT_EQ(cvx(args, output), 0) << output;
    const Tree attached = tree();
    // Without this, an attach that wrote nothing on either side would pass the comparison that
    // follows.
    EXPECT_NE(attached, before);
    EXPECT_TRUE(attached == treeOf(copy)) << "the page's attach wrote other values than cvx endpoint attach";

    const Answer d = call("/api/endpoints/detach", Json{{"id", id(c.endpoint)}}.dump());
    ASSERT_EQ(d.status, 200) << d.json.dump();
    EXPECT_FALSE((*listed(d.json, id(c.endpoint)))["attached"]);
    const Tree after = tree();
    // Only the endpoint's values are compared here; cvx's own keys need not be as they were before
    // the attach.
    EXPECT_TRUE(after.render == before.render) << "detach did not give the endpoint back as it was";
    // What is left of cvx's keys is what `cvx endpoint detach` leaves.
    ASSERT_EQ(cvx({"endpoint", "--store", copy, "detach", id(c.endpoint)}, output), 0) << output;
    EXPECT_TRUE(after == treeOf(copy)) << "the page's detach left other values than cvx endpoint detach";
  }
}

TEST_F(EndpointPanelTest, BadRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    int status;
    std::string error;  // a part of the message
  };
  // Well formed but not in the store, so it passes the check for a string and must come back as
  // 404, not 400.
  const std::string unknown = "{0.0.0.00000000}.{6B1B2E10-0009-4C3A-9F00-00000000A009}";
  // The cases go from requests that cannot be read, through ids that name nothing, to endpoints
  // that exist but cannot be attached as asked. For the last two the request itself is valid, and
  // the status comes from the outcome of ep::attach().
  const std::vector<Case> cases = {
      {"no id", "/api/endpoints/attach", "{}", 400, "id must name an endpoint"},
      {"an id that is a number", "/api/endpoints/attach", R"({"id": 5})", 400, "id must name an endpoint"},
      {"an empty id", "/api/endpoints/detach", R"({"id": ""})", 400, "id must name an endpoint"},
      {"not JSON", "/api/endpoints/attach", "{id:", 400, "the request is not JSON"},
      {"an unknown endpoint", "/api/endpoints/attach", Json{{"id", unknown}}.dump(), 404,
       "no render endpoint " + unknown + " (see 'cvx endpoint list'); nothing was changed"},
      {"an unknown endpoint to detach", "/api/endpoints/detach", Json{{"id", unknown}}.dump(), 404,
       "no render endpoint"},
      {"replace that is not a switch", "/api/endpoints/attach",
       Json{{"id", id(ep::testing::kOemStream)}, {"replace", "yes"}}.dump(), 400, "replace must be true or false"},
      {"another vendor's effect in the slot", "/api/endpoints/attach",
       Json{{"id", id(ep::testing::kOemStream)}}.dump(), 409, "{0E0E0E0E-5F50-4000-8000-000000000005}"},
      {"an endpoint without effect slots", "/api/endpoints/attach",
       Json{{"id", id(ep::testing::kNoFx)}}.dump(), 422, "FxProperties"},
  };
  // One snapshot serves all the cases, since none may change the store; comparing after each one
  // lets the trace name the request that did.
  const Tree before = tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = call(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.json.dump();
    // value() throws on anything but an object; with an empty text instead, the search below fails
    // and the loop goes on.
    const std::string error = a.json.is_object() ? a.json.value("error", "") : "";
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(tree() == before) << "the store changed";
  }
  // What cvx endpoint says of the same endpoint, in the same words.
  std::string output;
  // Run on the store in use, not on a copy: a refused attach is expected to write nothing, so the
  // page's request after it meets the same state.
  EXPECT_EQ(cvx({"endpoint", "--store", store_, "attach", id(ep::testing::kOemStream)}, output), 1);
  const Answer refused = call("/api/endpoints/attach", Json{{"id", id(ep::testing::kOemStream)}}.dump());
  // The default "?" matters: an empty one would be found in any output, and a reply without an
  // error would pass.
  EXPECT_NE(output.find(refused.json.value("error", "?")), std::string::npos) << output;
}

}  // namespace
}  // namespace velcvx::tools::ui
