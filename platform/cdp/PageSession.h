#pragma once
// The page's DevTools session, apart from any widget: finds the page target and attaches to
// it, keeps the request filters in Chromium, navigates once they are acknowledged, and answers
// each paused request from what a handler made of it (fulfilled, continued or failed at once).
// Reports go up as signals; the pipe client is borrowed and may go first.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/DevToolsClient.h"
#include "platform/rtl/String.h"
#include "platform/webview/WebResource.h"

namespace cdp {

class PageSession : public QObject {
  Q_OBJECT
 public:
  explicit PageSession(DevToolsClient* client, QObject* parent = nullptr);
  ~PageSession() override;

  // Asks Chromium for its targets; the first page among them is attached to.
  void Start();
  bool IsAttached() const { return !FSessionId.empty(); }
  const std::string& TargetId() const { return FTargetId; }

  // Hands Chromium the filters as URL patterns; false when the pipe is gone.
  bool SetFilters(const std::vector<rtl::String>& filters);
  // Navigates now, or once every filter sent so far is acknowledged.
  void NavigateAfterFilters(const rtl::String& uri);
  void Navigate(const rtl::String& uri);

  using Done = std::function<void(const Value* result, const std::string& error)>;
  // JavaScript evaluated in the page: its result by value, or an error text.
  void Evaluate(const QString& expression, Done done);
  // Any command to the page's session.
  void Command(const std::string& method, Map params, Done done);

 signals:
  void Attached();
  void AttachFailed(const QString& why);
  void PageGone();  // the page target was destroyed
  void FiltersRefused();
  // A paused request that matched a filter. The receiver sets the response on args, and
  // *returned to false when its handler raised; the request is then failed at once.
  void RequestPaused(webview::TWebResourceRequestedArgs* args, bool* returned);
  // A failure for the user, to be shown from the event loop.
  void ErrorReported(const QString& message);

 private:
  void HandleEvent(const std::string& method, const Value& params, const std::string& sessionId);
  void HandlePaused(const Value& params);
  void Answer(const std::string& requestId, const Value& request, const webview::TWebResourceRequestedArgs& args);
  void FiltersAcknowledged();
  bool Send(const std::string& method, Map params, const std::string& sessionId = {}, Done reply = {});

  QPointer<DevToolsClient> FClient;
  std::string FTargetId, FSessionId;
  int FFiltersInFlight = 0;  // Fetch.enable and Fetch.disable not yet acknowledged
  bool FNavigationWaits = false;
  rtl::String FWaitingUri;
};

}  // namespace cdp
