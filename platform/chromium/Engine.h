#pragma once
// The engine's life, run after run, as TEngineLife decides it: the first run starts with the
// first navigation; one whose window escaped the embedding is started over (twice at most); after
// a death the engine comes back in a new run as long as its restart budget allows, and otherwise
// gives up.
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/chromium/BodyReads.h"
#include "platform/chromium/ChromiumProcess.h"
#include "platform/chromium/EngineLife.h"
#include "platform/com/HResult.h"

namespace x11 { class X11Connection; }

namespace chromium {

class EngineRun;

class Engine : public QObject {
  Q_OBJECT
 public:
  // x11: the shared connection, nullptr where Chromium's own window stands for ours.
  explicit Engine(std::shared_ptr<x11::X11Connection> x11, QObject* owner = nullptr);
  ~Engine() override;

  // Starts the first run, into parent; false when Chromium could not be started (nothing runs).
  // Only the first run takes the launch's letFirstWindowEscape. held: what the engine reports
  // (Up, Failed, Lost) waits for Release.
  bool Start(const ChromiumLaunch& launch, std::uint32_t parent, bool held = false);
  // What was held back is reported now, from the event loop, as after a start made now.
  void Release();
  // Whether reports are held back; set and cleared only by the owner's thread, before and after
  // it lets another thread ask.
  bool IsHeld() const { return FHeld.on; }
  // Ends the run at once and says nothing of it: for a run nobody has used yet.
  void Stop();
  bool IsIdle() const { return FLife.IsIdle(); }
  bool IsReady() const { return FLife.Now() == TEngineLife::Phase::Up; }
  const TEngineLife& Life() const { return FLife; }
  EngineRun* Run() const { return FRun.get(); }  // nullptr between runs
  // The reading of large bodies, for as long as the engine lives (see BodyReads.h).
  BodyReads& Reads() { return FReads; }
  // Without X11 Chromium's own window stands for ours while a run lasts.
  bool StandingIn() const { return FStandingIn; }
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
  bool StartRun();
  void StartRunLater();
  void RunFailed(com::HRESULT hr, const QString& why);
  void StartOver();
  void RunEnded();
  void Retire();
  void SetStandingIn(bool standsIn);
  void ReportUp();
  void ReportFailed(com::HRESULT hr);
  void ReportLost(bool comingBack);

  std::shared_ptr<x11::X11Connection> FX;
  BodyReads FReads;  // first: waited for after the last run has gone
  std::unique_ptr<EngineRun> FRun;
  TEngineLife FLife;
  ChromiumLaunch FLaunch;  // for the next run
  std::uint32_t FParent = 0;
  bool FStandingIn = false;
  int FWidth = 0, FHeight = 0;
  // From a held start to Release: whether a run is up, or why the engine failed, by now.
  struct {
    bool on = false, up = false;
    std::optional<com::HRESULT> failure;
  } FHeld;
};

}  // namespace chromium
