#pragma once
// A DevTools connection over Chromium's pipe in its CBOR form: commands with a reply callback
// each, and events. Replies and events arrive on the GUI thread, in whatever event loop runs;
// a callback must not destroy the client it was called from (deleteLater does).
#include <QObject>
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
  // Sends one command; false when the pipe is gone (reply is then never called).
  bool Send(const std::string& method, Map params, Reply reply = {}, const std::string& sessionId = {});
  bool IsOpen() const { return FWriteFd >= 0; }
  void Close();

  std::function<void(const std::string& method, const Value& params, const std::string& sessionId)> OnEvent;
  std::function<void()> OnClosed;  // the pipe broke or Chromium went away

 private:
  void ReadReady();
  void Dispatch(const Value& message);
  void Broken();

  int FReadFd, FWriteFd;
  std::unique_ptr<QSocketNotifier> FNotifier;
  std::string FInbox;
  std::int64_t FNextId = 1;
  std::map<std::int64_t, Reply> FPending;
};

}  // namespace cdp
