#include "platform/cdp/PipeTransport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>
#include <cerrno>

#include "platform/rtl/EngineLog.h"
#include "platform/rtl/Trace.h"

namespace cdp {

namespace {

// What Chromium may send us in one message; a larger one means the stream is broken.
constexpr std::int64_t kMaxInbound = 1ll << 30;

}  // namespace

PipeTransport::PipeTransport(int readFd, int writeFd, QObject* parent) : QObject(parent), FReadFd(readFd), FFd(writeFd) {
  ::fcntl(FReadFd, F_SETFL, ::fcntl(FReadFd, F_GETFL) | O_NONBLOCK);
  FReadable = std::make_unique<QSocketNotifier>(FReadFd, QSocketNotifier::Read);
  connect(FReadable.get(), &QSocketNotifier::activated, this, &PipeTransport::ReadReady);
  FLetGo.setMaxThreadCount(1);
  ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) | O_NONBLOCK);
  // Bodies of many megabytes go this way: fewer, larger hand-overs than the default 64 KiB allows.
  ::fcntl(FFd, F_SETPIPE_SZ, 1 << 20);
}

PipeTransport::~PipeTransport() {
  FReadable.reset();
  if (FReadFd >= 0) ::close(FReadFd);
  Close();
}

void PipeTransport::Close() {
  FRoom.reset();
  FQueue.clear();
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool PipeTransport::Shut() {
  const bool wasOpen = FReadFd >= 0 || FFd >= 0;
  FReadable.reset();
  if (FReadFd >= 0) ::close(FReadFd);
  FReadFd = -1;
  Close();
  return wasOpen;
}

void PipeTransport::Fail() {
  if (Shut()) emit Broken();  // last: a receiver may delete this transport
}

void PipeTransport::ReadReady() {
  rtl::trace::Mark("pipe.readable");
  // Straight into the inbox: no buffer on the stack, however deep receivers nest.
  constexpr std::size_t kChunk = 256 * 1024;
  for (;;) {
    const std::size_t had = FInbox.size();
    FInbox.resize(had + kChunk);
    const ssize_t n = ::read(FReadFd, FInbox.data() + had, kChunk);
    FInbox.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // End of file or a real error: what came before it is still handed on.
    QPointer<PipeTransport> alive(this);
    HandOnInbox();
    if (alive) Fail();
    return;
  }
  HandOnInbox();
}

void PipeTransport::HandOnInbox() {
  QPointer<PipeTransport> alive(this);
  while (FReadFd >= 0) {
    const std::string_view rest = std::string_view(FInbox).substr(FInboxUsed);
    const std::int64_t len = MessageLength(rest);
    if (len < 0 || len > kMaxInbound) {
      rtl::ReportEngineError("DevTools pipe: a message that is not an envelope");
      Fail();
      return;
    }
    if (len == 0 || static_cast<std::int64_t>(rest.size()) < len) break;
    Value message;
    std::string error;
    const bool decoded = DecodeMessage(rest.substr(0, static_cast<std::size_t>(len)), message, error);
    // Taken before it is handed on: a nested call goes on with the next one.
    FInboxUsed += static_cast<std::size_t>(len);
    if (!decoded) {
      rtl::ReportEngineError("DevTools pipe: " + error);
      continue;
    }
    emit Received(message);
    if (!alive) return;  // a receiver deleted us
  }
  if (FInboxUsed == FInbox.size()) {
    FInbox.clear();
    FInboxUsed = 0;
  } else if (FInboxUsed > FInbox.size() / 2) {
    FInbox.erase(0, FInboxUsed);
    FInboxUsed = 0;
  }
}

std::uint64_t PipeTransport::Write(EncodedMessage message, const std::string& name) {
  if (FFd < 0) return 0;
  // A message that waits for no other begins its wait now.
  if (FQueue.empty()) FLastProgress = Clock::now();
  const std::uint64_t number = ++FGiven;
  Queued& q = FQueue.emplace_back();
  q.message = std::move(message);
  q.name = name;
  // The encoder's text and the body where it lies, in one call: the body is not copied on its
  // way into the pipe, and Chromium's reader wakes for the whole message.
  q.iov.reserve(q.message.pieces.size());
  for (const auto& piece : q.message.pieces) {
    const std::string_view bytes = std::holds_alternative<std::string>(piece) ? std::string_view(std::get<std::string>(piece)) : std::get<Binary>(piece).View();
    if (!bytes.empty()) q.iov.push_back({const_cast<char*>(bytes.data()), bytes.size()});
  }
  if (rtl::trace::Enabled()) rtl::trace::Mark("write.begin", name + " " + std::to_string(q.message.Size()));
  if (FQueue.size() > 1) return number;  // behind others, which are waiting for room
  switch (WriteFront()) {
    case Progress::Done:
      PopFront();
      return number;
    case Progress::Blocked:
      if (!FRoom) {
        FRoom = std::make_unique<QSocketNotifier>(FFd, QSocketNotifier::Write);
        connect(FRoom.get(), &QSocketNotifier::activated, this, &PipeTransport::WriteQueued);
      }
      FRoom->setEnabled(true);
      return number;
    case Progress::Failed:
      break;
  }
  Close();
  return 0;
}

PipeTransport::Progress PipeTransport::WriteFront() {
  Queued& q = FQueue.front();
  while (q.first < q.iov.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(q.iov.size() - q.first, IOV_MAX));
    const ssize_t w = ::writev(FFd, q.iov.data() + q.first, n);
    ++q.writes;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++q.waits;
      return Progress::Blocked;
    }
    if (w <= 0) return Progress::Failed;
    FLastProgress = Clock::now();
    // A piece the pipe took in part goes on from where it stopped.
    auto left = static_cast<std::size_t>(w);
    while (q.first < q.iov.size() && left >= q.iov[q.first].iov_len) left -= q.iov[q.first++].iov_len;
    if (left > 0) {
      q.iov[q.first].iov_base = static_cast<char*>(q.iov[q.first].iov_base) + left;
      q.iov[q.first].iov_len -= left;
    }
  }
  if (rtl::trace::Enabled()) rtl::trace::Mark("write.end", q.name + " writes=" + std::to_string(q.writes) + " waits=" + std::to_string(q.waits));
  return Progress::Done;
}

