#include "server/Quorvane.h"

#include "platform/com/HResult.h"
#include "platform/com/Stream.h"
#include "platform/rtl/Exceptions.h"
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
  FZipFileNames.clear();
  FPathSlots.clear();
  FZipFile = nullptr;
  FEdgeBrowser->RemoveWebResourceRequestedFilter(FUriFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  FEdgeBrowser->OnCreateWebViewCompleted = FOldCreateWebViewCompleted;
  FEdgeBrowser->OnWebResourceRequested = FOldWebResourceRequestedHandler;
}

namespace {

std::size_t HashPath(std::u16string_view s) { return std::hash<std::u16string_view>{}(s); }

}  // namespace

void TQuorvane::LoadZipFileNames() {
  FZipFileNames = FZipFile->FileNames();
  std::size_t slots = 16;
  while (slots < FZipFileNames.size() * 2) slots *= 2;  // at most half full
  FPathSlots.assign(slots, -1);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < FZipFileNames.size(); ++i) {
    String& name = FZipFileNames[i];
    for (auto& c : name)
      if (c == u'\\') c = u'/';
    for (std::size_t h = HashPath(name) & mask;; h = (h + 1) & mask) {
      int& slot = FPathSlots[h];
      if (slot < 0) { slot = static_cast<int>(i); break; }
      if (FZipFileNames[static_cast<std::size_t>(slot)] == name) break;  // the lower index stays
    }
  }
}

int TQuorvane::FindPath(std::u16string_view Key) const {
  if (FPathSlots.empty()) return -1;
  const std::size_t mask = FPathSlots.size() - 1;
  for (std::size_t h = HashPath(Key) & mask;; h = (h + 1) & mask) {
    const int slot = FPathSlots[h];
    if (slot < 0) return -1;
    if (FZipFileNames[static_cast<std::size_t>(slot)] == Key) return slot;
  }
}

int TQuorvane::IndexOfPath(const String& Path) const {
  return FindPath(RemoveLeadingSlash(rtl::ReplaceAll(Path, u'\\', u'/')));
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

int TQuorvane::FindZipIndexForUri(const String& uri, String& mimeStr) const {
  mimeStr.clear();
  const String path = GetUriRelativePath(uri);
  int index;
  if (!path.empty() && path.back() == u'/') {
    index = CheckPathContainsRootFile(path);
  } else {
    index = IndexOfPath(path);
    if (index < 0) index = CheckPathContainsRootFile(path);
  }
  DetectMime(index >= 0 ? FZipFileNames[static_cast<std::size_t>(index)] : path, mimeStr);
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
  HandleRequest(Args);
  if (FCallOldHandlers && FOldWebResourceRequestedHandler) FOldWebResourceRequestedHandler(Sender, Args);
}

void TQuorvane::HandleRequest(TWebResourceRequestedEventArgs* Args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (com::FAILED(Args->ArgsInterface()->Get_Request(request.put())) || !request) return;
  LPWSTR uriText = nullptr;
  if (com::FAILED(request->Get_uri(&uriText))) return;
  const std::unique_ptr<char16_t, decltype(&com::CoTaskMemFree)> uriOwner(uriText, &com::CoTaskMemFree);
  const String uri = uriText ? String(uriText) : String();

  String mimeStr;
  const int index = FindZipIndexForUri(uri, mimeStr);
  if (index < 0) return;

  // The body owns its copy of the entry, or its reader of it, so it outlives the server and the
  // archive.
  rtl::trace::Mark("entry.read.begin");
  ComPtr<com::IStream> body;
  if (FZipFile->FileInfo(index).UncompressedSize >= kStreamedBodyFrom) {
    body = ComPtr<com::IStream>(new TEntryStream(FZipFile->OpenEntry(index)));
  } else {
    auto memory = std::make_unique<com::TMemoryStream>(FZipFile->Read(index));
    body = ComPtr<com::IStream>(new com::TStreamAdapter(memory.release(), com::soOwned));
  }
  rtl::trace::Mark("entry.read.end");
  request->Set_Content(body.get());
  const String headers = u"Content-Type: " + mimeStr;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  ICoreWebView2Environment* environment = FEdgeBrowser->EnvironmentInterface();
  if (!environment) return;
  environment->CreateWebResourceResponse(body.get(), 200, u"OK", headers.c_str(), response.put());
  Args->ArgsInterface()->Set_Response(response.get());
}

}  // namespace server
