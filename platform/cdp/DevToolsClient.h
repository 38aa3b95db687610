#pragma once
// A DevTools connection over Chromium's pipe in its CBOR form: commands with a reply callback
// each, and events routed to where they belong: the target events, parsed once, and the rest of
// the browser's as signals of the client; a session's events to that session's object. Each
// message is dispatched exactly once and in the order it came, even when a handler runs an event
// loop of its own (messages that arrive meanwhile are dispatched from there), deletes the client,
// or the pipe closes meanwhile.
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/cdp/Cbor.h"

namespace cdp {

class Session;

// What Target.targetCreated and Target.targetInfoChanged tell of a target.
struct TargetInfo {
  std::string targetId, type, subtype, url, title;
  // A page in a window of its own: not a frame, a worker or a page made in advance.
  bool IsPage() const { return type == "page" && subtype.empty(); }
  bool HasAddress() const { return !url.empty() && url != "about:blank"; }
};

class DevToolsClient : public QObject {
  Q_OBJECT
 public:
  // Takes both descriptors: readFd carries Chromium's messages to us, writeFd ours to it.
  DevToolsClient(int readFd, int writeFd, QObject* parent = nullptr);
  ~DevToolsClient() override;

  // result is the reply's "result" or nullptr; error its "error" message, empty on success.
  using Reply = std::function<void(const Value* result, const std::string& error)>;
  // Sends one command; false when the pipe is gone (reply is then never called). A reply whose
  // context object is gone by the time it arrives is dropped.
  bool Send(const std::string& method, Map params, const std::string& sessionId = {}, const QObject* context = nullptr, Reply reply = {});
  bool IsOpen() const { return FWriteFd >= 0; }
  void Close();

 signals:
  void TargetCreated(const cdp::TargetInfo& target);
  void TargetInfoChanged(const cdp::TargetInfo& target);
  void TargetDestroyed(const std::string& targetId);
  // The browser's other events, outside any session (Fetch, Browser).
  void EventReceived(const std::string& method, const cdp::Value& params);
  void Closed();  // the pipe broke or Chromium went away

 private:
  struct Pending {
    QPointer<const QObject> context;
    bool hasContext;
    Reply reply;
  };
  void ReadReady();
  void DispatchInbox();
  void Dispatch(const Value& message);
  void Broken();
  friend class Session;

  int FReadFd, FWriteFd;
  std::unique_ptr<QSocketNotifier> FNotifier;
  std::string FInbox;
  std::size_t FInboxUsed = 0;  // dispatched already; shared by nested calls
  std::int64_t FNextId = 1;
  std::map<std::int64_t, Pending> FPending;
  std::map<std::string, Session*> FSessions;  // by id, each registered while it lives
  std::map<std::int64_t, std::string> FTraced;  // commands whose reply the trace waits for
};

// One attached target's session on a client: its commands, and its events.
class Session : public QObject {
  Q_OBJECT
 public:
  Session(DevToolsClient* client, std::string id, QObject* parent = nullptr);
  ~Session() override;
  // As DevToolsClient::Send; the reply is dropped once this session is gone.
  bool Send(const std::string& method, Map params, DevToolsClient::Reply reply = {});

 signals:
  void EventReceived(const std::string& method, const cdp::Value& params);

 private:
  QPointer<DevToolsClient> FClient;
  std::string FId;
};

}  // namespace cdp
