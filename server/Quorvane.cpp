#include "server/Quorvane.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/com/HResult.h"
#include "platform/com/Stream.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/LargePages.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Trace.h"
#include "platform/uri/IdURI.h"
#include "server/EntryStream.h"

namespace server {

using namespace webview;
using com::ComPtr;

String IncludeTrailingSlash(const String& S) { return !S.empty() && S.back() == u'/' ? S : S + u'/'; }

String RemoveLeadingSlash(const String& S) {
  const auto first = S.find_first_not_of(u'/');
  return first == String::npos ? String() : S.substr(first);
}

TQuorvane::TQuorvane(zip::TZipFile* Zip, TCustomEdgeBrowser* EdgeBrowser, const String& UriFilter) {
  if (!Zip) throw rtl::EArgumentNilException(rtl::Format(u"Parameter %s cannot be nil", {String(u"Zip")}));
  if (!EdgeBrowser) throw rtl::EArgumentNilException(rtl::Format(u"Parameter %s cannot be nil", {String(u"EdgeBrowser")}));
  if (Zip->Mode() == zip::zmClosed) throw rtl::EArgumentException(u"File must be open");
  FUriFilter = rtl::LowerCaseInvariant(UriFilter);
  FZipFile = Zip;
  LoadZipFileNames();
  FMimeTypes = std::make_unique<mime::TMimeTypes>();
  FMimeTypes->AddDefTypes();
  // Nothing below can raise: once the control is touched, construction completes.
  FEdgeBrowser = EdgeBrowser;
  FCallOldHandlers = false;
  FOldWebResourceRequestedHandler = FEdgeBrowser->OnWebResourceRequested;
  FEdgeBrowser->OnWebResourceRequested = TWebResourceRequestedEvent::Of<&TQuorvane::DoWebResourceRequested>(this);
  FOldCreateWebViewCompleted = FEdgeBrowser->OnCreateWebViewCompleted;
  FEdgeBrowser->OnCreateWebViewCompleted = TWebViewStatusEvent::Of<&TQuorvane::DoCreateWebViewCompleted>(this);
  FEdgeBrowser->AddWebResourceRequestedFilter(FUriFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
}

TQuorvane::~TQuorvane() {
  FMimeTypes.reset();
  FZipFileNames.reset();
  FPathSlots.clear();
  FZipFile = nullptr;
  FEdgeBrowser->RemoveWebResourceRequestedFilter(FUriFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  FEdgeBrowser->OnCreateWebViewCompleted = FOldCreateWebViewCompleted;
  FEdgeBrowser->OnWebResourceRequested = FOldWebResourceRequestedHandler;
}

namespace {

// The word w with each backslash byte made a slash: a backslash is never part of a multi-byte
// sequence in UTF-8, so reading it as a slash byte by byte is reading the name so.
std::uint64_t Slashed(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t x = w ^ (kOnes * '\\');
  // The high bit of each byte of x that is zero, exactly: no carry crosses a byte.
  const std::uint64_t zero = ~(((x & (kOnes * 0x7F)) + kOnes * 0x7F) | x) & (kOnes * 0x80);
  return w ^ ((zero >> 7) * ('\\' ^ '/'));
}

// Both halves of the 128-bit product folded together, so that every bit of a and b reaches the
// slot's bits (the low end) and the tag (the high end) alike.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// An archive path's hash, a backslash read as a slash, eight bytes at a time: the index hashes
// every name of the archive when it is built, and a byte-wise hash after a search for
// backslashes cost it more than the walk of the directory the names come from. The last eight
// bytes overlap the ones before rather than leave a tail; shorter paths are read in two halves
// that may overlap, as wyhash reads them.
std::uint64_t HashPath(std::string_view s) {
  constexpr std::uint64_t kSeed = 0xA0761D6478BD642Full, kWord = 0xE7037ED1A0B428DBull, kEnd = 0x8EBC6AF09C88C6E3ull;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const auto load = [p](std::size_t at, auto word) {
    std::memcpy(&word, p + at, sizeof word);
    return static_cast<std::uint64_t>(word);
  };
  std::uint64_t h = kSeed ^ n, last = 0;
  if (n > 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) h = Mix(Slashed(load(i, std::uint64_t{})) ^ kWord, h);
    last = load(n - 8, std::uint64_t{});
  } else if (n >= 4) {
    last = load(0, std::uint32_t{}) << 32 | load(n - 4, std::uint32_t{});
  } else if (n > 0) {
    last = std::uint64_t{p[0]} << 16 | std::uint64_t{p[n / 2]} << 8 | p[n - 1];
  }
  return Mix(Slashed(last) ^ kEnd, h ^ kWord);
}

bool SamePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && !((a[i] == '\\' || a[i] == '/') && (b[i] == '\\' || b[i] == '/'))) return false;
  return true;
}

bool HasLoneSurrogate(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) ++i;
    else if (s[i] >= 0xD800 && s[i] <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace

void TQuorvane::LoadZipFileNames() {
  FZipFileNames = FZipFile->SharedFileNames();
  const zip::TZipFileNames& names = *FZipFileNames;
  std::size_t slots = 16;
  while (slots < names.size() * 2) slots *= 2;  // at most half full
  FPathSlots.clear();
  FPathSlots.reserve(slots);
  rtl::PreferLargePages(FPathSlots.data(), slots * sizeof(TPathSlot));
  FPathSlots.assign(slots, TPathSlot{-1, 0});
  const std::size_t mask = slots - 1;
  // The names are hashed a few at a time and their slots asked for before any is filled: the
  // table is many times the cache, and so the misses of a batch overlap instead of coming one
  // after another. Still filled in the names' order: the lower index stays.
  constexpr std::size_t kBatch = 16;
  std::uint64_t hashes[kBatch];
  for (std::size_t base = 0; base < names.size(); base += kBatch) {
    const std::size_t count = std::min(kBatch, names.size() - base);
    for (std::size_t k = 0; k < count; ++k) {
      hashes[k] = HashPath(names.Utf8(base + k));
      __builtin_prefetch(&FPathSlots[hashes[k] & mask], 1);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = base + k;
      const std::uint64_t hash = hashes[k];
      const auto tag = static_cast<std::uint32_t>(hash >> 32);
      for (std::size_t h = hash & mask;; h = (h + 1) & mask) {
        TPathSlot& slot = FPathSlots[h];
        if (slot.Index < 0) { slot = {static_cast<int>(i), tag}; break; }
        if (slot.Tag == tag && SamePath(names.Utf8(static_cast<std::size_t>(slot.Index)), names.Utf8(i))) break;  // the lower index stays
      }
    }
  }
}

int TQuorvane::FindPath(std::string_view Key) const {
  if (FPathSlots.empty()) return -1;
  const std::size_t mask = FPathSlots.size() - 1;
  const std::uint64_t hash = HashPath(Key);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t h = hash & mask;; h = (h + 1) & mask) {
    const TPathSlot slot = FPathSlots[h];
    if (slot.Index < 0) return -1;
    if (slot.Tag == tag && SamePath(FZipFileNames->Utf8(static_cast<std::size_t>(slot.Index)), Key)) return slot.Index;
  }
}

String TQuorvane::ArchivePath(int Index) const {
  return rtl::ReplaceAll((*FZipFileNames)[static_cast<std::size_t>(Index)], u'\\', u'/');
}

int TQuorvane::IndexOfPath(const String& Path) const {
  const String key = RemoveLeadingSlash(rtl::ReplaceAll(Path, u'\\', u'/'));
  if (HasLoneSurrogate(key)) return -1;  // no name holds one, and UTF-8 cannot say it
  return FindPath(rtl::StringToUtf8(key));
}

int TQuorvane::CheckPathContainsRootFile(const String& Path) const {
  const String prefix = RemoveLeadingSlash(IncludeTrailingSlash(rtl::ReplaceAll(Path, u'\\', u'/')));
  for (const auto name : indexFiles) {
    const int index = IndexOfPath(prefix + String(name));
    if (index >= 0) return index;
  }
  return -1;
}

String TQuorvane::GetUriRelativePath(const String& uri) const {
  const uri::TIdURI parsed(uri);
  return uri::URLDecode(parsed.Path() + parsed.Document());
}

int TQuorvane::FindZipIndexForUri(const String& uri, String& mimeStr, bool* folderWithoutSlash) const {
  mimeStr.clear();
  if (folderWithoutSlash) *folderWithoutSlash = false;
  const String path = GetUriRelativePath(uri);
  int index;
  if (!path.empty() && path.back() == u'/') {
    index = CheckPathContainsRootFile(path);
  } else {
    index = IndexOfPath(path);
    if (index < 0) {
      index = CheckPathContainsRootFile(path);
      if (folderWithoutSlash) *folderWithoutSlash = index >= 0 && !path.empty();
    }
  }
  DetectMime(index >= 0 ? ArchivePath(index) : path, mimeStr);
  return index;
}

bool TQuorvane::DetectMime(const String& Url, String& AType) const {
  AType.clear();
  mime::TKind kind;
  if (FMimeTypes->GetExtInfo(rtl::ExtractFileExt(Url), AType, kind)) return true;
  FMimeTypes->GetExtInfo(u"bin", AType, kind);
  return false;
}

void TQuorvane::DoCreateWebViewCompleted(TCustomEdgeBrowser* Sender, com::HRESULT AResult) {
  com::OleCheck(AResult);
  FEdgeBrowser->AddWebResourceRequestedFilter(FUriFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FCallOldHandlers && FOldCreateWebViewCompleted) FOldCreateWebViewCompleted(Sender, AResult);
}

void TQuorvane::DoWebResourceRequested(TCustomEdgeBrowser* Sender, TWebResourceRequestedEventArgs* Args) {
  const std::optional<String> missing = HandleRequest(Args);
  if (FCallOldHandlers && FOldWebResourceRequestedHandler) FOldWebResourceRequestedHandler(Sender, Args);
  // Last, so that a displaced handler still sees the request unanswered and may answer it: the
  // 404 is what the web view gets when nobody did. Left to the web view, the request would fail
  // as a host that cannot be reached.
  if (missing) AnswerNotFound(Args, *missing);
}

std::optional<String> TQuorvane::HandleRequest(TWebResourceRequestedEventArgs* Args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (com::FAILED(Args->ArgsInterface()->Get_Request(request.put())) || !request) return std::nullopt;
  LPWSTR uriText = nullptr;
  if (com::FAILED(request->Get_uri(&uriText))) return std::nullopt;
  const std::unique_ptr<char16_t, decltype(&com::CoTaskMemFree)> uriOwner(uriText, &com::CoTaskMemFree);
  const String uri = uriText ? String(uriText) : String();

  String mimeStr;
  bool folderWithoutSlash = false;
  const int index = FindZipIndexForUri(uri, mimeStr, &folderWithoutSlash);
  if (index < 0) return uri;
  if (folderWithoutSlash) return AnswerFolderRedirect(Args, uri), std::nullopt;

  rtl::trace::Mark("entry.read.begin");
  const ComPtr<com::IStream> body = EntryBody(index);
  rtl::trace::Mark("entry.read.end");
  request->Set_Content(body.get());
  const String headers = u"Content-Type: " + mimeStr;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  ICoreWebView2Environment* environment = FEdgeBrowser->EnvironmentInterface();
  if (!environment) return std::nullopt;
  environment->CreateWebResourceResponse(body.get(), 200, u"OK", headers.c_str(), response.put());
  Args->ArgsInterface()->Set_Response(response.get());
  return std::nullopt;
}

ComPtr<com::IStream> TQuorvane::EntryBody(int Index) const {
  // The body owns its copy of the entry, or its reader of it, so it outlives the server and the
  // archive.
  if (FZipFile->FileInfo(Index).UncompressedSize >= kStreamedBodyFrom) return ComPtr<com::IStream>(new TEntryStream(FZipFile->OpenEntry(Index)));
  auto memory = std::make_unique<com::TMemoryStream>(FZipFile->Read(Index));
  return ComPtr<com::IStream>(new com::TStreamAdapter(memory.release(), com::soOwned));
}

void TQuorvane::AnswerFolderRedirect(TWebResourceRequestedEventArgs* Args, const String& uri) const {
  ICoreWebView2Environment* environment = FEdgeBrowser->EnvironmentInterface();
  if (!environment) return;
  // To the folder's own address, as a web server sends it, the query kept.
  const std::size_t pathEnd = std::min(uri.find_first_of(u"?#"), uri.size());
  const String location = uri.substr(0, pathEnd) + u"/" + uri.substr(pathEnd, uri.find(u'#', pathEnd) - pathEnd);
  ComPtr<ICoreWebView2WebResourceResponse> response;
  environment->CreateWebResourceResponse(nullptr, 301, u"Moved Permanently", (u"Location: " + location).c_str(), response.put());
  Args->ArgsInterface()->Set_Response(response.get());
}

std::vector<TTopName> TQuorvane::TopNames(std::size_t Limit, std::size_t& Count) const {
  std::vector<TTopName> top;
  std::unordered_set<std::string> seen;
  const zip::TZipFileNames& names = *FZipFileNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names.Utf8(i);
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
    const std::size_t slash = name.find_first_of("/\\");
    const bool folder = slash != std::string_view::npos;
    const std::string first(name.substr(0, folder ? slash + 1 : name.size()));
    if (first.empty() || !seen.insert(first).second || top.size() == Limit) continue;
    TTopName t{rtl::ReplaceAll(rtl::Utf8ToString(first), u'\\', u'/'), folder, false};
    if (folder) t.HoldsStartPage = CheckPathContainsRootFile(u"/" + t.Name) >= 0;
    top.push_back(std::move(t));
  }
  Count = seen.size();
  return top;
}

