#pragma once
// The page's DevTools session, apart from any widget: finds the page target and attaches to
// it, keeps the request filters in Chromium, navigates once they are acknowledged, runs scripts
// in every document, and hands each paused request to its handler, which answers it (one it
// leaves unanswered is continued, one whose handler raised is failed). Reports go up as signals;
// the pipe client is borrowed and may go first.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/DevToolsClient.h"
#include "platform/cdp/PausedRequest.h"
#include "platform/rtl/String.h"

namespace cdp {

class PageSession : public QObject {
  Q_OBJECT
 public:
  explicit PageSession(DevToolsClient* client, QObject* parent = nullptr);
  ~PageSession() override;

  // Called for each paused request that matched a filter, to answer it; it may destroy this
  // session. Without one every request is continued.
  using RequestHandler = std::function<void(PausedRequest& request)>;
  void SetRequestHandler(RequestHandler onRequest) { FOnRequest = std::move(onRequest); }

  // Asks Chromium for its targets; the first page among them is attached to.
  void Start();
  bool IsAttached() const { return FSession != nullptr; }
  const std::string& TargetId() const { return FTargetId; }

  // Hands Chromium the filters as URL patterns; false when the pipe is gone.
  bool SetFilters(const std::vector<rtl::String>& filters);
  // Navigates now, or once every filter sent so far is acknowledged.
  void NavigateAfterFilters(const rtl::String& uri);
  void Navigate(const rtl::String& uri);
  // A script for every document the page loads from now on, run at once in the current one too
  // when runNow.
  void AddDocumentScript(const QString& source, bool runNow);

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
  // The page's document has been parsed (its DOMContentLoaded).
  void DocumentLoaded();
  // The address the page shows now.
  void AddressChanged(const std::string& url);
  // A failure for the user, to be shown from the event loop.
  void ErrorReported(const QString& message);

 private:
  void TargetCreated(const TargetInfo& target);
  void Paused(const Value& params);
  void HandlePaused(const Value& params);
  void FiltersAcknowledged();
  bool Send(const std::string& method, Map params, Done reply = {});

  QPointer<DevToolsClient> FClient;
  RequestHandler FOnRequest;
  std::string FTargetId;
  QPointer<Session> FSession;  // once attached
  int FFiltersInFlight = 0;  // Fetch.enable and Fetch.disable not yet acknowledged
  bool FNavigationWaits = false;
  bool FPageDomainOn = false;
  rtl::String FWaitingUri;
};

}  // namespace cdp
