#include "platform/cdp/DevToolsClient.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <vector>

#include "platform/rtl/Trace.h"
#include "platform/rtl/EngineLog.h"

namespace cdp {

namespace {

TargetInfo TargetInfoOf(const Value& info) {
  return {info.StringOr("targetId"), info.StringOr("type"), info.StringOr("subtype"), info.StringOr("url"), info.StringOr("title")};
}

// What Chromium may send us in one message; a larger one means the stream is broken.
constexpr std::int64_t kMaxInbound = 1ll << 30;

}  // namespace

DevToolsClient::DevToolsClient(int readFd, int writeFd, QObject* parent)
    : QObject(parent), FReadFd(readFd), FWriter(std::make_unique<PipeWriter>(writeFd)) {
  std::signal(SIGPIPE, SIG_IGN);  // a Chromium that is gone must not take us with it
  ::fcntl(FReadFd, F_SETFL, ::fcntl(FReadFd, F_GETFL) | O_NONBLOCK);
  connect(FWriter.get(), &PipeWriter::Broken, this, &DevToolsClient::Broken);
  FNotifier = std::make_unique<QSocketNotifier>(FReadFd, QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { ReadReady(); });
}

DevToolsClient::~DevToolsClient() {
  FNotifier.reset();
  if (FReadFd >= 0) ::close(FReadFd);
  FWriter.reset();
}

bool DevToolsClient::IsOpen() const { return FWriter->IsOpen(); }

void DevToolsClient::Close() { FWriter->Close(); }

bool DevToolsClient::Drain(int ms) { return FWriter->Drain(ms); }

bool DevToolsClient::Send(const std::string& method, Map params, const std::string& sessionId, const QObject* context, Reply reply) {
  if (!IsOpen()) return false;
  const std::int64_t id = FNextId++;
  Map message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) message.emplace_back("sessionId", sessionId);
  EncodedMessage encoded;
  EncodeMessage(message, encoded);
  if (reply) FPending.emplace(id, Pending{context, context != nullptr, std::move(reply)});
  if (rtl::trace::Enabled()) FTraced.emplace(id, method);
  if (!FWriter->Write(std::move(encoded), method)) {
    FPending.erase(id);
    Broken();
    return false;
  }
  return true;
}

void DevToolsClient::ReadReady() {
  rtl::trace::Mark("pipe.readable");
  // Straight into the inbox: no buffer on the stack, however deep handlers nest.
  constexpr std::size_t kChunk = 256 * 1024;
  for (;;) {
    const std::size_t had = FInbox.size();
    FInbox.resize(had + kChunk);
    const ssize_t n = ::read(FReadFd, FInbox.data() + had, kChunk);
    FInbox.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // End of file or a real error: what came before it is still dispatched.
    QPointer<DevToolsClient> alive(this);
    DispatchInbox();
    if (alive) Broken();
    return;
  }
  DispatchInbox();
}

void DevToolsClient::DispatchInbox() {
  QPointer<DevToolsClient> alive(this);
  while (FReadFd >= 0) {
    const std::string_view rest = std::string_view(FInbox).substr(FInboxUsed);
    const std::int64_t len = MessageLength(rest);
    if (len < 0 || len > kMaxInbound) {
      rtl::ReportEngineError("DevTools pipe: a message that is not an envelope");
      Broken();
      return;
    }
    if (len == 0 || static_cast<std::int64_t>(rest.size()) < len) break;
    Value message;
    std::string error;
    const bool decoded = DecodeMessage(rest.substr(0, static_cast<std::size_t>(len)), message, error);
    // Taken before it is handled: a nested call goes on with the next one.
    FInboxUsed += static_cast<std::size_t>(len);
    if (!decoded) {
      rtl::ReportEngineError("DevTools pipe: " + error);
      continue;
    }
    Dispatch(message);
    if (!alive) return;  // a handler deleted us
  }
  if (FInboxUsed == FInbox.size()) {
    FInbox.clear();
    FInboxUsed = 0;
  } else if (FInboxUsed > FInbox.size() / 2) {
    FInbox.erase(0, FInboxUsed);
    FInboxUsed = 0;
  }
}

void DevToolsClient::Dispatch(const Value& message) {
  std::int64_t id = 0;
  if (const Value* idv = message.Get("id"); idv && idv->Int(id)) {
    if (rtl::trace::Enabled()) {
      if (const auto t = FTraced.find(id); t != FTraced.end()) {
        rtl::trace::Mark("reply", t->second);
        FTraced.erase(t);
      }
    }
    const auto it = FPending.find(id);
    if (it == FPending.end()) return;
    Pending pending = std::move(it->second);
    FPending.erase(it);
    if (pending.hasContext && !pending.context) return;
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
  if (FReadFd < 0 && !IsOpen()) return;
  FNotifier.reset();
  if (FReadFd >= 0) ::close(FReadFd);
  FReadFd = -1;
  Close();
  FPending.clear();
  emit Closed();
}

}  // namespace cdp
