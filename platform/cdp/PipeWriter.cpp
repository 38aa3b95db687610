#include "platform/cdp/PipeWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>
#include <cerrno>

#include "platform/rtl/Trace.h"

namespace cdp {

PipeWriter::PipeWriter(int fd, QObject* parent) : QObject(parent), FFd(fd) {
  FLetGo.setMaxThreadCount(1);
  ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) | O_NONBLOCK);
  // Bodies of many megabytes go this way: fewer, larger hand-overs than the default 64 KiB allows.
  ::fcntl(FFd, F_SETPIPE_SZ, 1 << 20);
}

PipeWriter::~PipeWriter() { Close(); }

void PipeWriter::Close() {
  FRoom.reset();
  FQueue.clear();
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool PipeWriter::Write(EncodedMessage message, const std::string& name) {
  if (FFd < 0) return false;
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
  if (FQueue.size() > 1) return true;  // behind others, which are waiting for room
  switch (WriteFront()) {
    case Progress::Done:
      PopFront();
      return true;
    case Progress::Blocked:
      if (!FRoom) {
        FRoom = std::make_unique<QSocketNotifier>(FFd, QSocketNotifier::Write);
        connect(FRoom.get(), &QSocketNotifier::activated, this, &PipeWriter::WriteQueued);
      }
      FRoom->setEnabled(true);
      return true;
    case Progress::Failed:
      break;
  }
  Close();
  return false;
}

PipeWriter::Progress PipeWriter::WriteFront() {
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

void PipeWriter::PopFront() {
  // Giving back the memory of a message of many megabytes takes a thread that long (0.2-0.7 s
  // for a 1 GiB body, measured): a written body is let go on the writer's own thread, not ours.
  if (EncodedMessage& written = FQueue.front().message; written.Size() >= kLetGoAside) {
    auto* gone = new EncodedMessage(std::move(written));
    FLetGo.start([gone] { delete gone; });
  }
  FQueue.pop_front();
}

void PipeWriter::WriteQueued() {
  while (!FQueue.empty()) {
    switch (WriteFront()) {
      case Progress::Done:
        PopFront();
        continue;
      case Progress::Blocked:
        return;  // the notifier stays on
      case Progress::Failed:
        Close();
        emit Broken();  // last: a handler may delete this writer
        return;
    }
  }
  FRoom->setEnabled(false);
}

bool PipeWriter::Drain(int ms) {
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
