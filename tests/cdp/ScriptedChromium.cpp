/*
 * Plays the browser's end of a DevTools connection over two pipes, inside the test's own Qt event
 * loop. Bytes from the client wake a notifier and gather in FInbox until a whole message is there;
 * it is decoded into a Command, recorded, then passed to onCommand. Replies and events go the
 * opposite way: built as maps, encoded and written to the other pipe at once. Commands are taken
 * in only while the event loop runs, so a test has to spin it before looking at what was received.
 */
#include "tests/cdp/ScriptedChromium.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace cdptest {

ScriptedChromium::ScriptedChromium() {
  if (::pipe2(FToClient, O_CLOEXEC) != 0 || ::pipe2(FFromClient, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::fcntl(FFromClient[0], F_SETFL, ::fcntl(FFromClient[0], F_GETFL) | O_NONBLOCK);
  FNotifier = std::make_unique<QSocketNotifier>(FFromClient[0], QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { ReadReady(); });
  // A test may put its own function here and still call AnswerAsChromium for the commands it does
  // not care about.
  onCommand = [this](const Command& c) { AnswerAsChromium(c); };
}

ScriptedChromium::~ScriptedChromium() {
  // The notifier goes before the descriptor it watches is closed. Ends handed over or closed
  // earlier hold -1 and are skipped below.
  FNotifier.reset();
  for (int fd : {FToClient[0], FToClient[1], FFromClient[0], FFromClient[1]})
    if (fd >= 0) ::close(fd);
}

void ScriptedChromium::AnswerAsChromium(const Command& c) {
  if (c.method == "Target.setDiscoverTargets") {
    Reply(c.id);
    Event("Target.targetCreated", {{"targetInfo", cdp::Map{{"targetId", "B1"}, {"type", "browser"}}}});
    Event("Target.targetCreated", {{"targetInfo", cdp::Map{{"targetId", "T1"}, {"type", "page"}, {"title", "placeholder"}}}});
  } else if (c.method == "Target.attachToTarget") {
    // Chromium tells of the attachment before it answers.
    const std::string target = c.params.StringOr("targetId");
    // The session is S1 whatever the target, and the event and the reply must name the same one.
    Event("Target.attachedToTarget", {{"sessionId", "S1"}, {"targetInfo", cdp::Map{{"targetId", target}, {"type", "page"}}}, {"waitingForDebugger", false}});
    Reply(c.id, {{"sessionId", "S1"}});
  } else {
    Reply(c.id);
  }
}

std::string ScriptedChromium::Encode(cdp::Map message) {
  std::string out;
  cdp::EncodeMessage(message, out);
  return out;
}

void ScriptedChromium::Write(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  // A pipe may take only part of the bytes, so the loop goes on from where the last write stopped.
  // After Close the descriptor is -1 and nothing is written.
  while (n > 0 && FToClient[1] >= 0) {
    const ssize_t w = ::write(FToClient[1], p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void ScriptedChromium::Reply(std::int64_t id, cdp::Map result) { Write(Encode({{"id", id}, {"result", std::move(result)}})); }

void ScriptedChromium::ReplyError(std::int64_t id, const std::string& message) {
  Write(Encode({{"id", id}, {"error", cdp::Map{{"code", -32000}, {"message", message}}}}));
}

void ScriptedChromium::Event(const std::string& method, cdp::Map params, const std::string& sessionId) {
  cdp::Map m{{"method", method}, {"params", std::move(params)}};
  // Without a session the key is left out altogether, which marks the event as the browser's own.
  if (!sessionId.empty()) m.emplace_back("sessionId", sessionId);
  Write(Encode(std::move(m)));
}

void ScriptedChromium::Close() {
  FNotifier.reset();
  for (int* fd : {&FToClient[1], &FFromClient[0]})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

void ScriptedChromium::ReadReady() {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(FFromClient[0], buf, sizeof buf);
    if (n > 0) {
      FInbox.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) FNotifier.reset();  // the client closed its end
    break;
  }
  for (;;) {
    const std::int64_t len = cdp::MessageLength(FInbox);
    // An unfinished message stays in FInbox for the next wake-up. With 150 bytes held and a first
    // message of 100, one pass takes 100 and the next waits with 50.
    if (len <= 0 || static_cast<std::int64_t>(FInbox.size()) < len) return;
    cdp::Value v;
    std::string error;
    const bool ok = cdp::DecodeMessage(std::string_view(FInbox).substr(0, static_cast<std::size_t>(len)), v, error);
    // Removed even if decoding failed, or the same bytes would be met again on each pass.
    FInbox.erase(0, static_cast<std::size_t>(len));
    if (!ok) continue;
    Command c;
    if (const cdp::Value* id = v.Get("id")) id->Int(c.id);
    c.method = v.StringOr("method");
    if (const cdp::Value* p = v.Get("params")) c.params = *p;
    c.sessionId = v.StringOr("sessionId");
    // Recorded before the script runs, so onCommand already finds the command through Last.
    received.push_back(c);
    if (onCommand) onCommand(c);
  }
}

std::vector<std::string> ScriptedChromium::Methods() const {
  std::vector<std::string> out;
  for (const auto& c : received) out.push_back(c.method);
  return out;
}

// Searches from the newest back. The pointer leads into received, so it holds only until another
// command is added.
const Command* ScriptedChromium::Last(const std::string& method) const {
  for (auto it = received.rbegin(); it != received.rend(); ++it)
    if (it->method == method) return &*it;
  return nullptr;
}

}  // namespace cdptest
