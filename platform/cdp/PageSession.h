#pragma once
// The page's DevTools session, apart from any widget: finds the page target and attaches to
// it, navigates, and runs scripts in every document; the requests it makes are intercepted
// browser-wide (Interception). Reports go up as signals; the pipe client is borrowed and may go
// first.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/DevToolsClient.h"
#include "platform/rtl/String.h"

namespace cdp {

class PageSession : public QObject {
  Q_OBJECT
 public:
  explicit PageSession(DevToolsClient* client, QObject* parent = nullptr);
  ~PageSession() override;

  // Asks Chromium for its targets; the first page among them is attached to.
  void Start();
  bool IsAttached() const { return FSession != nullptr; }
  const std::string& TargetId() const { return FTargetId; }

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
  // The page's document has been parsed (its DOMContentLoaded).
  void DocumentLoaded();
  // The address the page shows now.
  void AddressChanged(const std::string& url);

 private:
  void TargetCreated(const TargetInfo& target);
  bool Send(const std::string& method, Map params, Done reply = {});

  QPointer<DevToolsClient> FClient;
  std::string FTargetId;
  QPointer<Session> FSession;  // once attached
  bool FPageDomainOn = false;
};

}  // namespace cdp
