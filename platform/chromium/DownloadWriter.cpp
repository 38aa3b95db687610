#include "platform/chromium/DownloadWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <QFile>

#include "platform/com/HResult.h"

namespace chromium {

namespace {
constexpr com::ULONG kPiece = 256 << 10;  // within the caches: larger pieces wrote more slowly
constexpr qint64 kProgressEvery = 8 << 20;  // told per piece of the file, not per read

// What the user is told of a write that failed with err.
QString WriteError(int err) {
  return err == ENOSPC || err == EDQUOT ? QStringLiteral("the disk is full") : QStringLiteral("it could not be written");
}

}  // namespace

DownloadWriter::DownloadWriter(com::ComPtr<com::IStream> body) : FBody(std::move(body)) {
  std::uint64_t at = 0;
  com::STATSTG stat;
  if (FBody && com::SUCCEEDED(FBody->Seek(0, com::STREAM_SEEK_CUR, &at)) && com::SUCCEEDED(FBody->Stat(&stat, com::STATFLAG_NONAME)) && stat.cbSize > at)
    FTotal = static_cast<qint64>(stat.cbSize - at);
}

DownloadWriter::~DownloadWriter() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

void DownloadWriter::Start(const QString& path) {
  if (FThread.joinable()) return;
  FPath = path;
  emit Progress(0, FTotal);
  FThread = std::thread([this] {
    const QString error = Write();
    if (!error.isEmpty() || FStop) QFile::remove(FPath);
    if (FStop) return;  // the object goes: nobody waits for its end
    // Told on the object's own thread; a post to an object that has gone meanwhile is dropped.
    QMetaObject::invokeMethod(this, [this, error] {
      if (error.isEmpty()) emit Progress(FTotal, FTotal);
      emit Done(error);
    }, Qt::QueuedConnection);
  });
}

QString DownloadWriter::Failure(const QString& fallback) {
  const rtl::String why = com::WhyReadFailed(FBody.get());
  return why.empty() ? fallback : QString::fromStdU16String(why);
}

QString DownloadWriter::Write() {
  if (!FBody) return QStringLiteral("it could not be read");
  const QByteArray file = QFile::encodeName(FPath);
  const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return WriteError(errno);
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  QString error;
  while (!FStop) {
    com::ULONG got = 0;
    if (com::FAILED(FBody->Read(piece.get(), kPiece, &got))) {
      error = Failure(QStringLiteral("it could not be read"));
      break;
    }
    if (got == 0) break;
    for (com::ULONG done = 0; done < got && error.isEmpty();) {
      const ssize_t n = ::write(fd, piece.get() + done, got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = WriteError(errno);
      else done += static_cast<com::ULONG>(n);
    }
    if (!error.isEmpty()) break;
    if ((FWritten + got) / kProgressEvery != FWritten / kProgressEvery)
      QMetaObject::invokeMethod(this, [this, written = FWritten + got] { emit Progress(written, FTotal); }, Qt::QueuedConnection);
    FWritten += got;
  }
  if (::close(fd) != 0 && error.isEmpty()) error = WriteError(errno);
  return error;
}

}  // namespace chromium
