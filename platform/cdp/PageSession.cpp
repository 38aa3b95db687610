#include "platform/cdp/PageSession.h"

#include "platform/rtl/SysUtils.h"

namespace cdp {

PageSession::PageSession(DevToolsClient* client, QObject* parent) : QObject(parent), FClient(client) {
  connect(client, &DevToolsClient::TargetCreated, this, &PageSession::TargetCreated);
  connect(client, &DevToolsClient::TargetInfoChanged, this, [this](const TargetInfo& target) {
    if (target.targetId == FTargetId) emit AddressChanged(target.url);
  });
  connect(client, &DevToolsClient::TargetDestroyed, this, [this](const std::string& id) {
    if (!FTargetId.empty() && id == FTargetId) emit PageGone();
  });
}

PageSession::~PageSession() = default;

bool PageSession::Send(const std::string& method, Map params, Done reply) {
  return FClient && FClient->Send(method, std::move(params), {}, this, std::move(reply));
}

void PageSession::Start() { Send("Target.setDiscoverTargets", {{"discover", true}}); }

void PageSession::TargetCreated(const TargetInfo& target) {
  if (target.type != "page" || !FTargetId.empty()) return;
  FTargetId = target.targetId;
  Send("Target.attachToTarget", {{"targetId", FTargetId}, {"flatten", true}}, [this](const Value* result, const std::string& error) {
    const std::string id = result ? result->StringOr("sessionId") : std::string();
    if (!error.empty() || id.empty()) return emit AttachFailed(QString::fromStdString("attach: " + error));
    FSession = FClient ? FClient->SessionFor(id) : nullptr;
    if (!FSession) return emit AttachFailed(QStringLiteral("attach: Chromium told of no session"));
    FSession->On("Page.domContentEventFired", this, [this](const Value&) { emit DocumentLoaded(); });
    emit Attached();
  });
}

void PageSession::Navigate(const rtl::String& uri) { Command("Page.navigate", {{"url", rtl::StringToUtf8(uri)}}, {}); }

void PageSession::AddDocumentScript(const QString& source, bool runNow) {
  // Scripts for new documents run only while the page domain is on.
  if (!std::exchange(FPageDomainOn, true)) Command("Page.enable", {}, {});
  Map params{{"source", source.toStdString()}};
  if (runNow) params.emplace_back("runImmediately", true);
  Command("Page.addScriptToEvaluateOnNewDocument", std::move(params), {});
}

void PageSession::Evaluate(const QString& expression, Done done) {
  Command("Runtime.evaluate", {{"expression", expression.toStdString()}, {"returnByValue", true}, {"awaitPromise", true}},
          [done](const Value* result, const std::string& error) {
            if (!done) return;
            if (!error.empty() || !result) return done(nullptr, error.empty() ? "no result" : error);
            if (const Value* ex = result->Get("exceptionDetails")) {
              const Value* exc = ex->Get("exception");
              return done(nullptr, exc ? exc->StringOr("description", ex->StringOr("text")) : ex->StringOr("text"));
            }
            const Value* r = result->Get("result");
            done(r ? r->Get("value") : nullptr, {});
          });
}

void PageSession::Command(const std::string& method, Map params, Done done) {
  if (!IsAttached() || !FSession->Send(method, std::move(params), [done](const Value* r, const std::string& e) { if (done) done(r, e); })) {
    if (done) done(nullptr, "no web view");
  }
}

}  // namespace cdp
