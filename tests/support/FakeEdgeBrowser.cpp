#include "tests/support/FakeEdgeBrowser.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"
#include "tests/support/FilterMatch.h"

namespace testsupport {

using namespace webview;
using com::ComPtr;

namespace {

class ScriptedRequest : public TWebResourceRequest {
 public:
  ScriptedRequest(rtl::String uri, bool failUri) : TWebResourceRequest(std::move(uri), u"GET"), FFailUri(failUri) {}
  HRESULT Get_uri(LPWSTR* uri) override { return FFailUri ? com::E_FAIL : TWebResourceRequest::Get_uri(uri); }

 private:
  bool FFailUri;
};

class ScriptedArgs : public TWebResourceRequestedArgs {
 public:
  ScriptedArgs(ICoreWebView2WebResourceRequest* r, bool failRequest) : TWebResourceRequestedArgs(r), FFail(failRequest) {}
  HRESULT Get_Request(ICoreWebView2WebResourceRequest** request) override {
    return FFail ? com::E_INVALIDARG : TWebResourceRequestedArgs::Get_Request(request);
  }

 private:
  bool FFail;
};

std::string Narrow(const rtl::String& s) { return rtl::StringToUtf8(s); }

}  // namespace

rtl::String U(const std::string& utf8) { return rtl::Utf8ToString(utf8); }

std::string Body(com::IStream* stream) {
  const auto bytes = com::ReadAll(stream);
  return std::string(bytes.begin(), bytes.end());
}

FakeEdgeBrowser::FakeEdgeBrowser() : FEnvironment(new TEnvironment) {
  OnError = [this](const rtl::String& m) { errors.push_back(m); };
}
FakeEdgeBrowser::~FakeEdgeBrowser() = default;

bool FakeEdgeBrowser::Navigate(const rtl::String& AUri) {
  calls.push_back("navigate " + Narrow(AUri));
  if (FHasWebView) {
    navigations.push_back(Request(AUri));
    return true;
  }
  if (!rtl::Trim(AUri).empty()) rememberedUri = AUri;
  if (!creationStarted) {
    creationStarted = true;
    if (failCreationInNavigate) {
      creationStarted = false;
      DispatchCreateWebViewCompletedInCall(*failCreationInNavigate);
    }
  }
  return false;
}

void FakeEdgeBrowser::CompleteCreation(com::HRESULT result) {
  calls.push_back("created " + std::to_string(result));
  creationStarted = false;
  FHasWebView = com::SUCCEEDED(result);
  FFilters.clear();  // a new web view starts without filters
  DispatchCreateWebViewCompleted(result);
  if (FHasWebView && !rememberedUri.empty()) {
    const rtl::String uri = std::exchange(rememberedUri, rtl::String());
    navigations.push_back(Request(uri));
  }
}

void FakeEdgeBrowser::AddWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) {
  calls.push_back("add " + Narrow(URI) + " " + std::to_string(ctx));
  if (!FHasWebView) return;
  if (failFilterCalls) { SetLastErrorCode(*failFilterCalls); return; }
  FFilters.push_back(URI);
}

void FakeEdgeBrowser::RemoveWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) {
  calls.push_back("remove " + Narrow(URI) + " " + std::to_string(ctx));
  if (!FHasWebView) return;
  if (failFilterCalls) { SetLastErrorCode(*failFilterCalls); return; }
  if (auto it = std::find(FFilters.begin(), FFilters.end(), URI); it != FFilters.end()) FFilters.erase(it);
}

FakeEdgeBrowser::Response FakeEdgeBrowser::Request(const rtl::String& uri) {
  Response r;
  if (!FHasWebView || std::none_of(FFilters.begin(), FFilters.end(), [&](const rtl::String& f) { return MatchesFilter(f, uri); }))
    return r;
  ComPtr<TWebResourceRequest> request(new ScriptedRequest(uri, failGetUri));
  ComPtr<TWebResourceRequestedArgs> args(new ScriptedArgs(request.get(), failGetRequest));
  r.delivered = true;
  r.handlerReturned = DispatchWebResourceRequested(args.get());
  request->Get_Content(r.requestContent.put());
  if (auto* response = args->Response()) {
    const TResponseData d = ReadResponse(response);
    r.answered = true;
    r.status = d.StatusCode;
    r.reason = d.ReasonPhrase;
    r.headers = d.Headers;
    r.body = d.Content;
  }
  return r;
}

}  // namespace testsupport
