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
#include <QStringDecoder>
#include <QTimer>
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

namespace {

// The extensions Chromium gives the types it downloads, the one it prefers first. Other types
// (application/octet-stream among them) give a name no extension.
struct TypeExtensions {
  std::string_view type, extensions;
};
constexpr TypeExtensions kTypeExtensions[] = {
    {"application/epub+zip", "epub"},
    {"application/font-woff", "woff"},
    {"application/gzip", "gz,tgz"},
    {"application/msword", "doc,dot"},
    {"application/pkcs7-mime", "p7m,p7c,p7z"},
    {"application/pkcs7-signature", "p7s"},
    {"application/postscript", "ps,eps,ai"},
    {"application/rtf", "rtf"},
    {"application/vnd.android.package-archive", "apk"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/wasm", "wasm"},
    {"application/x-chrome-extension", "crx"},
    {"application/x-gzip", "gz,tgz"},
    {"application/x-shockwave-flash", "swf,swl"},
    {"application/x-tar", "tar"},
    {"application/x-x509-ca-cert", "cer,crt"},
    {"application/zip", "zip"},
    {"text/calendar", "ics"},
    {"text/csv", "csv"},
};

QStringList ExtensionsOf(std::string_view mediaType) {
  for (const auto& t : kTypeExtensions)
    if (t.type == mediaType) return QString::fromLatin1(t.extensions.data(), static_cast<qsizetype>(t.extensions.size())).split(',');
  return {};
}

// Where a name's extension starts as Chromium sees it: at its last dot, or at the one before
// where the last part is a compressor's and the part between has 1 to 4 characters ("a.tar.gz");
// -1 for none.
qsizetype ExtensionDot(const QString& name) {
  const qsizetype last = name.lastIndexOf('.');
  if (last <= 0) return last;
  const qsizetype before = name.lastIndexOf('.', last - 1);
  if (before < 0) return last;
  if (name.mid(before + 1).compare(QLatin1String("user.js"), Qt::CaseInsensitive) == 0) return before;
  static const QStringList compressors = {"bz", "bz2", "gz", "lz", "lzma", "lzo", "xz", "z", "zst"};
  return compressors.contains(name.mid(last + 1), Qt::CaseInsensitive) && last - before > 1 && last - before <= 5 ? before : last;
}

bool IllegalAnywhere(char32_t c) {
  if (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return true;
  const QChar::Category category = QChar::category(c);
  return category == QChar::Other_Control || category == QChar::Other_Format || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

bool IllegalAtEnds(char32_t c) { return QChar::isSpace(c) || c == '.' || c == '~'; }

// The last part of url's path as it is written, and whether url has a query; none for an address
// that names no file (about:, data:).
std::string_view LastPathPart(std::string_view url, bool& query) {
  url = url.substr(0, url.find('#'));
  const auto mark = url.find('?');
  query = mark != std::string_view::npos;
  url = url.substr(0, mark);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "about" || scheme == "data") return {};
  std::string_view path = url.substr(colon + 1);
  if (path.starts_with("//")) {
    const auto slash = path.find_first_of("/\\", 2);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const auto slash = path.find_last_of("/\\");
  const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return part.substr(0, part.find(';'));
}

// Each %XX of text as the byte it stands for; a "%" without two hex digits stays as it is.
QByteArray PercentDecoded(std::string_view text) {
  QByteArray bytes;
  bytes.reserve(static_cast<qsizetype>(text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    bytes += escape ? QByteArray::fromHex(QByteArray(text.data() + i + 1, 2)) : QByteArray(1, text[i]);
    if (escape) i += 2;
  }
  return bytes;
}

}  // namespace

QString DownloadNameFromUrl(const std::string& url, std::string_view mediaType) {
  bool query = false;
  const std::string_view part = LastPathPart(url, query);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString name = utf8(PercentDecoded(part));
  if (utf8.hasError()) name.clear();
  // What answers an address with a query may make a file of any type, whatever its name says.
  bool replaceExtension = !name.isEmpty() && query;
  while (name.startsWith('.')) name.remove(0, 1);
  while (name.endsWith('.')) name.chop(1);
  name.replace('/', '_').replace('\\', '_');
  if (name.count('-') + name.count('_') == name.size()) {
    name = QStringLiteral("download");
    replaceExtension = false;
  }
  QList<uint> characters = name.toUcs4();
  for (qsizetype i = 0; i < characters.size(); ++i)
    if (IllegalAnywhere(characters[i]) || ((i == 0 || i + 1 == characters.size()) && IllegalAtEnds(characters[i]))) characters[i] = '_';
  name = QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()), characters.size());

  const QStringList known = ExtensionsOf(mediaType);
  if (known.isEmpty()) return name;
  const qsizetype dot = ExtensionDot(name);
  const QString extension = dot < 0 ? QString() : name.mid(dot + 1);
  if (!extension.isEmpty() && !replaceExtension) return name;
  // One of the type's stays, also where it is the last part of a double one ("a.tar.gz").
  if (known.contains(extension) || (dot >= 0 && known.contains(name.mid(name.lastIndexOf('.') + 1)))) return name;
  const QString stem = dot < 0 ? name : name.left(dot);
  return stem + '.' + known.first();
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
  if (item.name.isEmpty()) item.name = DownloadNameFromUrl(url, {});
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

void TDownloads::Begin(const std::string& url, const HeaderList& answer, std::unique_ptr<TOwnDownload> download) {
  if (!CanAdopt()) return;
  const std::string* type = FindHeader(answer, "Content-Type");
  const QString name = DownloadNameFromUrl(url, type ? MediaType(*type) : std::string());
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
