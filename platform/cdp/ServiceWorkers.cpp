#include "platform/cdp/ServiceWorkers.h"

#include "platform/rtl/EngineLog.h"

namespace cdp {

ServiceWorkers::ServiceWorkers(DevToolsClient* client, QObject* parent) : QObject(parent), FClient(client) {
  connect(client, &DevToolsClient::Attached, this, &ServiceWorkers::Attached);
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

void ServiceWorkers::Attached(Session* session, bool waiting) {
  if (session->Target().type != "service_worker") {
    // A page: the one already there comes running, a new window held. Let go, it stays attached
    // and is told nothing more.
    if (waiting) session->Send("Runtime.runIfWaitingForDebugger", {});
    return;
  }
  session->On("Runtime.executionContextCreated", this, [this, session](const Value&) { ContextCreated(session); });
  // The worker's context is reported at once when it exists, and again whenever a stopped worker
  // starts over: Chromium holds a worker we are attached to at each start, and it would wait for
  // good. Let go once Chromium has said what it has, whether or not a context came.
  session->Send("Runtime.enable", {}, [session](const Value*, const std::string&) { session->Send("Runtime.runIfWaitingForDebugger", {}); });
}

void ServiceWorkers::ContextCreated(Session* worker) {
  // Commands to one session run in order: the script has run before the worker goes on.
  worker->Send("Runtime.evaluate", {{"expression", FScript}}, [](const Value* result, const std::string& error) {
    const Value* thrown = result ? result->Get("exceptionDetails") : nullptr;
    if (error.empty() && !thrown) return;
    const Value* exception = thrown ? thrown->Get("exception") : nullptr;
    const std::string why = exception ? exception->StringOr("description", thrown->StringOr("text")) : thrown ? thrown->StringOr("text") : error;
    rtl::ReportEngineError("A service worker's start script failed: " + why);
  });
  worker->Send("Runtime.runIfWaitingForDebugger", {});
}

}  // namespace cdp
