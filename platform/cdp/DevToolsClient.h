#pragma once
// A DevTools connection over Chromium's pipe in its CBOR form: commands with a reply callback
// each, and events as a signal. Each message is dispatched exactly once and in the order it
// came, even when a handler runs an event loop of its own (messages that arrive meanwhile are
// dispatched from there), deletes the client, or the pipe closes meanwhile.
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/cdp/Cbor.h"

namespace cdp {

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
  void EventReceived(const std::string& method, const cdp::Value& params, const std::string& sessionId);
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

  int FReadFd, FWriteFd;
  std::unique_ptr<QSocketNotifier> FNotifier;
  std::string FInbox;
  std::size_t FInboxUsed = 0;  // dispatched already; shared by nested calls
  std::int64_t FNextId = 1;
  std::map<std::int64_t, Pending> FPending;
};

}  // namespace cdp
