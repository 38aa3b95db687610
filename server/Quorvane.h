#pragma once
// The archive resource server: ties one open archive to one browser control and answers the
// web view's requests for its virtual host from the archive's entries.
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/mime/MimeTypes.h"
#include "platform/rtl/String.h"
#include "platform/webview/CustomEdgeBrowser.h"
#include "platform/zip/ZipFile.h"
#include "server/NotFoundPage.h"

namespace server {

using rtl::String;

// S with one "/" appended unless it already ends with one; "" gives "/".
String IncludeTrailingSlash(const String& S);
// S without any of its leading "/".
String RemoveLeadingSlash(const String& S);

class TQuorvane {
 public:
  // From this uncompressed size on, a body reads its entry as the web view reads the body, as
  // far as it asks; below it, the body is the whole entry read into memory, which the web view
  // takes without a copy. A request costs the engine some milliseconds anyway (5 ms for a whole
  // 64 KiB entry fetched by a page), beside which reading up to 1 MiB whole is small (0.1 ms
  // stored, 1.6 ms deflated, CRC-32 included, from the page cache): a range of a smaller entry
  // costs little more than its own bytes, and a site's pages, styles and scripts keep the path
  // without a copy.
  static constexpr std::uint64_t kStreamedBodyFrom = 1u << 20;
  // The default documents of a directory, in the order they are tried.
  static constexpr std::array<std::u16string_view, 3> indexFiles = {u"index.html", u"index.htm", u"default.htm"};
  // The page that an archive holding it at its top gives for a path that names no entry.
  static constexpr std::u16string_view notFoundFile = u"404.html";

  // Borrows Zip, which must be open, and EdgeBrowser; hooks the control's two events and
  // registers UriFilter, lower-cased, with its web view. Raises EArgumentNilException or
  // EArgumentException, leaving the control untouched.
  TQuorvane(zip::TZipFile* Zip, webview::TCustomEdgeBrowser* EdgeBrowser, const String& UriFilter);
  // Removes the filter and puts the control's earlier handlers back; the archive is left as it is.
  virtual ~TQuorvane();
  TQuorvane(const TQuorvane&) = delete;
  TQuorvane& operator=(const TQuorvane&) = delete;

  bool CallOldEventHandlers() const { return FCallOldHandlers; }
  void SetCallOldEventHandlers(bool Value) { FCallOldHandlers = Value; }
  zip::TZipFile* ZipFile() const { return FZipFile; }
  webview::TCustomEdgeBrowser* EdgeBrowser() const { return FEdgeBrowser; }

 private:
  friend struct TQuorvaneInspector;  // the tests' view of the resolution steps

  void LoadZipFileNames();
  int IndexOfPath(const String& Path) const;
  int CheckPathContainsRootFile(const String& Path) const;
  String GetUriRelativePath(const String& uri) const;
  // folderWithoutSlash, where given: whether the entry is a folder's default document found for a
  // path that names the folder without its slash.
  int FindZipIndexForUri(const String& uri, String& mimeStr, bool* folderWithoutSlash = nullptr) const;
  bool DetectMime(const String& Url, String& AType) const;

  void DoCreateWebViewCompleted(webview::TCustomEdgeBrowser* Sender, com::HRESULT AResult);
  void DoWebResourceRequested(webview::TCustomEdgeBrowser* Sender, webview::TWebResourceRequestedEventArgs* Args);
  // Answers the request from the archive; gives its URI, unanswered, when it names no entry.
  std::optional<String> HandleRequest(webview::TWebResourceRequestedEventArgs* Args);
  // Whether the entry at Index answers uri as the default document of a folder named without
  // its slash: the page's relative links would then miss the folder.
  // 301 to uri's folder with its slash.
  void AnswerFolderRedirect(webview::TWebResourceRequestedEventArgs* Args, const String& uri) const;
  // 404 for uri, unless a response has been set meanwhile.
  void AnswerNotFound(webview::TWebResourceRequestedEventArgs* Args, const String& uri) const;
  // The body of the entry at Index: its copy in memory, or from kStreamedBodyFrom on a stream over it.
  com::ComPtr<com::IStream> EntryBody(int Index) const;
  // The first Limit names at the archive's top, in archive order; Count gets how many there are.
  std::vector<TTopName> TopNames(std::size_t Limit, std::size_t& Count) const;
  // The name of the archive's file, for the page that tells how to zip a site into it.
  String ArchiveFileName(const String& uri) const;

  webview::TCustomEdgeBrowser* FEdgeBrowser = nullptr;
  zip::TZipFile* FZipFile = nullptr;
  std::unique_ptr<mime::TMimeTypes> FMimeTypes;
  // The archive's own names, shared with it rather than copied: an archive path is its entry's
  // name with each backslash read as a slash, which the hashing and the comparisons do.
  std::shared_ptr<const zip::TZipFileNames> FZipFileNames;
  // Open addressing over FZipFileNames: each slot holds the lowest index of one archive path, or
  // -1, and the upper half of the path's hash, so that a probe past another path rarely reads
  // that path's name. A lookup costs the same in an archive of ten entries and of a million,
  // and building it allocates once.
  struct TPathSlot {
    int Index;
    std::uint32_t Tag;
  };
  std::vector<TPathSlot> FPathSlots;
  int FindPath(std::string_view Key) const;
  // The archive path of the entry at Index.
  String ArchivePath(int Index) const;
  bool FCallOldHandlers = false;
  String FUriFilter;
  webview::TWebResourceRequestedEvent FOldWebResourceRequestedHandler;
  webview::TWebViewStatusEvent FOldCreateWebViewCompleted;
};

}  // namespace server
