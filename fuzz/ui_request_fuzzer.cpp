// Fuzz target: the tuning page's calls (cvx ui) with any request body:
// preview, apply, import of a .reg file, and a switch. The first byte picks
// the call; the rest is the body.
//
// Invariants: no crash, no undefined behaviour; every reply is a JSON object;
// a refusal (4xx) carries a message and leaves the store's four values as
// they were; an accepted apply or import leaves a blob in the store that
// passes the checks and the product's parser.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/win32_api.h"
#include "tuning/coefficient_blob.h"
#include "settings/settings_store.h"
#include "tuning/blob_model.h"
#include "toolkit/cli_support.h"
#include "toolkit/product_view.h"
#include "ui/ui_service.h"

namespace {

namespace bm = velcvx::tuning;
namespace cli = velcvx::tools::cli;
namespace ui = velcvx::tools::ui;

std::vector<std::string> storedValues() {
  std::vector<std::string> out;
  for (const WCHAR* name : {velcvx::kValueClarivoxEnabled, velcvx::kValueAutoVolume,
                            velcvx::kValueClarivoxData, velcvx::kValueLog}) {
    const cli::StoredValue v = cli::readSetting(name);
    out.push_back(std::to_string(v.status) + ":" + std::to_string(v.type) + ":" +
                  std::string(v.data.begin(), v.data.end()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static velcvx::fuzz::PrivateRegistryStore store;
  static ui::Service service;
  velcvx::fuzz::FuzzInput in(data, size);
  const int call = in.u8() % 4;
  const auto rest = in.rest();
  const std::string body(rest.begin(), rest.end());

  const std::vector<std::string> before = storedValues();
  ui::Reply reply;
  switch (call) {
    case 0: reply = service.preview(body); break;
    case 1: reply = service.apply(body); break;
    case 2: reply = service.importReg(body); break;
    default: reply = service.setSwitch(body); break;
  }
  const ui::Json j = ui::Json::parse(reply.body, nullptr, false);
  FUZZ_CHECK(j.is_object(), "call %d: the reply is not a JSON object: %.200s", call, reply.body.c_str());
  FUZZ_CHECK(reply.status == 200 || (reply.status >= 400 && reply.status < 500), "call %d: status %d: %.200s",
             call, reply.status, reply.body.c_str());
  if (reply.status != 200) {
    FUZZ_CHECK(j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty(),
               "call %d: a refusal without a message: %.200s", call, reply.body.c_str());
    FUZZ_CHECK(storedValues() == before, "call %d: a refused call changed the store", call);
    return 0;
  }
  if (call == 1 || call == 2) {
    const cli::StoredValue blob = cli::readSetting(velcvx::kValueClarivoxData);
    if (blob.present()) {
      FUZZ_CHECK(blob.type == REG_BINARY && bm::check(blob.data).ok(), "call %d: a bad blob was written", call);
      FUZZ_CHECK(velcvx::tools::productBlobVerdict(blob.data) == velcvx::BlobError::kNone,
                 "call %d: the product refuses the blob written", call);
    }
  }
  return 0;
}
