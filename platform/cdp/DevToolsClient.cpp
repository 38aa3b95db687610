#include "platform/cdp/DevToolsClient.h"

#include <algorithm>
#include <csignal>
#include <vector>

#include "platform/rtl/Trace.h"

namespace cdp {

namespace {

TargetInfo TargetInfoOf(const Value& info) {
  return {info.StringOr("targetId"), info.StringOr("type"), info.StringOr("subtype"), info.StringOr("url"), info.StringOr("title")};
}

}  // namespace

DevToolsClient::DevToolsClient(int readFd, int writeFd, QObject* parent)
    : QObject(parent), FTransport(std::make_unique<PipeTransport>(readFd, writeFd)) {
  std::signal(SIGPIPE, SIG_IGN);  // a Chromium that is gone must not take us with it
  connect(FTransport.get(), &PipeTransport::Received, this, &DevToolsClient::Dispatch);
  connect(FTransport.get(), &PipeTransport::Broken, this, &DevToolsClient::Broken);
  connect(&FOverdue, &QTimer::timeout, this, &DevToolsClient::GiveUpOverdue);
}

DevToolsClient::~DevToolsClient() { FTransport.reset(); }

bool DevToolsClient::IsOpen() const { return FTransport->IsOpen(); }

void DevToolsClient::Close() { FTransport->Close(); }

bool DevToolsClient::Drain(int ms) { return FTransport->Drain(ms); }

bool DevToolsClient::Send(const std::string& method, Map params, const std::string& sessionId, const QObject* context, Reply reply) {
  if (!IsOpen()) return false;
  const std::int64_t id = FNextId++;
  // The browser's own connection is answered by Chromium itself; a session's commands wait for
  // their target (a page that computes, a navigation on the network) as long as it takes.
  const bool limited = sessionId.empty();
  Map message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) message.emplace_back("sessionId", sessionId);
  EncodedMessage encoded;
  EncodeMessage(message, encoded);
  const auto limit = !limited ? std::chrono::milliseconds::zero()
                              : FReplyLimit + FReplyTimePerMiB * static_cast<std::int64_t>(encoded.Size() >> 20);
  const std::uint64_t written = FTransport->Write(std::move(encoded), method);
  if (!written) {
    // Shut here, so that the transport says nothing more of it.
    FTransport->Shut();
    Broken();
    return false;
  }
  // Every command is answered, with a reply or without: one that never is tells of a Chromium
  // that no longer answers, whoever waits for it.
  FPending.emplace(id, Pending{context, context != nullptr, std::move(reply), method, written, PipeTransport::Clock::now(), limit});
  // Looked at a few times within the limit: a lost reply is told at most a quarter of it late.
  if (!FOverdue.isActive()) FOverdue.start(std::clamp(FReplyLimit / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000)));
  return true;
}

void DevToolsClient::GiveUpOverdue() {
  if (FPending.empty()) return FOverdue.stop();
  const auto now = PipeTransport::Clock::now();
  for (auto it = FPending.begin(); it != FPending.end(); ++it) {
    Pending& p = it->second;
    if (p.limit == std::chrono::milliseconds::zero()) continue;
    // Still going out: its wait has not begun while the pipe takes its bytes.
    if (p.written > FTransport->Written()) p.since = std::max(p.since, FTransport->LastProgress());
    if (now - p.since < p.limit) continue;
    const QString why = QStringLiteral("Chromium did not answer %1 within %2 s").arg(QString::fromStdString(p.method)).arg(p.limit.count() / 1000.0);
    Pending lost = std::move(p);
    FPending.erase(it);
    QPointer<DevToolsClient> alive(this);
    if (lost.reply && (!lost.hasContext || lost.context)) lost.reply(nullptr, why.toStdString());
    if (alive) emit Unresponsive(why);
    return;  // the others from the next look, if Chromium is still kept
  }
}

