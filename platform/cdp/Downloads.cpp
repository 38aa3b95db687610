#include "platform/cdp/Downloads.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace cdp {

namespace {

// A folder as user-dirs.dirs may give it: "$HOME/..." or absolute; empty for any other.
QString UserDirsFolder(QString value, const QString& home) {
  if (value.startsWith(QLatin1String("$HOME"))) value = home + value.mid(5);
  else if (!value.startsWith('/')) return {};
  return QDir::cleanPath(value);
}

}  // namespace

QString ParseUserDirsDownload(const QByteArray& text, const QString& home) {
  static const QRegularExpression line(QStringLiteral(R"re(^\s*XDG_DOWNLOAD_DIR\s*=\s*"((?:[^"\\]|\\.)*)"\s*$)re"));
  QString found;
  for (const QByteArray& raw : text.split('\n')) {
    const auto m = line.match(QString::fromUtf8(raw));
    if (!m.hasMatch()) continue;
    QString value = m.captured(1);
    value.replace(QRegularExpression(QStringLiteral(R"(\\(.))")), QStringLiteral("\\1"));
    if (const QString folder = UserDirsFolder(value, home); !folder.isEmpty()) found = folder;  // the last one counts
  }
  return found;
}

QString DownloadFolderFrom(const QString& environment, const QByteArray& userDirs, const QString& home) {
  for (const QString& folder : {UserDirsFolder(environment, home), ParseUserDirsDownload(userDirs, home)})
    if (!folder.isEmpty() && folder != QDir::cleanPath(home)) return folder;
  return home + QStringLiteral("/Downloads");
}

QString UserDownloadFolder() {
  const QString home = QDir::homePath();
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty() || QDir::isRelativePath(config)) config = home + QStringLiteral("/.config");
  QFile file(config + QStringLiteral("/user-dirs.dirs"));
  return DownloadFolderFrom(qEnvironmentVariable("XDG_DOWNLOAD_DIR"), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(), home);
}

QString DownloadFileName(const QString& suggested) {
  QString name = QFileInfo(QString(suggested).replace('\\', '/')).fileName().trimmed();
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) name = QStringLiteral("download");
  return name;
}

QString NumberedFileName(const QString& name, int number, int maxBytes) {
  static const QRegularExpression ext(QStringLiteral(R"((\.tar)?\.[^.]{1,8}$)"));
  const auto m = ext.match(name);
  const qsizetype cut = m.hasMatch() && m.capturedStart() > 0 ? m.capturedStart() : name.size();
  QString stem = name.left(cut);
  const QString tail = (number > 0 ? QStringLiteral(" (") + QString::number(number) + ')' : QString()) + name.mid(cut);
  const qsizetype room = maxBytes - tail.toUtf8().size();
  if (stem.toUtf8().size() > room) {
    // Cut where a character ends as the reader sees it, a base with its marks or a pair of
    // surrogates whole.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, stem);
    qsizetype fits = 0, bytes = 0;
    for (qsizetype at = 0, next; (next = graphemes.toNextBoundary()) != -1; at = next) {
      bytes += QStringView(stem).mid(at, next - at).toUtf8().size();
      if (bytes > room) break;
      fits = next;
    }
    stem.truncate(fits);
  }
  return stem + tail;
}

QString FreeFileName(const QString& dir, const QString& suggested) {
  const QString name = DownloadFileName(suggested);
  const long max = ::pathconf(QFile::encodeName(dir).constData(), _PC_NAME_MAX);
  const int maxBytes = max > 0 && max < NAME_MAX ? static_cast<int>(max) : NAME_MAX;
  QString candidate = NumberedFileName(name, 0, maxBytes);
  for (int n = 1; QFileInfo::exists(dir + '/' + candidate) || QFileInfo(dir + '/' + candidate).isSymLink(); ++n)
    candidate = NumberedFileName(name, n, maxBytes);
  return candidate;
}

bool NoRoomIn(const QString& folder) {
  const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/.room-probe"));
  const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOSPC || errno == EDQUOT;
  const QByteArray block(4096, '\0');  // a whole block, so that no partly used one gives room
  const bool full = ::write(fd, block.constData(), block.size()) < 0 && (errno == ENOSPC || errno == EDQUOT);
  ::close(fd);
  ::unlink(probe.constData());
  return full;
}

std::string MediaType(std::string_view contentType) {
  std::string type(contentType.substr(0, contentType.find(';')));
  const auto begin = type.find_first_not_of(" \t"), end = type.find_last_not_of(" \t");
  type = begin == std::string::npos ? std::string() : type.substr(begin, end - begin + 1);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

bool ChromiumDownloadsType(std::string_view type) {
  const auto slash = type.find('/');
  // None, or one that says it knows none: Chromium looks at the body, which may be a page.
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size() || type == "unknown/unknown" || type == "application/unknown" ||
      type == "*/*")
    return false;
  const std::string_view top = std::string_view(type).substr(0, slash), sub = std::string_view(type).substr(slash + 1);
  // The text types Chromium does not show, though they are text.
  static const std::set<std::string_view> savedText = {
      "text/calendar", "text/x-calendar", "text/x-vcalendar", "text/vcalendar", "text/vcard", "text/x-vcard", "text/directory",
      "text/ldif", "text/qif", "text/x-qif", "text/x-csv", "text/x-vcf", "text/rtf", "text/comma-separated-values", "text/csv",
      "text/tab-separated-values", "text/tsv", "text/ofx", "text/vnd.sun.j2me.app-descriptor", "text/x-ms-iqy", "text/x-ms-odc",
      "text/x-ms-rqy", "text/x-ms-contact"};
  if (top == "text") return savedText.count(type) > 0;
  if (top == "image" || top == "audio" || top == "video" || top == "message" || top == "multipart") return false;
  if (sub == "xml" || sub == "json" || sub.ends_with("+xml") || sub.ends_with("+json")) return false;
  // Scripts, the PDF viewer's, and the media types outside audio/ and video/.
  static const std::set<std::string_view> shownApplication = {
      "application/javascript", "application/ecmascript", "application/x-javascript", "application/x-ecmascript",
      "application/pdf", "application/x-pdf", "application/ogg", "application/mpegurl", "application/x-mpegurl",
      "application/vnd.apple.mpegurl", "application/vnd.apple.mpegurl.audio"};
  return shownApplication.count(type) == 0;
}

TSureDownload SurelyADownload(const Request& request, const HeaderList& answer, const std::string& mainFrame) {
  if (request.resourceType != "Document" || request.method != "GET" || request.Header("Range")) return TSureDownload::No;
  if (!request.Header("Accept")) return TSureDownload::Announced;
  const std::string* type = FindHeader(answer, "Content-Type");
  if (!mainFrame.empty() && request.frameId == mainFrame && type && !FindHeader(answer, "Content-Disposition") && ChromiumDownloadsType(MediaType(*type)))
    return TSureDownload::Unannounced;
  return TSureDownload::No;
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

TDownloads::~TDownloads() {
  // Writers first: each stops and removes its file; then the staging folder goes with the rest.
  FAdopted.clear();
  FOwn.clear();
  FEnded.reset();
}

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
  const std::string url = params.StringOr("url");
  Item item{QString::fromStdString(params.StringOr("suggestedFilename"))};
  if (item.name.isEmpty()) item.name = QFileInfo(QString::fromStdString(url)).fileName();
  if (const auto adopted = FAdopted.lower_bound(url); adopted != FAdopted.end() && adopted->first == url) {
    std::unique_ptr<TOwnDownload> download = std::move(adopted->second.download);
    FAdopted.erase(adopted);
    return StartOwn(guid, std::move(item), std::move(download));
  }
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
    // Chromium tells no reason; a full disk is known while what it wrote still fills it.
    const bool full = NoRoomIn(FStaging->path());
    Discard(guid);
    emit Finished(QString::fromStdString(guid), {}, full ? QStringLiteral("the disk is full") : QStringLiteral("the download was cancelled or failed"));
  }
}

void TDownloads::Adopt(const std::string& url, std::unique_ptr<TOwnDownload> download) {
  if (!CanAdopt()) return;
  const std::uint64_t number = ++FAdoptions;
  FAdopted.emplace(url, Adopted{number, std::move(download)});
  QTimer::singleShot(FAnnouncementLimit, this, [this, url, number] {
    const auto [first, last] = FAdopted.equal_range(url);
    for (auto it = first; it != last; ++it)
      if (it->second.number == number) return void(FAdopted.erase(it));
  });
}

void TDownloads::Begin(const std::string& url, std::unique_ptr<TOwnDownload> download) {
  if (!CanAdopt()) return;
  // Named as Chromium names a download with no Content-Disposition: the address's last part.
  const QString name = QUrl(QString::fromStdString(url)).fileName(QUrl::FullyDecoded);
  StartOwn(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), Item{name}, std::move(download));
}

