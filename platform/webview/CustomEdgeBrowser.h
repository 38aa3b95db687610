#pragma once
// The browser control as the resource server sees it, whatever engine is behind it: two events
// with displaceable handlers, resource filters, navigation and the environment that creates
// responses.
#include <exception>
#include <functional>

#include "platform/rtl/String.h"
#include "platform/rtl/Method.h"
#include "platform/webview/WebView2.h"

namespace webview {

class TCustomEdgeBrowser;

// Valid only during the handler's call; the control frees it afterwards.
class TWebResourceRequestedEventArgs {
 public:
  explicit TWebResourceRequestedEventArgs(ICoreWebView2WebResourceRequestedEventArgs* Args) : FArgs(Args) {}
  ICoreWebView2WebResourceRequestedEventArgs* ArgsInterface() const { return FArgs; }

 private:
  ICoreWebView2WebResourceRequestedEventArgs* FArgs;
};

using TWebResourceRequestedEvent = rtl::TMethod<TCustomEdgeBrowser*, TWebResourceRequestedEventArgs*>;
using TWebViewStatusEvent = rtl::TMethod<TCustomEdgeBrowser*, HRESULT>;

// The contract every implementation keeps:
// - OnWebResourceRequested is called once for each request of the web view that matches a
//   registered filter, on the GUI thread; a request for which it sets no response goes on as the
//   web view would handle it without the handler.
// - OnCreateWebViewCompleted is called with a non-negative result once the web view exists,
//   before a navigation asked for while there was none; with a negative result when creating
//   it fails (from inside Navigate when the first step fails); again for every new web view.
// - Filters are added to and removed from the current web view only; without one nothing
//   happens and nothing is kept. Failures only set LastErrorCode.
// - An exception that escapes a handler called from the engine's events is caught here: the
//   request is left without a response (a real engine fails it at once) and the error goes to
//   OnError, from the event loop where the engine has one. One raised by the creation handler
//   inside Navigate leaves Navigate.
class TCustomEdgeBrowser {
 public:
  virtual ~TCustomEdgeBrowser() = default;
  TCustomEdgeBrowser(const TCustomEdgeBrowser&) = delete;
  TCustomEdgeBrowser& operator=(const TCustomEdgeBrowser&) = delete;

  TWebResourceRequestedEvent OnWebResourceRequested;
  TWebViewStatusEvent OnCreateWebViewCompleted;
  // Where errors caught at the engine boundary are reported; the window layer connects its
  // error box. Without one they go to the standard error stream.
  std::function<void(const rtl::String& Message)> OnError;

  // Without a web view: starts creating one, remembers a URI that is not blank once trimmed, and
  // returns false. With one: navigates it.
  virtual bool Navigate(const rtl::String& AUri) = 0;
  virtual void AddWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext) = 0;
  virtual void RemoveWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ResourceContext) = 0;
  // Exists before the web view does.
  virtual ICoreWebView2Environment* EnvironmentInterface() const = 0;

  HRESULT LastErrorCode() const { return FLastErrorCode; }
  const rtl::String& UserDataFolder() const { return FUserDataFolder; }
  void SetUserDataFolder(const rtl::String& Value) { FUserDataFolder = Value; }

 protected:
  TCustomEdgeBrowser() = default;
  void SetLastErrorCode(HRESULT hr) { FLastErrorCode = hr; }

  // Raise the events for the engine. A request whose handler raised gets no response; the
  // result says whether the handler returned normally.
  bool DispatchWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* Args);
  // From the event loop: what the handler raises is reported, not passed on.
  void DispatchCreateWebViewCompleted(HRESULT AResult);
  // From inside Navigate: what the handler raises leaves Navigate.
  void DispatchCreateWebViewCompletedInCall(HRESULT AResult);
  // Hands the message to OnError, or the standard error stream without one.
  virtual void ReportError(const rtl::String& Message);
  // The same for a reporter taken from OnError earlier: a report may be delivered after the
  // control is gone.
  static void ReportErrorTo(const std::function<void(const rtl::String& Message)>& onError, const rtl::String& Message);
  void ReportException(std::exception_ptr e);

 private:
  HRESULT FLastErrorCode = 0;
  rtl::String FUserDataFolder;
};

}  // namespace webview