void DevToolsClient::Dispatch(const Value& message) {
  std::int64_t id = 0;
  if (const Value* idv = message.Get("id"); idv && idv->Int(id)) {
    const auto it = FPending.find(id);
    if (it == FPending.end()) return;
    if (rtl::trace::Enabled()) rtl::trace::Mark("reply", it->second.method);
    Pending pending = std::move(it->second);
    FPending.erase(it);
    if (!pending.reply || (pending.hasContext && !pending.context)) return;
    std::string error;
    if (const Value* e = message.Get("error")) error = e->StringOr("message", "error");
    pending.reply(message.Get("result"), error);
    return;
  }
  static const Value empty{Map{}};
  const Value* p = message.Get("params");
  const Value& params = p ? *p : empty;
  const std::string method = message.StringOr("method");
  // Attachments are the connection's own, in whichever session an auto-attach reports them.
  if (method == "Target.attachedToTarget") return Attach(params);
  if (method == "Target.detachedFromTarget") return Detach(params.StringOr("sessionId"));
  if (const std::string id = message.StringOr("sessionId"); !id.empty()) {
    if (const auto it = FSessions.find(id); it != FSessions.end()) it->second->FRoutes.Dispatch(method, params, it->second);
    return;
  }
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const Value* info = params.Get("targetInfo");
    const TargetInfo target = info ? TargetInfoOf(*info) : TargetInfo{};
    if (target.targetId.empty()) return;
    if (method == "Target.targetCreated") emit TargetCreated(target);
    else emit TargetInfoChanged(target);
  } else if (method == "Target.targetDestroyed") {
    if (const std::string id = params.StringOr("targetId"); !id.empty()) emit TargetDestroyed(id);
  } else {
    FRoutes.Dispatch(method, params, this);
  }
}

void DevToolsClient::Attach(const Value& params) {
  const std::string id = params.StringOr("sessionId");
  const Value* info = params.Get("targetInfo");
  if (id.empty() || !info || FSessions.count(id)) return;
  auto* session = new Session(this, id, TargetInfoOf(*info));
  FSessions[id] = session;
  const Value* waiting = params.Get("waitingForDebugger");
  const bool* held = waiting ? std::get_if<bool>(&waiting->v) : nullptr;
  emit Attached(session, held && *held);
}

void DevToolsClient::Detach(const std::string& sessionId) {
  const auto it = FSessions.find(sessionId);
  if (it == FSessions.end()) return;
  Session* gone = it->second;
  FSessions.erase(it);
  // Its own handlers may be on the way.
  gone->deleteLater();
  emit gone->Detached();
}

Session* DevToolsClient::SessionFor(const std::string& sessionId) const {
  const auto it = FSessions.find(sessionId);
  return it == FSessions.end() ? nullptr : it->second;
}

void DevToolsClient::On(const std::string& method, const QObject* context, EventHandler handler) { FRoutes.Add(method, context, std::move(handler)); }

void DevToolsClient::Off(const std::string& method) { FRoutes.Remove(method); }

Session::Session(DevToolsClient* client, std::string id, TargetInfo target) : QObject(client), FClient(client), FId(std::move(id)), FTarget(std::move(target)) {}

bool Session::Send(const std::string& method, Map params, DevToolsClient::Reply reply) {
  return FClient->Send(method, std::move(params), FId, this, std::move(reply));
}

void Session::On(const std::string& method, const QObject* context, EventHandler handler) { FRoutes.Add(method, context, std::move(handler)); }

void EventRoutes::Add(const std::string& method, const QObject* context, EventHandler handler) {
  FRoutes.emplace(method, Route{context, std::make_shared<EventHandler>(std::move(handler))});
}

void EventRoutes::Remove(const std::string& method) { FRoutes.erase(method); }

void EventRoutes::Dispatch(const std::string& method, const Value& params, const QObject* owner) {
  // Taken first: a handler may add or remove routes, or delete the owner.
  std::vector<Route> routes;
  for (auto [it, end] = FRoutes.equal_range(method); it != end;) {
    if (!it->second.context) {
      it = FRoutes.erase(it);
      continue;
    }
    routes.push_back(it->second);
    ++it;
  }
  const QPointer<const QObject> alive(owner);
  for (const Route& route : routes) {
    if (!alive) return;
    if (route.context) (*route.handler)(params);
  }
}

void DevToolsClient::Broken() {
  FPending.clear();
  FOverdue.stop();
  emit Closed();
}

}  // namespace cdp
