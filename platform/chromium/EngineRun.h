#pragma once
// One run of the engine: a Chromium process, the page's session on its pipe and, on X11, the
// embedding of its window into ours, from its start until it ends. How it ends (it never came
// up, its window escaped the embedding, Chromium or its window went away) goes up as a signal;
// whether another run follows is the owner's to decide.
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/cdp/Interception.h"
#include "platform/cdp/PageSession.h"
#include "platform/cdp/ServiceWorkers.h"
#include "platform/chromium/ChromiumProcess.h"
#include "platform/com/HResult.h"

namespace x11 {
class X11Connection;
class X11Embedder;
}  // namespace x11

namespace chromium {

class EngineRun : public QObject {
  Q_OBJECT
 public:
  // x11: the shared connection, nullptr where Chromium's own window stands for ours; parent: our
  // window that takes Chromium's.
  EngineRun(std::shared_ptr<x11::X11Connection> x11, std::uint32_t parent, QObject* owner = nullptr);
  // Ends its Chromium.
  ~EngineRun() override;

  // false when Chromium could not be started (the reason goes to the engine's log).
  bool Start(const ChromiumLaunch& launch);
  // Nothing of this run reports anything from now on: it is being let go.
  void Silence();
  // Chromium is ended without the grace a used run gets: nothing of it is worth keeping.
  void EndNow();

  bool IsUp() const { return FStage == Stage::Up; }
  cdp::DevToolsClient* Client() const { return FChromium ? FChromium->Client() : nullptr; }
  cdp::PageSession* Session() const { return FSession.get(); }
  cdp::Interception* Interception() const { return FInterception.get(); }
  x11::X11Embedder* Embedder() const { return FEmbedder.get(); }  // nullptr without X11
  std::uint32_t EmbeddedWindow() const;
  const std::string& WindowClass() const { return FWindowClass; }
  qint64 Pid() const { return FChromium ? FChromium->Pid() : 0; }
  // In device pixels; kept for a window embedded later.
  void Resize(int width, int height);

  static constexpr int kStartTimeoutMs = 60000;

 signals:
  void Up();  // attached to the page, holding its service workers at their start and, on X11, embedded
  void Failed(com::HRESULT hr, const QString& why);  // it did not come up
  void Escaped();  // its window was mapped before it could be embedded
  void Ended();    // Chromium or its window went away
  void OwnWindowClosed();  // the user closed Chromium's own window

 private:
  // Created: not started yet; Starting: on its way up; Over: it failed, ended or was let go.
  enum class Stage { Created, Starting, Up, Over };
  void MaybeUp();
  void Fail(com::HRESULT hr, const QString& why);
  void End();
  void CloseOwnWindow();
  void Exited(int exitCode);

  std::shared_ptr<x11::X11Connection> FX;
  std::uint32_t FParent;
  std::unique_ptr<x11::X11Embedder> FEmbedder;
  std::unique_ptr<ChromiumProcess> FChromium;
  std::unique_ptr<cdp::PageSession> FSession;
  std::unique_ptr<cdp::Interception> FInterception;  // of every request of this Chromium
  std::unique_ptr<cdp::ServiceWorkers> FWorkers;
  QTimer FStartTimeout;
  QString FTitle;
  std::string FWindowClass;
  Stage FStage = Stage::Created;
};

}  // namespace chromium
