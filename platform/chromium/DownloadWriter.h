#pragma once
// Writes a response's body (an archive entry's stream) into a file on a thread of its own, a
// piece at a time, so that a download of any size costs one piece of memory and never the
// window's thread. The stream checks the entry as it is read to its end (a damaged one fails
// the last read). The thread is this object's: destroying it stops the writing, waits for the
// thread and removes the unfinished file.
#include <atomic>
#include <thread>

#include "platform/cdp/OwnDownload.h"
#include "platform/com/Stream.h"

namespace chromium {

class DownloadWriter : public cdp::TOwnDownload {
  Q_OBJECT
 public:
  // body: read from where it stands to its end.
  explicit DownloadWriter(com::ComPtr<com::IStream> body);
  ~DownloadWriter() override;
  void Start(const QString& path) override;

 private:
  // The thread's work: empty when the body lies whole at path, else why not.
  QString Write();
  QString Failure(const QString& fallback);

  com::ComPtr<com::IStream> FBody;
  QString FPath;
  qint64 FTotal = 0;
  qint64 FWritten = 0;  // the thread's
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace chromium
