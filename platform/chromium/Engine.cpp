#include "platform/chromium/Engine.h"

#include <QCoreApplication>

#include "platform/chromium/EngineRun.h"
#include "platform/chromium/X11Embedder.h"
#include "platform/rtl/EngineLog.h"

namespace chromium {

Engine::Engine(std::shared_ptr<X11Connection> x11, QObject* owner) : QObject(owner), FX(std::move(x11)) {}

Engine::~Engine() {
  if (FRun) FRun->Silence();
  FRun.reset();
}

bool Engine::Start(const ChromiumLaunch& launch, std::uint32_t parent, bool letFirstWindowEscape) {
  FLaunch = launch;
  FParent = parent;
  FLetWindowEscape = letFirstWindowEscape;
  FStartsLeft = 2;
  FComingBack = false;
  return StartRun();
}

bool Engine::LetAWindowEscape() const {
  return FLetAWindowEscape || (FRun && FRun->Embedder() && FRun->Embedder()->LetOneEscape());
}

void Engine::Resize(int width, int height) {
  FWidth = width;
  FHeight = height;
  if (FRun) FRun->Resize(width, height);
}

bool Engine::StartRun() {
  static int counter = 0;  // a class of its own for each run's windows, across all controls
  FState = State::Starting;
  ChromiumLaunch launch = FLaunch;
  launch.windowClass = QStringLiteral("quorvane-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
  FRun = std::make_unique<EngineRun>(FX, FParent);
  EngineRun* run = FRun.get();
  run->Resize(FWidth, FHeight);
  connect(run, &EngineRun::Up, this, [this] {
    FState = State::Ready;
    FRestarts.Up(cdp::TRestartBudget::Clock::now());
    emit Up();
  });
  connect(run, &EngineRun::Failed, this, &Engine::RunFailed);
  connect(run, &EngineRun::Escaped, this, &Engine::StartOver);
  connect(run, &EngineRun::Ended, this, &Engine::RunEnded);
  connect(run, &EngineRun::OwnWindowClosed, this, [this] {
    // The content window goes with it, as if closed itself: no stand-in is shown in its place.
    FStandingIn = false;
    Retire();
    emit OwnWindowClosed();
  });
  if (!run->Start(launch, std::exchange(FLetWindowEscape, false))) {
    Retire();
    return false;
  }
  if (FRun.get() == run && !FX) SetStandingIn(true);
  return true;
}

void Engine::StartRunLater() {
  // Once the ended run's callbacks have returned.
  FState = State::Starting;
  QMetaObject::invokeMethod(this, [this] {
    if (FState != State::Starting || FRun) return;
    // In the event loop, where a failure is reported as an event.
    if (!StartRun()) {
      FComingBack = false;
      emit Failed(com::E_FAIL);
    }
  }, Qt::QueuedConnection);
}

void Engine::RunFailed(com::HRESULT hr, const QString& why) {
  if (FState != State::Starting) return;
  rtl::ReportEngineError(why.toStdString());
  Retire();
  FComingBack = false;
  emit Failed(hr);
}

void Engine::StartOver() {
  if (FState != State::Starting) return;
  if (FStartsLeft-- <= 0) return RunFailed(com::E_FAIL, QStringLiteral("Chromium's window could not be embedded"));
  rtl::ReportEngineError("Chromium's window was shown before it could be embedded; starting it again");
  // This Chromium goes with its window; a new one starts after it, watched for before it
  // creates its window.
  Retire();
  StartRunLater();
}

void Engine::RunEnded() {
  if (FState == State::None) return;
  const bool wasReady = FState == State::Ready;
  Retire();
  if (!wasReady && !FComingBack) return emit Failed(com::E_FAIL);  // never came up
  if (!FRestarts.MayRestart(cdp::TRestartBudget::Clock::now())) {
    FComingBack = false;
    return emit Lost(false);
  }
  rtl::ReportEngineError("Chromium has ended unexpectedly; starting it again");
  // A new web view, as for the first navigation: its creation event lets the server register
  // its filter again, and the page shown before is loaded.
  FComingBack = true;
  FStartsLeft = 2;
  StartRunLater();
  emit Lost(true);
}

void Engine::Retire() {
  FState = State::None;
  SetStandingIn(false);
  if (!FRun) return;
  if (FRun->Embedder() && FRun->Embedder()->LetOneEscape()) FLetAWindowEscape = true;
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
