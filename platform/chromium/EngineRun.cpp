#include "platform/chromium/EngineRun.h"

#include "platform/chromium/BrowserScripts.h"
#include "platform/chromium/StandInWindow.h"
#include "platform/rtl/EngineLog.h"
#include "platform/x11/X11Embedder.h"

namespace chromium {

EngineRun::EngineRun(std::shared_ptr<x11::X11Connection> x11, std::uint32_t parent, QObject* owner)
    : QObject(owner), FX(std::move(x11)), FParent(parent) {
  FStartTimeout.setSingleShot(true);
  connect(&FStartTimeout, &QTimer::timeout, this, [this] { Fail(com::E_ABORT, QStringLiteral("Chromium did not open its window in time")); });
  if (FX) FEmbedder = std::make_unique<x11::X11Embedder>(FX, FParent);
}

EngineRun::~EngineRun() {
  Silence();
  FInterception.reset();
  FSession.reset();
  FWorkers.reset();
  if (FChromium) FChromium->Shutdown();
  FChromium.reset();
  FEmbedder.reset();
}

void EngineRun::EndNow() {
  if (FChromium) FChromium->Shutdown(0);
}

void EngineRun::Silence() {
  FStage = Stage::Over;
  FStartTimeout.stop();
  disconnect();
  if (FSession) FSession->disconnect(this);
  if (FInterception) {
    FInterception->disconnect();
    FInterception->SetRequestHandler({});  // it hands no request to the control any more
  }
  if (FWorkers) FWorkers->disconnect(this);
  if (FEmbedder) {
    FEmbedder->disconnect(this);
    FEmbedder->Stop();  // the click on our window is the next run's
  }
  if (FChromium) {
    FChromium->disconnect(this);
    if (Client()) Client()->disconnect();
  }
}

std::uint32_t EngineRun::EmbeddedWindow() const { return FEmbedder ? FEmbedder->EmbeddedWindow() : 0; }

void EngineRun::Resize(int width, int height) {
  if (FEmbedder) FEmbedder->Resize(width, height);
}

bool EngineRun::Start(const ChromiumLaunch& launch) {
  FTitle = launch.title;
  FWindowClass = launch.windowClass.toStdString();
  if (FEmbedder) {
    // Watching before Chromium starts: its window is taken as it is created, still unmapped.
    FEmbedder->Watch(FWindowClass, launch.letFirstWindowEscape);
    connect(FEmbedder.get(), &x11::X11Embedder::Embedded, this, &EngineRun::MaybeUp);
    connect(FEmbedder.get(), &x11::X11Embedder::Gone, this, &EngineRun::End);
    connect(FEmbedder.get(), &x11::X11Embedder::Escaped, this, [this] {
      if (FStage == Stage::Starting) emit Escaped();
    });
  }
  ChromiumLaunch l = launch;
  l.x11 = FEmbedder != nullptr;
  FChromium = std::make_unique<ChromiumProcess>();
  if (!FChromium->Start(l)) return false;
  FStage = Stage::Starting;
  connect(FChromium.get(), &ChromiumProcess::Exited, this, &EngineRun::Exited);
  // Chromium's own window: whether it ended as asked (closed, or the session ending) or broke
  // down is for its exit to tell, which follows the pipe's end.
  connect(Client(), &cdp::DevToolsClient::Closed, this, [this] { if (FEmbedder) End(); });
  // A Chromium that no longer answers is as good as gone: this run ends as if it had died.
  connect(Client(), &cdp::DevToolsClient::Unresponsive, this, [this](const QString& why) {
    rtl::ReportEngineError(why.toStdString());
    End();
  });
  // Navigation preload goes around the request interception: it is switched off in every worker
  // and every document of the page before the first navigation, and again once each document is
  // parsed, for one Chromium made before its new-document scripts were in place.
  const QString preloadOff = BrowserScript(QStringLiteral("navigation-preload-off.js"));
  FWorkers = std::make_unique<cdp::ServiceWorkers>(Client());
  connect(FWorkers.get(), &cdp::ServiceWorkers::Ready, this, &EngineRun::MaybeUp);
  FWorkers->Start(preloadOff);
  FInterception = std::make_unique<cdp::Interception>(Client());
  FSession = std::make_unique<cdp::PageSession>(Client());
  connect(FSession.get(), &cdp::PageSession::Attached, this, [this, preloadOff] {
    // Chromium's own window keeps our caption whatever the page calls itself.
    if (!FEmbedder) FSession->AddDocumentScript(PinTitleScript(FTitle), true);
    FSession->AddDocumentScript(preloadOff, false);
    MaybeUp();
  });
  connect(FSession.get(), &cdp::PageSession::DocumentLoaded, this, [this, preloadOff] {
    FSession->Command("Runtime.evaluate", {{"expression", preloadOff.toStdString()}}, {});
  });
  connect(FSession.get(), &cdp::PageSession::AttachFailed, this, [this](const QString& why) { Fail(com::E_FAIL, why); });
  connect(FSession.get(), &cdp::PageSession::PageGone, this, [this] { FEmbedder ? End() : CloseOwnWindow(); });
  FSession->Start();
  FStartTimeout.start(kStartTimeoutMs);
  return true;
}

void EngineRun::MaybeUp() {
  if (FStage != Stage::Starting || !FSession || !FSession->IsAttached() || !FWorkers->IsReady() || (FEmbedder && !FEmbedder->EmbeddedWindow())) return;
  FStartTimeout.stop();
  FStage = Stage::Up;
  emit Up();
}

void EngineRun::Fail(com::HRESULT hr, const QString& why) {
  if (FStage != Stage::Starting) return;
  FStage = Stage::Over;
  emit Failed(hr, why);
}

void EngineRun::End() {
  if (std::exchange(FStage, Stage::Over) == Stage::Over) return;
  emit Ended();
}

void EngineRun::CloseOwnWindow() {
  if (std::exchange(FStage, Stage::Over) == Stage::Over) return;
  emit OwnWindowClosed();
}

void EngineRun::Exited(int exitCode) {
  if (!FEmbedder && exitCode == 0) return CloseOwnWindow();
  rtl::ReportEngineError(exitCode < 0 ? std::string("Chromium crashed") : "Chromium ended with exit code " + std::to_string(exitCode));
  End();
}

}  // namespace chromium
