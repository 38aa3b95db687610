#include "platform/cdp/DevToolsClient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace cdp {

namespace {

// What Chromium may send us in one message; a larger one means the stream is broken.
constexpr std::int64_t kMaxInbound = 1ll << 30;

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

DevToolsClient::DevToolsClient(int readFd, int writeFd, QObject* parent) : QObject(parent), FReadFd(readFd), FWriteFd(writeFd) {
  std::signal(SIGPIPE, SIG_IGN);  // a Chromium that is gone must not take us with it
  ::fcntl(FReadFd, F_SETFL, ::fcntl(FReadFd, F_GETFL) | O_NONBLOCK);
  // Bodies of many megabytes go this way: fewer, larger hand-overs than the default 64 KiB allows.
  ::fcntl(FWriteFd, F_SETPIPE_SZ, 1 << 20);
  FNotifier = std::make_unique<QSocketNotifier>(FReadFd, QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { ReadReady(); });
}

DevToolsClient::~DevToolsClient() {
  FNotifier.reset();
  if (FReadFd >= 0) ::close(FReadFd);
  if (FWriteFd >= 0) ::close(FWriteFd);
}

void DevToolsClient::Close() {
  if (FWriteFd >= 0) ::close(FWriteFd);
  FWriteFd = -1;
}

bool DevToolsClient::Send(const std::string& method, Map params, Reply reply, const std::string& sessionId) {
  if (FWriteFd < 0) return false;
  const std::int64_t id = FNextId++;
  Map message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) message.emplace_back("sessionId", sessionId);
  EncodedMessage encoded;
  EncodeMessage(message, encoded);
  if (reply) FPending.emplace(id, std::move(reply));
  bool written = true;
  for (const auto& piece : encoded.pieces) {
    const std::string_view bytes = std::holds_alternative<std::string>(piece) ? std::string_view(std::get<std::string>(piece)) : std::get<Binary>(piece).View();
    if (!(written = WriteAll(FWriteFd, bytes.data(), bytes.size()))) break;
  }
  if (!written) {
    FPending.erase(id);
    Broken();
    return false;
  }
  return true;
}

void DevToolsClient::ReadReady() {
  char buf[256 * 1024];
  for (;;) {
    const ssize_t n = ::read(FReadFd, buf, sizeof buf);
    if (n > 0) {
      FInbox.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    Broken();  // end of file or a real error
    return;
  }
  std::size_t used = 0;
  for (;;) {
    const std::string_view rest(FInbox.data() + used, FInbox.size() - used);
    const std::int64_t len = MessageLength(rest);
    if (len < 0 || len > kMaxInbound) {
      std::fprintf(stderr, "DevTools pipe: a message that is not an envelope\n");
      Broken();
      return;
    }
    if (len == 0 || static_cast<std::int64_t>(rest.size()) < len) break;
    Value message;
    std::string error;
    if (DecodeMessage(rest.substr(0, static_cast<std::size_t>(len)), message, error)) Dispatch(message);
    else std::fprintf(stderr, "DevTools pipe: %s\n", error.c_str());
    used += static_cast<std::size_t>(len);
    if (FReadFd < 0) return;  // a handler closed us
  }
  FInbox.erase(0, used);
}

void DevToolsClient::Dispatch(const Value& message) {
  std::int64_t id = 0;
  if (const Value* idv = message.Get("id"); idv && idv->Int(id)) {
    const auto it = FPending.find(id);
    if (it == FPending.end()) return;
    Reply reply = std::move(it->second);
    FPending.erase(it);
    std::string error;
    if (const Value* e = message.Get("error")) error = e->StringOr("message", "error");
    reply(message.Get("result"), error);
    return;
  }
  if (OnEvent) {
    static const Value empty{Map{}};
    const Value* params = message.Get("params");
    OnEvent(message.StringOr("method"), params ? *params : empty, message.StringOr("sessionId"));
  }
}

void DevToolsClient::Broken() {
  if (FReadFd < 0 && FWriteFd < 0) return;
  FNotifier.reset();
  if (FReadFd >= 0) ::close(FReadFd);
  FReadFd = -1;
  Close();
  FPending.clear();
  if (OnClosed) OnClosed();
}

}  // namespace cdp
