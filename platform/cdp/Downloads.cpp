#include "platform/cdp/Downloads.h"

#include <signal.h>

#include <cerrno>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace cdp {

QString ParseUserDirsDownload(const QByteArray& text, const QString& home) {
  static const QRegularExpression line(QStringLiteral(R"re(^\s*XDG_DOWNLOAD_DIR\s*=\s*"((?:[^"\\]|\\.)*)"\s*$)re"));
  QString found;
  for (const QByteArray& raw : text.split('\n')) {
    const auto m = line.match(QString::fromUtf8(raw));
    if (!m.hasMatch()) continue;
    QString value = m.captured(1);
    value.replace(QRegularExpression(QStringLiteral(R"(\\(.))")), QStringLiteral("\\1"));
    if (value.startsWith(QLatin1String("$HOME"))) value = home + value.mid(5);
    else if (!value.startsWith('/')) continue;  // only these two forms are allowed
    found = QDir::cleanPath(value);             // the last one counts
  }
  return found;
}

QString UserDownloadFolder() {
  const QString home = QDir::homePath();
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty() || QDir::isRelativePath(config)) config = home + QStringLiteral("/.config");
  QFile file(config + QStringLiteral("/user-dirs.dirs"));
  if (file.open(QIODevice::ReadOnly)) {
    const QString dir = ParseUserDirsDownload(file.readAll(), home);
    if (!dir.isEmpty() && dir != QDir::cleanPath(home)) return dir;
  }
  return home + QStringLiteral("/Downloads");
}

QString FreeFileName(const QString& dir, const QString& suggested) {
  QString name = QFileInfo(QString(suggested).replace('\\', '/')).fileName().trimmed();
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) name = QStringLiteral("download");
  // The number goes before the extension, and before a double one such as ".tar.gz".
  static const QRegularExpression ext(QStringLiteral(R"((\.tar)?\.[^.]{1,8}$)"));
  const auto m = ext.match(name);
  const qsizetype cut = m.hasMatch() && m.capturedStart() > 0 ? m.capturedStart() : name.size();
  const QString stem = name.left(cut), tail = name.mid(cut);
  QString candidate = name;
  for (int n = 1; QFileInfo::exists(dir + '/' + candidate) || QFileInfo(dir + '/' + candidate).isSymLink(); ++n)
    candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(tail);
  return candidate;
}

void SweepStaging(const QString& folder) {
  static const QRegularExpression name(QStringLiteral(R"(^\.quorvane-downloads-(\d+)-)"));
  for (const QString& entry : QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
    const auto m = name.match(entry);
    if (!m.hasMatch()) continue;
    const qint64 pid = m.captured(1).toLongLong();
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;  // still running
    QDir(folder + '/' + entry).removeRecursively();
  }
}

TDownloads::TDownloads(QString folder, QObject* parent) : QObject(parent), FFolder(std::move(folder)) {}

TDownloads::~TDownloads() = default;  // the staging folder goes with whatever is in it

bool TDownloads::Behavior(Map& params) {
  if (FFolder.isEmpty()) FFolder = UserDownloadFolder();
  if (!FStaging) {
    if (!QDir().mkpath(FFolder)) return false;
    SweepStaging(FFolder);
    // In the download folder itself, so that a finished file only needs a rename; named after our
    // process, so that a later copy can clear it away should we be killed.
    FStaging = std::make_unique<QTemporaryDir>(FFolder + QStringLiteral("/.quorvane-downloads-%1-XXXXXX").arg(QCoreApplication::applicationPid()));
    if (!FStaging->isValid()) {
      FStaging.reset();
      return false;
    }
  }
  params = Map{{"behavior", "allowAndName"}, {"downloadPath", FStaging->path().toStdString()}, {"eventsEnabled", true}};
  return true;
}

void TDownloads::WillBegin(const Value& params) {
  const std::string guid = params.StringOr("guid");
  if (guid.empty() || !FStaging) return;
  Item item{QString::fromStdString(params.StringOr("suggestedFilename"))};
  if (item.name.isEmpty()) item.name = QFileInfo(QString::fromStdString(params.StringOr("url"))).fileName();
  FItems[guid] = item;
  emit Started(QString::fromStdString(guid), FreeFileName(FFolder, item.name));
}

void TDownloads::Progressed(const Value& params) {
  const std::string guid = params.StringOr("guid");
  const auto it = FItems.find(guid);
  if (it == FItems.end()) return;
  const std::string state = params.StringOr("state");
  if (state == "inProgress") {
    std::int64_t received = 0, total = 0;
    if (const Value* v = params.Get("receivedBytes")) v->Int(received);
    if (const Value* v = params.Get("totalBytes")) v->Int(total);
    emit Progress(QString::fromStdString(guid), received, total);
  } else if (state == "completed") {
    Item item = it->second;
    FItems.erase(it);
    Complete(guid, std::move(item));
  } else if (state == "canceled") {
    FItems.erase(it);
    Discard(guid);
    emit Finished(QString::fromStdString(guid), {}, QStringLiteral("the download was cancelled or failed"));
  }
}

void TDownloads::Complete(const std::string& guid, Item item) {
  const QString from = FStaging->filePath(QString::fromStdString(guid));
  // The rename never replaces a file: a name taken meanwhile makes it try the next one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QString to = FFolder + '/' + FreeFileName(FFolder, item.name);
    if (QFile::rename(from, to)) return emit Finished(QString::fromStdString(guid), to, {});
    if (!QFileInfo::exists(from)) break;
  }
  Discard(guid);
  emit Finished(QString::fromStdString(guid), {}, QStringLiteral("it could not be moved into %1").arg(FFolder));
}

void TDownloads::Discard(const std::string& guid) {
  const QString base = FStaging->filePath(QString::fromStdString(guid));
  QFile::remove(base);
  QFile::remove(base + QStringLiteral(".crdownload"));
}

void TDownloads::Clear() {
  for (const auto& [guid, item] : std::exchange(FItems, {})) emit Finished(QString::fromStdString(guid), {}, QStringLiteral("the browser engine ended"));
  FStaging.reset();
}

}  // namespace cdp