void PipeTransport::PopFront() {
  // Giving back the memory of a message of many megabytes takes a thread that long (0.2-0.7 s
  // for a 1 GiB body, measured): a written body is let go on the writer's own thread, not ours.
  if (EncodedMessage& written = FQueue.front().message; written.Size() >= kLetGoAside) {
    auto* gone = new EncodedMessage(std::move(written));
    FLetGo.start([gone] { delete gone; });
  }
  FQueue.pop_front();
  ++FWritten;
}

void PipeTransport::WriteQueued() {
  while (!FQueue.empty()) {
    switch (WriteFront()) {
      case Progress::Done:
        PopFront();
        continue;
      case Progress::Blocked:
        return;  // the notifier stays on
      case Progress::Failed:
        Fail();  // the reader is gone
        return;
    }
  }
  FRoom->setEnabled(false);
}

bool PipeTransport::Drain(int ms) {
  QElapsedTimer spent;
  spent.start();
  while (!FQueue.empty() && FFd >= 0) {
    switch (WriteFront()) {
      case Progress::Done:
        PopFront();
        continue;
      case Progress::Blocked: {
        const qint64 left = ms - spent.elapsed();
        if (left <= 0) return false;
        pollfd room{FFd, POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(left));
        continue;
      }
      case Progress::Failed:
        Close();
        return false;
    }
  }
  if (FRoom) FRoom->setEnabled(false);
  return FQueue.empty();
}

}  // namespace cdp
