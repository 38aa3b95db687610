#pragma once
// The writing end of the DevTools pipe: whole messages, in the order they are given, written
// without waiting for the pipe to have room. What the pipe does not take at once stays queued
// with its owners (a body is never copied) and goes out as the reader makes room, from the event
// loop, so that a large body never holds up the window's thread while Chromium reads it.
#include <sys/uio.h>

#include <QObject>
#include <QSocketNotifier>
#include <QThreadPool>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/cdp/Cbor.h"

namespace cdp {

class PipeWriter : public QObject {
  Q_OBJECT
 public:
  // Takes the descriptor, which it makes non-blocking.
  explicit PipeWriter(int fd, QObject* parent = nullptr);
  // Closes the descriptor; what is still queued is dropped.
  ~PipeWriter() override;

  bool IsOpen() const { return FFd >= 0; }
  // Queues message behind those not written yet and writes what the pipe takes now; name is for
  // the trace. false when the pipe is closed or a write failed now.
  bool Write(EncodedMessage message, const std::string& name);
  // Writes what is queued, waiting up to ms for room: for a shutdown, outside the event loop.
  // Whether everything went out.
  bool Drain(int ms);
  void Close();

 signals:
  void Broken();  // a write failed from the event loop: the reader is gone

 private:
  struct Queued {
    EncodedMessage message;
    std::vector<iovec> iov;  // into message's pieces, which stay where they are in the queue
    std::size_t first = 0;   // the piece the pipe took last, in part or not at all
    std::string name;
    int writes = 0, waits = 0;
  };
  enum class Progress { Done, Blocked, Failed };
  Progress WriteFront();
  void PopFront();  // the front message is written
  static constexpr std::size_t kLetGoAside = std::size_t{8} << 20;
  void WriteQueued();

  // Where a large written message is let go (PopFront): one thread, started by the first such
  // message, touching that message alone; the writer waits for it as it goes.
  QThreadPool FLetGo;
  int FFd;
  std::unique_ptr<QSocketNotifier> FRoom;  // while something waits for room
  std::deque<Queued> FQueue;
};

}  // namespace cdp
