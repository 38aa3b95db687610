#pragma once
// The browser-wide interception of requests: its filters, held in Chromium on the browser's own
// connection (Fetch.enable there pauses the requests of every target, the page, its new windows
// and its workers alike), and each paused request handed to its handler, which answers it (one
// it leaves unanswered is continued, one whose handler raised is failed). Reports go up as
// signals; the pipe client is borrowed and may go first.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/DevToolsClient.h"
#include "platform/cdp/PausedRequest.h"
#include "platform/rtl/String.h"

namespace cdp {

class Interception : public QObject {
  Q_OBJECT
 public:
  explicit Interception(DevToolsClient* client, QObject* parent = nullptr);
  ~Interception() override;

  // Called for each paused request that matched a filter, to answer it; it may destroy this
  // interception. Without one every request is continued.
  using RequestHandler = std::function<void(PausedRequest& request)>;
  void SetRequestHandler(RequestHandler onRequest) { FOnRequest = std::move(onRequest); }

  // Hands Chromium the filters as URL patterns; none: nothing is intercepted. false when the
  // pipe is gone.
  bool SetFilters(const std::vector<rtl::String>& filters);
  // Calls then now, or once every filter sent so far is acknowledged, refused or not.
  void AfterFilters(std::function<void()> then);

 signals:
  void FiltersRefused();
  // A failure for the user, to be shown from the event loop.
  void ErrorReported(const QString& message);

 private:
  void Paused(const Value& params);
  void HandlePaused(const Value& params);
  void FiltersAcknowledged();

  QPointer<DevToolsClient> FClient;
  RequestHandler FOnRequest;
  int FFiltersInFlight = 0;  // Fetch.enable and Fetch.disable not yet acknowledged
  std::function<void()> FAfterFilters;
};

}  // namespace cdp
