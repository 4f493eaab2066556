/*
 * Turns the registry's render endpoints into the JSON the tuning page shows, and the page's
 * requests into attach and detach calls of install/endpoint. Both changes take the same path:
 * requestedEndpoint() resolves the id or fills an error reply, the endpoint call runs, and
 * outcomeReply() turns its report into an HTTP status. A change that went through answers with a
 * new listJson(), so the page gets the state after it in the same reply. The panel's callables
 * capture nothing, so no state is kept here between requests.
 */
#include "ui/endpoint_panel.h"

#include <string>
#include <vector>

#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_command.h"
#include "install/endpoint/endpoint_doctor.h"
#include "install/endpoint/endpoint_keys.h"

namespace velcvx::tools::ui {

namespace {

namespace ep = velcvx::tools::endpoint;

std::string effectText(const ep::WString& clsid) {
  return ep::isOurClsid(clsid) ? "Clarivox" : ep::narrow(clsid);
}

// The slots Windows runs for the endpoint, as "stream: {...}" and the like.
std::string slotsInUse(const ep::EndpointInfo& e) {
  std::vector<std::string> parts;
  const auto add = [&parts](const char* slot, const ep::WString& clsid) {
    // An empty CLSID means no effect in that slot; leaving it out lets slotsInUse() tell "nothing
    // anywhere" by an empty text.
    if (!clsid.empty()) parts.push_back(std::string(slot) + ": " + effectText(clsid));
  };
  // Only one family is reported: with usesCurrentSlots() true, a CLSID left in a legacy slot is
  // not shown.
  if (e.usesCurrentSlots()) {
    for (const ep::WString& c : e.compositeStream) add("composite stream", c);
    add("stream", e.stream);
    add("mode", e.mode);
    add("endpoint", e.endpointFx);
  } else {
    add("legacy pre-mix", e.preMix);
    add("legacy post-mix", e.postMix);
  }
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text.empty() ? "no effect in any slot" : text;
}

std::string bindingText(const ep::EndpointInfo& e) {
  if (!e.hasFxProperties()) return "no effect slots: the effect cannot be attached here";
  std::string text;
  // backedUp and oursRuns() are independent: a backup without our effect running means that
  // something took the binding away after the attach. backupSlot is read only when there is a
  // backup.
  if (e.backedUp) {
    text = e.oursRuns() ? std::string("attached by cvx (") + ep::slotName(e.backupSlot) + " slot)"
                        : "attached by cvx, but the binding has gone (attach again to bind it)";
  } else {
    text = e.oursRuns() ? "Clarivox runs here (not attached by cvx)" : "not attached";
  }
  text += "; " + slotsInUse(e);
  if (e.enhancementsOff) text += "; enhancements off";
  return text;
}

Json endpointJson(const ep::EndpointInfo& e) {
  return {{"id", ep::narrow(e.id)},
          {"name", ep::narrow(e.friendlyName)},
          {"state", e.hasState ? ep::stateText(e.state) : "no state"},
          {"active", e.active()},
          {"binding", bindingText(e)},
          {"attached", e.backedUp},
          {"runs", e.oursRuns()},
          {"slot", e.backedUp ? Json(ep::slotName(e.backupSlot)) : Json(nullptr)},
          {"canAttach", e.hasFxProperties()}};
}

Json listJson() {
  Json endpoints = Json::array();
  Json findings = Json::array();
  std::vector<ep::EndpointInfo> all;
  std::string problem;
  // A failed read becomes a finding, not an HTTP error, so the reply keeps its shape.
  if (!ep::listEndpoints(all, problem)) {
    findings.push_back({{"title", "the render endpoints can be read"}, {"ok", false}, {"detail", problem},
                        {"fix", ""}});
  }
  for (const ep::EndpointInfo& e : all) endpoints.push_back(endpointJson(e));
  ep::DoctorOptions options;  // no repairs: the panel only reports
  options.settingsVerdict = settingsVerdict;
  for (const ep::Check& c : ep::runDoctor(options).checks) {
    findings.push_back({{"title", c.title}, {"ok", c.ok}, {"detail", c.detail}, {"fix", c.ok ? "" : c.fix}});
  }
  return {{"endpoints", endpoints}, {"findings", findings}};
}

// The endpoint a request names, or an error reply.
bool requestedEndpoint(const Json& request, ep::WString& id, Reply& error) {
  // A missing id becomes null and fails the same string test as a number. The request must be a
  // JSON object, since value() throws on other types.
  const Json named = request.value("id", Json());
  if (!named.is_string() || named.get_ref<const std::string&>().empty()) {
    error = errorReply(400, "id must name an endpoint (as the list gives it)");
    return false;
  }
  ep::EndpointInfo info;
  std::string problem;
  if (!ep::findEndpoint(ep::wide(named.get_ref<const std::string&>().c_str()), info, problem)) {
    error = errorReply(404, problem + "; nothing was changed");
    return false;
  }
  // The id found in the registry is handed on, not the text the client sent.
  id = info.id;
  return true;
}

Reply outcomeReply(const ep::Report& report) {
  switch (report.outcome) {
    case ep::Outcome::done:
    case ep::Outcome::unchanged: {
      Json j = listJson();
      j["message"] = report.message;
      // Names come from the registry: with `replace`, invalid UTF-8 becomes U+FFFD where dump()
      // would otherwise throw.
      return Reply{200, j.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json", ""};
    }
    case ep::Outcome::refused: return errorReply(409, report.message);
    case ep::Outcome::failed: break;
  }
  // Reached by `failed`, and by a value outside the enum, so every path returns a reply.
  return errorReply(422, report.message);
}

}  // namespace

bool registryHasEndpoints() {
  ep::Key render;
  // Opens without creating, so asking leaves the store as it was; an empty key counts as present.
  return render.open(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath, KEY_READ) == ERROR_SUCCESS;
}

EndpointPanel registryEndpointPanel() {
  EndpointPanel panel;
  panel.list = listJson;
  panel.attach = [](const Json& request) {
    ep::WString id;
    Reply error;
    if (!requestedEndpoint(request, id, error)) return error;
    ep::AttachOptions options;
    // An absent or null `replace` keeps the default of AttachOptions; another type is refused
    // before attach() runs.
    if (const Json replace = request.value("replace", Json()); !replace.is_null()) {
      if (!replace.is_boolean()) return errorReply(400, "replace must be true or false");
      options.replace = replace.get<bool>();
    }
    return outcomeReply(ep::attach(id, options));
  };
  panel.detach = [](const Json& request) {
    ep::WString id;
    Reply error;
    if (!requestedEndpoint(request, id, error)) return error;
    return outcomeReply(ep::detach(id));
  };
  return panel;
}

std::optional<EndpointPanel> systemEndpointPanel() {
  if (!registryHasEndpoints()) return std::nullopt;
  return registryEndpointPanel();
}

}  // namespace velcvx::tools::ui
