#pragma once
// Chromium's DevTools pipe as whole messages both ways, apart from what they mean. What comes in
// is cut from the byte stream at its envelopes, decoded, and handed on one message at a time, in
// the order it came. What goes out is written whole, in the order it is given, without waiting
// for the pipe to have room: what the pipe does not take at once stays queued with its owners (a
// body is never copied) and goes out as the reader makes room, from the event loop, so that a
// large body never holds up the window's thread while Chromium reads it.
#include <sys/uio.h>

#include <QObject>
#include <QSocketNotifier>
#include <QThreadPool>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/cdp/Cbor.h"

namespace cdp {

class PipeTransport : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;
  // Takes both descriptors, which it makes non-blocking: readFd carries Chromium's messages to
  // us, writeFd ours to it.
  PipeTransport(int readFd, int writeFd, QObject* parent = nullptr);
  // Closes both; what is still queued is dropped.
  ~PipeTransport() override;

  // Whether messages can still be written.
  bool IsOpen() const { return FFd >= 0; }
  // Queues message behind those not written yet and writes what the pipe takes now; name is for
  // the trace. The message's number in the order of writing (from 1), or 0 when the pipe is
  // closed or a write failed now.
  std::uint64_t Write(EncodedMessage message, const std::string& name);
  // How many of the messages given went into the pipe whole: those numbered up to this.
  std::uint64_t Written() const { return FWritten; }
  // When the pipe last took bytes of ours, or a message began to wait for it to take them: a
  // body that Chromium is still reading is progress.
  Clock::time_point LastProgress() const { return FLastProgress; }
  // Writes what is queued, waiting up to ms for room: for a shutdown, outside the event loop.
  // Whether everything went out.
  bool Drain(int ms);
  // Nothing more is written (Chromium reads the end); what Chromium still sends is read.
  void Close();
  // Both ends are closed at once, with nothing said: false when they were closed already.
  bool Shut();

 signals:
  // One whole message, in the order they came. A receiver may run an event loop of its own
  // (messages that come meanwhile are handed on from there), close the pipe or delete this
  // transport; each message is handed on once.
  void Received(const cdp::Value& message);
  // Reading or writing failed for good from the event loop (Chromium is gone, or its stream is
  // broken), after every whole message that came before; both ends are closed. A write that
  // fails at once says so by its result instead.
  void Broken();

 private:
  // Reading.
  void ReadReady();
  void HandOnInbox();
  void Fail();
  // Writing.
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

  int FReadFd;
  std::unique_ptr<QSocketNotifier> FReadable;
  std::string FInbox;
  std::size_t FInboxUsed = 0;  // handed on already; shared by nested calls
  int FFd;  // the writing end
  std::unique_ptr<QSocketNotifier> FRoom;  // while something waits for room
  std::deque<Queued> FQueue;
  std::uint64_t FGiven = 0, FWritten = 0;  // messages given to write, and written whole
  Clock::time_point FLastProgress = Clock::now();
  // Where a large written message is let go (PopFront): one thread, started by the first such
  // message, touching that message alone; the transport waits for it as it goes.
  QThreadPool FLetGo;
};

}  // namespace cdp
