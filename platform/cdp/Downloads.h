#pragma once
// The downloads of the web view: Chromium saves each one into a hidden folder of ours inside the
// user's download folder; once it is whole it gets its name there, a numbered one when that name
// is taken, and one that failed is removed. Nothing unfinished ever carries a final name or
// outlives this object. A download of the archive's own is written by the program (TOwnDownload):
// Chromium at most announces it, and its own word on it (cancelled) is not passed on. QtCore only.
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/OwnDownload.h"
#include "platform/cdp/PausedRequest.h"

class QTemporaryDir;

namespace cdp {

// The folder named XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file ("$HOME/..." or an
// absolute path, in double quotes), or empty when it names none; home stands for $HOME.
QString ParseUserDirsDownload(const QByteArray& text, const QString& home);
// The download folder: XDG_DOWNLOAD_DIR as the environment holds it (a command's own setting),
// else as the user-dirs.dirs text names it, else home/Downloads. Either form may start with
// "$HOME"; a folder that is not absolute, or home itself, counts as unset, as xdg-user-dirs has it.
QString DownloadFolderFrom(const QString& environment, const QByteArray& userDirs, const QString& home);
// The user's: from the environment and $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset).
QString UserDownloadFolder();

// The name a download suggests, as a file name: its last path part, blanks around it trimmed;
// "download" for none. Every other character stays as it stands.
QString DownloadFileName(const QString& suggested);
// The name Chromium gives a download that neither the link nor the answer names: the last part
// of url's path (before any ";", "?" or "#"), percent-decoded; none where that is not UTF-8. Dots
// around it go; "/", "\\", quotes, "*:<>?|", controls, format characters and non-characters
// become "_", and so do blanks, dots and "~" as its first or last character. "download" where no
// character but "-" and "_" is left. Where it has no extension, or url has a query and its
// extension is none of mediaType's, it takes the one Chromium gives mediaType, where it gives one
// (to a few of the types it downloads; mediaType as MediaType gives it, empty for none known).
QString DownloadNameFromUrl(const std::string& url, std::string_view mediaType);
// name with " (number)" before its extension (before a double one such as ".tar.gz") when number
// is above 0, shortened to maxBytes of UTF-8 where it is longer: its end is cut before the
// extension, and never inside a character.
QString NumberedFileName(const QString& name, int number, int maxBytes);
// The name under which suggested can be saved in dir without replacing anything: the name itself,
// else "name (1).ext", "name (2).ext", ..., each fitted to the longest name dir's file system takes.
QString FreeFileName(const QString& dir, const QString& suggested);

// Whether folder's file system has no room left (or the user's quota is used up): a write there
// fails so.
bool NoRoomIn(const QString& folder);

// The media type of a Content-Type value, as Chromium compares it: what comes before any ";",
// without the blanks around it, in lower case.
std::string MediaType(std::string_view contentType);

// Whether Chromium, answered a navigation with this media type (as MediaType gives it), surely
// saves the answer rather than showing it: a type that it neither renders (text, pictures,
// scripts, XML and JSON, media, web archives) nor hands to its PDF viewer, nor sniffs for
// something it might render (no type or an unknown one). Text types that it downloads by name
// (calendars, contacts, CSV, ...) are downloads; every picture, sound and video type counts as
// shown, as one Chromium may decode.
bool ChromiumDownloadsType(std::string_view mediaType);

// How a request that the server answers 200 with these headers is surely a download:
// - Announced: a link with `download`, which asks as a document with no Accept header (a page's
//   navigation and a plain link send the navigation's Accept header, a fetch() is no document).
//   Chromium announces it as a download before it sees the answer, so it does even when the
//   request is failed.
// - Unannounced: a navigation of the page's main frame (mainFrame: the page target's id) to an
//   answer of a type Chromium downloads, with no Content-Disposition to name it. Chromium decides
//   so only from the answer: failed, it is a navigation that was aborted, and nothing announces
//   it. Not in a frame within the page, which a sandbox may forbid to download.
enum class TSureDownload { No, Announced, Unannounced };
TSureDownload SurelyADownload(const Request& request, const HeaderList& answer, const std::string& mainFrame);

// Removes what copies of the program that were killed while they ran left in folder.
void SweepStaging(const QString& folder);

class TDownloads : public QObject {
  Q_OBJECT
 public:
  // folder: where downloads go; empty for the user's download folder.
  explicit TDownloads(QString folder = {}, QObject* parent = nullptr);
  ~TDownloads() override;

  // The parameters of Browser.setDownloadBehavior; false when the folder cannot be made.
  bool Behavior(Map& params);
  // The events Browser.downloadWillBegin and Browser.downloadProgress.
  void WillBegin(const Value& params);
  void Progressed(const Value& params);
  // Whether there is a folder to write a download of ours into; without one Chromium's way stays.
  bool CanAdopt() const { return FStaging != nullptr; }
  // A download of url that the program writes itself, announced by the next WillBegin for url.
  // One that no announcement claims within AnnouncementLimit (Chromium refused the download, or
  // no longer answers) is dropped unstarted: nothing was written, and its body is let go.
  void Adopt(const std::string& url, std::unique_ptr<TOwnDownload> download);
  void SetAnnouncementLimit(std::chrono::milliseconds limit) { FAnnouncementLimit = limit; }
  // A download of url that the program writes itself and that nothing announces, answered with
  // these headers: it starts at once, named from url as Chromium would name it. Only where
  // CanAdopt(): without a folder to write into, the download is let go unstarted.
  void Begin(const std::string& url, const HeaderList& answer, std::unique_ptr<TOwnDownload> download);
  // The user's cancel of a running download: one of ours stops and leaves nothing; Chromium's
  // goes to cancelInEngine.
  void Cancel(const QString& id);
  std::function<void(const std::string& guid)> cancelInEngine;
  const QString& Folder() const { return FFolder; }
  // How many downloads the program has written itself.
  int WrittenHere() const { return FWrittenHere; }
  // Ends what runs: nothing of it is left.
  void Clear();

 signals:
  void Started(const QString& id, const QString& name);
  void Progress(const QString& id, qint64 received, qint64 total);  // total 0: not known
  // path: where it was saved; error: why not (then path is empty).
  void Finished(const QString& id, const QString& path, const QString& error);

 private:
  struct Item { QString name; };
  void Complete(const std::string& guid, Item item);
  void Discard(const std::string& guid);
  void StartOwn(const std::string& guid, Item item, std::unique_ptr<TOwnDownload> download);
  void EndOwn(const std::string& guid, const QString& error);

  QString FFolder;
  std::unique_ptr<QTemporaryDir> FStaging;
  std::map<std::string, Item> FItems;  // Chromium's
  struct Adopted { std::uint64_t number; std::unique_ptr<TOwnDownload> download; };
  std::multimap<std::string, Adopted> FAdopted;  // by URL, until announced, the oldest first
  std::uint64_t FAdoptions = 0;
  std::chrono::milliseconds FAnnouncementLimit{30000};
  struct Own { Item item; std::unique_ptr<TOwnDownload> download; };
  std::map<std::string, Own> FOwn;  // by guid, while they run
  std::unique_ptr<TOwnDownload> FEnded;  // the last that ended, whose thread is done
  int FWrittenHere = 0;
};

}  // namespace cdp
