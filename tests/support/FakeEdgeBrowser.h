#pragma once
// A scriptable browser control for the server's tests: a test says when the web view comes
// into being (or fails to), sends requests through the registered filters, and reads back the
// response each one got.
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/CustomEdgeBrowser.h"
#include "platform/webview/WebResource.h"

namespace testsupport {

class FakeEdgeBrowser : public webview::TCustomEdgeBrowser {
 public:
  FakeEdgeBrowser();
  ~FakeEdgeBrowser() override;

  // --- the control's side of the contract
  bool Navigate(const rtl::String& AUri) override;
  void AddWebResourceRequestedFilter(const rtl::String& URI, webview::COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) override;
  void RemoveWebResourceRequestedFilter(const rtl::String& URI, webview::COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) override;
  webview::ICoreWebView2Environment* EnvironmentInterface() const override { return FEnvironment.get(); }

  // --- what a test scripts
  // The web view creation that the first Navigate started finishes with this result: a new
  // web view without filters, the creation event, then the remembered navigation.
  void CompleteCreation(com::HRESULT result = com::S_OK);
  // Makes the first step of creating fail inside Navigate, as a missing runtime does.
  std::optional<com::HRESULT> failCreationInNavigate;
  // Makes the next filter calls fail with this code.
  std::optional<com::HRESULT> failFilterCalls;
  bool failGetRequest = false;
  bool failGetUri = false;

  struct Response {
    bool delivered = false;  // a filter matched and the handler ran
    bool answered = false;
    bool handlerReturned = true;
    int status = 0;
    rtl::String reason, headers;
    com::ComPtr<com::IStream> body;
    com::ComPtr<com::IStream> requestContent;  // the request's content after the handler
  };
  // Sends one request for uri through the filters and the installed handler.
  Response Request(const rtl::String& uri);

  bool HasWebView() const { return FHasWebView; }
  bool creationStarted = false;
  const std::vector<rtl::String>& Filters() const { return FFilters; }
  std::vector<std::string> calls;      // "add f", "remove f", "navigate u", "created r"
  std::vector<rtl::String> errors;     // what reached OnError (the fake connects it here)
  std::vector<Response> navigations;   // the responses of the navigations performed
  rtl::String rememberedUri;

 private:
  com::ComPtr<webview::TEnvironment> FEnvironment;
  bool FHasWebView = false;
  std::vector<rtl::String> FFilters;
};

rtl::String U(const std::string& utf8);
std::string Body(com::IStream* stream);  // reads the whole stream from its current position

}  // namespace testsupport
