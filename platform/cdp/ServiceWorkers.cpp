#include "platform/cdp/ServiceWorkers.h"

#include "platform/rtl/EngineLog.h"

namespace cdp {

ServiceWorkers::ServiceWorkers(DevToolsClient* client, QObject* parent) : QObject(parent), FClient(client) {
  connect(client, &DevToolsClient::EventReceived, this, &ServiceWorkers::BrowserEvent);
}

ServiceWorkers::~ServiceWorkers() = default;

void ServiceWorkers::Start(const QString& script) {
  FScript = script.toStdString();
  if (!FClient) return;
  // On the browser's session: every worker of the profile, whichever page or none started it.
  // Any auto-attach there also holds each new window, and the renderer it shares with its opener,
  // until it is let go in its own session, whatever the filter or waitForDebuggerOnStart say:
  // pages are attached too, only to be let go at once.
  Map params{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true},
             {"filter", Array{Map{{"type", "service_worker"}, {"exclude", false}}, Map{{"type", "page"}, {"exclude", false}}}}};
  FClient->Send("Target.setAutoAttach", std::move(params), {}, this, [this](const Value*, const std::string& error) {
    if (!error.empty()) rtl::ReportEngineError("Chromium does not let us attach to its service workers: " + error);
    FReady = true;
    emit Ready();
  });
}

void ServiceWorkers::BrowserEvent(const std::string& method, const Value& params) {
  if (method == "Target.attachedToTarget") Attached(params);
  else if (method == "Target.detachedFromTarget") FWorkers.erase(params.StringOr("sessionId"));
}

void ServiceWorkers::Attached(const Value& params) {
  const std::string id = params.StringOr("sessionId");
  const Value* info = params.Get("targetInfo");
  if (id.empty() || !info || !FClient) return;
  if (info->StringOr("type") != "service_worker") {
    // A page: the one already there comes running, a new window held. Let go, it stays attached
    // and is told nothing more.
    const Value* waiting = params.Get("waitingForDebugger");
    const bool* held = waiting ? std::get_if<bool>(&waiting->v) : nullptr;
    if (held && *held) FClient->Send("Runtime.runIfWaitingForDebugger", {}, id);
    return;
  }
  auto session = std::make_unique<Session>(FClient, id);
  connect(session.get(), &Session::EventReceived, this, [this, id](const std::string& method, const Value&) { WorkerEvent(id, method); });
  // The worker's context is reported at once when it exists, and again whenever a stopped worker
  // starts over: Chromium holds a worker we are attached to at each start, and it would wait for
  // good. Let go once Chromium has said what it has, whether or not a context came.
  session->Send("Runtime.enable", {}, [this, id](const Value*, const std::string&) { Resume(id); });
  FWorkers[id] = std::move(session);
}

void ServiceWorkers::WorkerEvent(const std::string& sessionId, const std::string& method) {
  if (method != "Runtime.executionContextCreated") return;
  const auto it = FWorkers.find(sessionId);
  if (it == FWorkers.end()) return;
  // Commands to one session run in order: the script has run before the worker goes on.
  it->second->Send("Runtime.evaluate", {{"expression", FScript}}, [](const Value* result, const std::string& error) {
    const Value* thrown = result ? result->Get("exceptionDetails") : nullptr;
    if (error.empty() && !thrown) return;
    const Value* exception = thrown ? thrown->Get("exception") : nullptr;
    const std::string why = exception ? exception->StringOr("description", thrown->StringOr("text")) : thrown ? thrown->StringOr("text") : error;
    rtl::ReportEngineError("A service worker's start script failed: " + why);
  });
  Resume(sessionId);
}

void ServiceWorkers::Resume(const std::string& sessionId) {
  if (const auto it = FWorkers.find(sessionId); it != FWorkers.end()) it->second->Send("Runtime.runIfWaitingForDebugger", {});
}

}  // namespace cdp
