#include "platform/chromium/Engine.h"

#include <QCoreApplication>

#include "platform/chromium/EngineRun.h"
#include "platform/rtl/EngineLog.h"
#include "platform/x11/X11Embedder.h"

namespace chromium {

Engine::Engine(std::shared_ptr<x11::X11Connection> x11, QObject* owner) : QObject(owner), FX(std::move(x11)) {}

Engine::~Engine() {
  if (FRun) FRun->Silence();
  FRun.reset();
}

bool Engine::Start(const ChromiumLaunch& launch, std::uint32_t parent, bool held) {
  FLaunch = launch;
  FParent = parent;
  FLife.Start();
  FHeld = {};
  FHeld.on = held;
  if (StartRun()) return true;
  FHeld = {};
  FLife.Failed();
  Retire();
  return false;
}

void Engine::Release() {
  if (!FHeld.on) return;
  const auto held = std::exchange(FHeld, {});
  if (held.up) QMetaObject::invokeMethod(this, [this] { if (IsReady()) emit Up(); }, Qt::QueuedConnection);
  if (held.failure) QMetaObject::invokeMethod(this, [this, hr = *held.failure] { emit Failed(hr); }, Qt::QueuedConnection);
}

void Engine::ReportUp() {
  if (!FHeld.on) return emit Up();
  FHeld.up = true;
}

void Engine::ReportFailed(com::HRESULT hr) {
  if (!FHeld.on) return emit Failed(hr);
  FHeld.up = false;
  FHeld.failure = hr;
}

void Engine::ReportLost(bool comingBack) {
  if (!FHeld.on) return emit Lost(comingBack);
  // Never seen up, it is a creation that failed, unless another run is on its way.
  FHeld.up = false;
  if (!comingBack) FHeld.failure = com::E_FAIL;
}

void Engine::Stop() {
  FHeld = {};
  FLife.Closed();
  SetStandingIn(false);
  if (!FRun) return;
  FRun->Silence();
  FRun->EndNow();
  FRun.reset();
}

void Engine::Resize(int width, int height) {
  FWidth = width;
  FHeight = height;
  if (FRun) FRun->Resize(width, height);
}

bool Engine::StartRun() {
  static int counter = 0;  // a class of its own for each run's windows, across all controls
  ChromiumLaunch launch = FLaunch;
  launch.windowClass = QStringLiteral("quorvane-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
  FLaunch.letFirstWindowEscape = false;
  FRun = std::make_unique<EngineRun>(FX, FParent);
  EngineRun* run = FRun.get();
  run->Resize(FWidth, FHeight);
  connect(run, &EngineRun::Up, this, [this] {
    FLife.CameUp(TEngineLife::Clock::now());
    ReportUp();
  });
  connect(run, &EngineRun::Failed, this, &Engine::RunFailed);
  connect(run, &EngineRun::Escaped, this, &Engine::StartOver);
  connect(run, &EngineRun::Ended, this, &Engine::RunEnded);
  connect(run, &EngineRun::OwnWindowClosed, this, [this] {
    // The content window goes with it, as if closed itself: no stand-in is shown in its place.
    FStandingIn = false;
    FLife.Closed();
    Retire();
    emit OwnWindowClosed();
  });
  if (!run->Start(launch)) return false;
  if (FRun.get() == run && !FX) SetStandingIn(true);
  return true;
}

void Engine::StartRunLater() {
  // Once the ended run's callbacks have returned.
  QMetaObject::invokeMethod(this, [this] {
    if (!FLife.IsStarting() || FRun) return;
    // In the event loop, where a failure is reported as an event.
    if (StartRun()) return;
    Retire();
    if (FLife.Failed() == TEngineLife::Step::Fail) ReportFailed(com::E_FAIL);
  }, Qt::QueuedConnection);
}

void Engine::RunFailed(com::HRESULT hr, const QString& why) {
  if (FLife.Failed() != TEngineLife::Step::Fail) return;
  rtl::ReportEngineError(why.toStdString());
  Retire();
  ReportFailed(hr);
}

void Engine::StartOver() {
  switch (FLife.Escaped()) {
    case TEngineLife::Step::StartOver:
      rtl::ReportEngineError("Chromium's window was shown before it could be embedded; starting it again");
      // This Chromium goes with its window; a new one starts after it, watched for before it
      // creates its window.
      Retire();
      return StartRunLater();
    case TEngineLife::Step::Fail:
      rtl::ReportEngineError("Chromium's window could not be embedded");
      Retire();
      return ReportFailed(com::E_FAIL);
    default:
      return;
  }
}

void Engine::RunEnded() {
  const TEngineLife::Step step = FLife.Ended(TEngineLife::Clock::now());
  if (step == TEngineLife::Step::None) return;
  Retire();
  if (step == TEngineLife::Step::Fail) return ReportFailed(com::E_FAIL);  // never came up
  if (step == TEngineLife::Step::GiveUp) return ReportLost(false);
  rtl::ReportEngineError("Chromium has ended unexpectedly; starting it again");
  // A new web view, as for the first navigation: its creation event lets the server register
  // its filter again, and the page shown before is loaded.
  StartRunLater();
  ReportLost(true);
}

void Engine::Retire() {
  SetStandingIn(false);
  if (!FRun) return;
  // Called from inside the run's own signals: it goes once they return, and says nothing more.
  EngineRun* gone = FRun.release();
  gone->Silence();
  gone->deleteLater();
}

void Engine::SetStandingIn(bool standsIn) {
  if (FStandingIn == standsIn) return;
  FStandingIn = standsIn;
  emit StandInChanged(standsIn);
}

}  // namespace chromium
