/*
 * Calls the two event handlers for the engine and turns what they throw into a message. An
 * exception goes from a dispatch method through ReportException and ReportError to ReportErrorTo,
 * which tries the callback first and rtl::ReportEngineError second.
 * DispatchCreateWebViewCompletedInCall has no catch, so there it reaches the caller.
 */
#include "platform/webview/CustomEdgeBrowser.h"

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/EngineLog.h"

namespace webview {

void TCustomEdgeBrowser::ReportError(const rtl::String& Message) { ReportErrorTo(OnError, Message); }

void TCustomEdgeBrowser::ReportErrorTo(const std::function<void(const rtl::String& Message)>& onError, const rtl::String& Message) {
  if (onError) {
    try {
      onError(Message);
      return;
    } catch (...) {
      // The reporter itself failed: fall back to the standard error stream.
    }
  }
  rtl::ReportEngineError(rtl::StringToUtf8(Message));
}

void TCustomEdgeBrowser::ReportException(std::exception_ptr e) {
  // Rethrowing gives the stored exception its type back, so e must not be null.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ReportError(rtl::ExceptionMessage(ex));
  } catch (...) {
    ReportError(u"An unknown error occurred in an event handler");
  }
}

bool TCustomEdgeBrowser::DispatchWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* Args) {
  // No handler counts as a normal return.
  if (!OnWebResourceRequested) return true;
  TWebResourceRequestedEventArgs args(Args);
  try {
    OnWebResourceRequested(this, &args);
    return true;
  } catch (...) {
    // The handler may have set a response before it threw; that one is dropped first, then the
    // error is reported.
    Args->Set_Response(nullptr);
    ReportException(std::current_exception());
    return false;
  }
}

void TCustomEdgeBrowser::DispatchCreateWebViewCompleted(HRESULT AResult) {
  try {
    DispatchCreateWebViewCompletedInCall(AResult);
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TCustomEdgeBrowser::DispatchCreateWebViewCompletedInCall(HRESULT AResult) {
  if (OnCreateWebViewCompleted) OnCreateWebViewCompleted(this, AResult);
}

}  // namespace webview
