#include "tests/e2e/LoopbackServer.h"

namespace e2e {

LoopbackServer::LoopbackServer(const char* answer) {
  // The port is printed once answer is defined, so that a test never connects before it can be
  // answered.
  const QString script = QString::fromUtf8("import socket, threading, time\n"
                                           "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n") +
                         QString::fromUtf8(answer) +
                         QString::fromUtf8("\nprint(s.getsockname()[1], flush=True)\n"
                                           "while True:\n"
                                           "    c, _ = s.accept(); threading.Thread(target=answer, args=(c,), daemon=True).start()\n");
  FServer.start("python3", {"-c", script});
  if (FServer.waitForReadyRead(10000)) FPort = QString::fromUtf8(FServer.readLine()).trimmed().toInt();
}

LoopbackServer::~LoopbackServer() {
  FServer.kill();
  FServer.waitForFinished(5000);
}

QString LoopbackServer::Url(const QString& path) const { return QString("http://127.0.0.1:%1/%2").arg(FPort).arg(path); }

}  // namespace e2e