void TDownloads::StartOwn(const std::string& guid, Item item, std::unique_ptr<TOwnDownload> download) {
  TOwnDownload* d = download.get();
  const QString id = QString::fromStdString(guid);
  connect(d, &TOwnDownload::Progress, this, [this, id](qint64 written, qint64 total) { emit Progress(id, written, total); });
  connect(d, &TOwnDownload::Done, this, [this, guid](const QString& error) { EndOwn(guid, error); });
  const QString name = FreeFileName(FFolder, item.name);
  FOwn[guid] = Own{std::move(item), std::move(download)};
  emit Started(id, name);
  // Unless the user cancelled it at once.
  if (const auto it = FOwn.find(guid); it != FOwn.end() && it->second.download.get() == d) d->Start(FStaging->filePath(id));
}

void TDownloads::EndOwn(const std::string& guid, const QString& error) {
  const auto it = FOwn.find(guid);
  if (it == FOwn.end()) return;
  Own own = std::move(it->second);
  FOwn.erase(it);
  // Not destroyed inside its own signal: kept until the next one ends.
  FEnded = std::move(own.download);
  if (!error.isEmpty()) {
    Discard(guid);
    return emit Finished(QString::fromStdString(guid), {}, error);
  }
  ++FWrittenHere;
  Complete(guid, std::move(own.item));
}

void TDownloads::Cancel(const QString& id) {
  const std::string guid = id.toStdString();
  if (const auto it = FOwn.find(guid); it != FOwn.end()) {
    FOwn.erase(it);  // stops its writer, which removes what it wrote
    FEnded.reset();
    Discard(guid);
    return emit Finished(id, {}, QStringLiteral("the download was cancelled"));
  }
  if (FItems.count(guid) && cancelInEngine) cancelInEngine(guid);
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
  FAdopted.clear();
  for (const auto& [guid, item] : std::exchange(FItems, {})) emit Finished(QString::fromStdString(guid), {}, QStringLiteral("the browser engine ended"));
  // Ours would not need the engine, but a download belongs to the page's run as Chromium's do.
  for (auto& [guid, own] : std::exchange(FOwn, {})) emit Finished(QString::fromStdString(guid), {}, QStringLiteral("the browser engine ended"));
  FStaging.reset();
}

}  // namespace cdp
