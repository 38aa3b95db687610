#pragma once
// A DevTools connection over Chromium's pipe (its transport moves the messages): commands with a
// reply callback each, given up when no reply comes in time, and events routed to where they
// belong: the target events, parsed once, as signals of the client; every other event to the
// handlers that asked for its method, on the browser's connection or on the session it came in. A
// session object is made here, once, for each target Chromium attaches us to, and goes when it is
// detached. Each message is dispatched exactly once and in the order it came, even when a handler
// runs an event loop of its own (messages that arrive meanwhile are dispatched from there),
// deletes the client, or the pipe closes meanwhile.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/PipeTransport.h"

namespace cdp {

class Session;

// What Target.targetCreated, Target.targetInfoChanged and Target.attachedToTarget tell of a target.
struct TargetInfo {
  std::string targetId, type, subtype, url, title;
  // A page in a window of its own: not a frame, a worker or a page made in advance.
  bool IsPage() const { return type == "page" && subtype.empty(); }
  bool HasAddress() const { return !url.empty() && url != "about:blank"; }
};

using EventHandler = std::function<void(const Value& params)>;

// The handlers of one connection or session by event method, each as long as its context lives.
class EventRoutes {
 public:
  void Add(const std::string& method, const QObject* context, EventHandler handler);
  void Remove(const std::string& method);
  // Calls each handler of method in the order they were added; stops once owner is gone.
  void Dispatch(const std::string& method, const Value& params, const QObject* owner);

 private:
  struct Route {
    QPointer<const QObject> context;
    std::shared_ptr<EventHandler> handler;
  };
  std::multimap<std::string, Route> FRoutes;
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
  // context object is gone by the time it arrives is dropped. A command on the browser's own
  // connection that gets no reply within the reply limit fails with an error saying so, and the
  // client reports Unresponsive; one in a session waits for its target (a page that computes, a
  // navigation on the network) without a limit.
  bool Send(const std::string& method, Map params, const std::string& sessionId = {}, const QObject* context = nullptr, Reply reply = {});
  // How long a command on the browser's connection waits for its reply once it is written whole;
  // while it is still being written, the limit counts from the last bytes the pipe took.
  void SetReplyLimit(std::chrono::milliseconds limit) { FReplyLimit = limit; }
  std::chrono::milliseconds ReplyLimit() const { return FReplyLimit; }
  static constexpr std::chrono::milliseconds kDefaultReplyLimit{30000};
  // What each MiB of a command adds to its limit: Chromium answers a large body only once it has
  // parsed it and handed it on, tens of seconds for a GiB on a loaded machine, and is busy, not
  // silent, meanwhile. The default allows for 8 MiB a second.
  void SetReplyTimePerMiB(std::chrono::milliseconds perMiB) { FReplyTimePerMiB = perMiB; }
  static constexpr std::chrono::milliseconds kDefaultReplyTimePerMiB{125};
  bool IsOpen() const;
  void Close();
  // Writes what is still queued for Chromium, waiting up to ms for room: for a shutdown, outside
  // the event loop. Whether everything went out.
  bool Drain(int ms);

  // handler is called for each event of method outside any session (Fetch, Browser) while
  // context lives.
  void On(const std::string& method, const QObject* context, EventHandler handler);
  // Takes every handler of method away, for a tool beside the control that answers those events.
  void Off(const std::string& method);
  // The session of that id while its target is attached, or nullptr.
  Session* SessionFor(const std::string& sessionId) const;

 signals:
  void TargetCreated(const cdp::TargetInfo& target);
  void TargetInfoChanged(const cdp::TargetInfo& target);
  void TargetDestroyed(const std::string& targetId);
  // We are attached to a target (asked for, or by an auto-attach); waiting: Chromium holds it
  // until it is let go in its session.
  void Attached(cdp::Session* session, bool waiting);
  void Closed();  // the pipe broke or Chromium went away
  // A command got no reply within the limit: Chromium no longer answers. why says which.
  void Unresponsive(const QString& why);

 private:
  struct Pending {
    QPointer<const QObject> context;
    bool hasContext;
    Reply reply;  // may be empty
    std::string method;
    std::uint64_t written;  // its number at the transport
    PipeTransport::Clock::time_point since;  // its wait for the reply counts from here
    std::chrono::milliseconds limit;  // zero: in a session, whose target may take as long as it takes
  };
  void Dispatch(const Value& message);
  void Attach(const Value& params);
  void Detach(const std::string& sessionId);
  void Broken();
  void GiveUpOverdue();

  std::unique_ptr<PipeTransport> FTransport;
  std::int64_t FNextId = 1;
  std::map<std::int64_t, Pending> FPending;
  std::chrono::milliseconds FReplyLimit = kDefaultReplyLimit;
  std::chrono::milliseconds FReplyTimePerMiB = kDefaultReplyTimePerMiB;
  QTimer FOverdue;  // looks for commands waiting too long, while any waits
  std::map<std::string, Session*> FSessions;  // by id, children of this client while attached
  EventRoutes FRoutes;
};

// One attached target's session on a client: its commands, and the events that came in it.
class Session : public QObject {
  Q_OBJECT
 public:
  const std::string& Id() const { return FId; }
  const TargetInfo& Target() const { return FTarget; }
  // As DevToolsClient::Send; the reply is dropped once this session is gone.
  bool Send(const std::string& method, Map params, DevToolsClient::Reply reply = {});
  // As DevToolsClient::On, for the events in this session.
  void On(const std::string& method, const QObject* context, EventHandler handler);

 signals:
  void Detached();  // its target is no longer attached; the session goes from the event loop

 private:
  friend class DevToolsClient;
  Session(DevToolsClient* client, std::string id, TargetInfo target);

  DevToolsClient* FClient;  // the parent
  std::string FId;
  TargetInfo FTarget;
  EventRoutes FRoutes;
};

}  // namespace cdp
