#pragma once
// Chromium's side of a DevTools pipe pair, scripted by a test: it records every command that
// arrives and answers it as the script says (by default as Chromium would: one page target,
// attached in a session, filters acknowledged), and sends events of its own.
#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cdp/Cbor.h"

namespace cdptest {

struct Command {
  std::int64_t id = 0;
  std::string method;
  cdp::Value params;
  std::string sessionId;
};

class ScriptedChromium : public QObject {
 public:
  ScriptedChromium();
  ~ScriptedChromium() override;

  // The client's ends: it reads Chromium's messages from the first and writes to the second.
  int ClientReadFd() const { return FToClient[0]; }
  int ClientWriteFd() const { return FFromClient[1]; }
  // The client owns its ends from now on.
  void HandOver() { FToClient[0] = FFromClient[1] = -1; }

  // Called for each command; by default it answers as Chromium does.
  std::function<void(const Command&)> onCommand;
  void AnswerAsChromium(const Command& c);

  void Reply(std::int64_t id, cdp::Map result = {});
  void ReplyError(std::int64_t id, const std::string& message);
  void Event(const std::string& method, cdp::Map params, const std::string& sessionId = {});
  // Writes raw bytes, for messages cut in pieces.
  void Write(const std::string& bytes);
  static std::string Encode(cdp::Map message);
  // Chromium goes away: its end of both pipes closes.
  void Close();

  std::vector<Command> received;
  std::vector<std::string> Methods() const;
  const Command* Last(const std::string& method) const;

 private:
  void ReadReady();
  int FToClient[2] = {-1, -1}, FFromClient[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> FNotifier;
  std::string FInbox;
};

}  // namespace cdptest
