#pragma once
// Every service worker of the browser runs a script of ours before its own: Chromium is asked to
// attach to each as it starts and to hold it until we let it go; the script is run once the
// worker's context exists, again after each restart of a stopped worker, and in those already
// running. The new windows Chromium holds for that attachment as well are let go at once. The pipe
// client is borrowed and may go first.
#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/DevToolsClient.h"

namespace cdp {

class ServiceWorkers : public QObject {
  Q_OBJECT
 public:
  explicit ServiceWorkers(DevToolsClient* client, QObject* parent = nullptr);
  ~ServiceWorkers() override;

  // Asks Chromium to attach to its service workers with script; Ready follows once it has agreed
  // (or refused: a worker it never holds runs without the script, which is no reason to stop).
  void Start(const QString& script);
  bool IsReady() const { return FReady; }

 signals:
  void Ready();

 private:
  void Attached(Session* session, bool waiting);
  void ContextCreated(Session* worker);

  QPointer<DevToolsClient> FClient;
  std::string FScript;
  bool FReady = false;
};

}  // namespace cdp
