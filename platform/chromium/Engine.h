#pragma once
// The engine's life, run after run: the first run starts with the first navigation; one whose
// window escaped the embedding is started over (twice at most); after a death the engine comes
// back in a new run as long as its restart budget allows, and otherwise gives up.
#include <QObject>

#include <cstdint>
#include <memory>

#include "platform/cdp/PageSession.h"
#include "platform/cdp/RestartBudget.h"
#include "platform/chromium/ChromiumProcess.h"
#include "platform/com/HResult.h"

namespace chromium {

class EngineRun;
class X11Connection;

class Engine : public QObject {
  Q_OBJECT
 public:
  // x11: the shared connection, nullptr where Chromium's own window stands for ours.
  explicit Engine(std::shared_ptr<X11Connection> x11, QObject* owner = nullptr);
  ~Engine() override;

  // Starts the first run, into parent; false when Chromium could not be started (nothing runs).
  bool Start(const ChromiumLaunch& launch, std::uint32_t parent, bool letFirstWindowEscape);
  bool IsIdle() const { return FState == State::None; }
  bool IsReady() const { return FState == State::Ready; }
  EngineRun* Run() const { return FRun.get(); }  // nullptr between runs
  // Without X11 Chromium's own window stands for ours while a run lasts.
  bool StandingIn() const { return FStandingIn; }
  // Whether a window was let escape at the launch settings' request.
  bool LetAWindowEscape() const;
  // In device pixels, for every run's window.
  void Resize(int width, int height);

 signals:
  void Up();  // a run came up: the web view exists
  void Failed(com::HRESULT hr);  // creating the web view failed; no run now
  // The run that was up ended; comingBack: a new one is on its way, else the engine gave up.
  void Lost(bool comingBack);
  void OwnWindowClosed();  // the user closed Chromium's own window; no run now
  void StandInChanged(bool standsIn);

 private:
  enum class State { None, Starting, Ready };
  bool StartRun();
  void StartRunLater();
  void RunFailed(com::HRESULT hr, const QString& why);
  void StartOver();
  void RunEnded();
  void Retire();
  void SetStandingIn(bool standsIn);

  std::shared_ptr<X11Connection> FX;
  std::unique_ptr<EngineRun> FRun;
  State FState = State::None;
  ChromiumLaunch FLaunch;
  std::uint32_t FParent = 0;
  bool FLetWindowEscape = false, FLetAWindowEscape = false;
  int FStartsLeft = 0;  // further starts when Chromium's window escapes the embedding
  bool FComingBack = false;  // starting anew after the engine died
  cdp::TRestartBudget FRestarts;
  bool FStandingIn = false;
  int FWidth = 0, FHeight = 0;
};

}  // namespace chromium
