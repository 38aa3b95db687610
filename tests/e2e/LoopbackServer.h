#pragma once
// A server on 127.0.0.1 that python3 runs for a test, answering each connection with a Python
// function of the test's; it stops with the object.
#include <QProcess>
#include <QString>

namespace e2e {

class LoopbackServer {
 public:
  // answer: Python source that defines answer(c), called on a thread of its own with each
  // connection's socket; the request is for it to read. The modules socket, threading and time
  // are imported.
  explicit LoopbackServer(const char* answer);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Whether it listens: false when python3 did not start or gave no port within 10 s.
  bool Up() const { return FPort > 0; }
  int Port() const { return FPort; }
  // http://127.0.0.1:port/path
  QString Url(const QString& path) const;

 private:
  QProcess FServer;
  int FPort = 0;
};

}  // namespace e2e