String TQuorvane::ArchiveFileName(const String& uri) const {
  const String path = FZipFile->FileName();
  if (!path.empty()) return path.substr(path.rfind(u'/') + 1);
  // Read from elsewhere than a file: the name the program gives the archive of its host.
  const uri::TIdURI parsed(uri);
  return (parsed.Host().empty() ? String(u"site") : parsed.Host()) + u".zip";
}

void TQuorvane::AnswerNotFound(TWebResourceRequestedEventArgs* Args, const String& uri) const {
  ComPtr<ICoreWebView2WebResourceResponse> answered;
  if (com::SUCCEEDED(Args->ArgsInterface()->Get_Response(answered.put())) && answered) return;
  ICoreWebView2Environment* environment = FEdgeBrowser->EnvironmentInterface();
  if (!environment) return;
  ComPtr<com::IStream> body;
  String headers;
  if (const int own = IndexOfPath(String(notFoundFile)); own >= 0) {
    // The site's own page, as static hosts serve it: single-page apps route their deep links in it.
    String mimeStr;
    DetectMime(String(notFoundFile), mimeStr);
    headers = u"Content-Type: " + mimeStr;
    body = EntryBody(own);
  } else {
    const String path = GetUriRelativePath(uri);
    std::string text;
    if (path == u"/") {
      std::size_t count = 0;
      const std::vector<TTopName> top = TopNames(20, count);
      text = NoStartPage(top, count, ArchiveFileName(uri));
    } else {
      text = NotFoundPage(path);
    }
    headers = u"Content-Type: text/html; charset=utf-8";
    body = ComPtr<com::IStream>(new com::TStreamAdapter(new com::TMemoryStream(rtl::TBytes(text.begin(), text.end())), com::soOwned));
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  environment->CreateWebResourceResponse(body.get(), 404, u"Not Found", headers.c_str(), response.put());
  Args->ArgsInterface()->Set_Response(response.get());
}

}  // namespace server
