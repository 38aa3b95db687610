#pragma once
// A download that the program writes itself, from the archive into the download folder, while
// Chromium, whose request for it was failed, at most announces it. TDownloads pairs it with that
// announcement (or starts it at once where none comes), says where to write, and names the file
// once it is whole. QtCore only.
#include <QObject>
#include <QString>

namespace cdp {

class TOwnDownload : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Writes the whole body into path, off the caller's thread. Destroying the object stops the
  // writing and removes what was written.
  virtual void Start(const QString& path) = 0;

 signals:
  void Progress(qint64 written, qint64 total);  // total 0: not known
  // The body lies whole at path (error empty), or nothing does, and error says why.
  void Done(const QString& error);
};

}  // namespace cdp
