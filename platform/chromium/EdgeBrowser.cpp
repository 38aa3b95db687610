#include "platform/chromium/EdgeBrowser.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QWindow>

#include "platform/webview/EngineLog.h"
#include "platform/chromium/ChromiumProcess.h"
#include "platform/chromium/OwnWindow.h"
#include "platform/chromium/X11Embedder.h"
#include "platform/rtl/SysUtils.h"

namespace chromium {

using namespace webview;
using com::ComPtr;

namespace {

constexpr int kStartTimeoutMs = 60000;

}  // namespace

TEdgeBrowser::TEdgeBrowser(QWidget* parent) : QWidget(parent), FEnvironment(new TEnvironment) {
  setAttribute(Qt::WA_NativeWindow);  // Chromium's window becomes a child of this one
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  FUseX11 = CanEmbed();
  LaunchSettings.BrowserExecutable = qEnvironmentVariable("QUORVANE_BROWSER");
  FStartTimeout.setSingleShot(true);
  connect(&FStartTimeout, &QTimer::timeout, this, [this] {
    CreationFailed(com::E_ABORT, QStringLiteral("Chromium did not open its window in time"));
  });
}

TEdgeBrowser::~TEdgeBrowser() {
  FDestroying = true;
  if (FFocusTop) RemoveFocusHandling(FFocusTop);
  FSession.reset();
  if (FChromium) FChromium->Shutdown();
  FChromium.reset();
  FEmbedder.reset();
}

std::uint32_t TEdgeBrowser::EmbeddedWindow() const { return FEmbedder ? FEmbedder->EmbeddedWindow() : 0; }
qint64 TEdgeBrowser::BrowserPid() const { return FChromium ? FChromium->Pid() : 0; }
bool TEdgeBrowser::LetAWindowEscape() const { return FLetAWindowEscape || (FEmbedder && FEmbedder->LetOneEscape()); }

void TEdgeBrowser::ReportError(const rtl::String& Message) {
  QMetaObject::invokeMethod(this, [this, Message] { TCustomEdgeBrowser::ReportError(Message); }, Qt::QueuedConnection);
}

bool TEdgeBrowser::Navigate(const rtl::String& AUri) {
  if (FState == State::Ready) {
    FSession->Navigate(AUri);
    return true;
  }
  if (!rtl::Trim(AUri).empty()) FRememberedUri = AUri;
  if (FState == State::None) {
    FStartsLeft = 2;
    StartWebView();
  }
  return false;
}

void TEdgeBrowser::StartWebView() {
  FState = State::Starting;
  FEmbedded = false;
  static int counter = 0;
  ChromiumLaunch launch;
  launch.executable = LaunchSettings.BrowserExecutable;
  launch.userDataDir = ResolveUserDataFolder(UserDataFolder());
  launch.windowClass = QStringLiteral("quorvane-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
  launch.title = window()->windowTitle();
  launch.extraArguments = LaunchSettings.ExtraArguments;
  if (FUseX11) {
    FEmbedder = std::make_unique<X11Embedder>(static_cast<std::uint32_t>(winId()), launch.windowClass.toStdString(),
                                              std::exchange(LaunchSettings.LetFirstWindowEscape, false));
    if (!FEmbedder->Arm()) {
      FEmbedder.reset();
      FUseX11 = false;
    } else {
      connect(FEmbedder.get(), &X11Embedder::Embedded, this, &TEdgeBrowser::Embedded);
      connect(FEmbedder.get(), &X11Embedder::Gone, this, &TEdgeBrowser::BrowserGone);
      connect(FEmbedder.get(), &X11Embedder::Escaped, this, &TEdgeBrowser::StartOver);
    }
  }
  launch.x11 = FUseX11;
  FChromium = std::make_unique<ChromiumProcess>();
  if (!FChromium->Start(launch)) {
    Reset();
    // The first step failed: reported from inside Navigate, as the contract says.
    DispatchCreateWebViewCompletedInCall(com::E_FAIL);
    return;
  }
  if (!FUseX11) SetStandingIn(true);
  connect(FChromium.get(), &ChromiumProcess::Exited, this, &TEdgeBrowser::ChromiumEnded);
  // Chromium's own window: whether it ended as asked (closed, or the session ending) or broke
  // down is for its exit to tell, which follows the pipe's end.
  connect(FChromium->Client(), &cdp::DevToolsClient::Closed, this, [this] { if (FUseX11) BrowserGone(); });
  FSession = std::make_unique<cdp::PageSession>(FChromium->Client());
  connect(FSession.get(), &cdp::PageSession::Attached, this, [this] {
    if (!FUseX11) PinTitle();
    MaybeReady();
  });
  connect(FSession.get(), &cdp::PageSession::AttachFailed, this, [this](const QString& why) { CreationFailed(com::E_FAIL, why); });
  connect(FSession.get(), &cdp::PageSession::PageGone, this, [this] { FUseX11 ? BrowserGone() : OwnWindowClosed(); });
  connect(FSession.get(), &cdp::PageSession::FiltersRefused, this, [this] { SetLastErrorCode(com::E_FAIL); });
  connect(FSession.get(), &cdp::PageSession::ErrorReported, this, [this](const QString& m) { ReportError(m.toStdU16String()); });
  connect(FSession.get(), &cdp::PageSession::RequestPaused, this, [this](TWebResourceRequestedArgs* args, bool* returned) {
    *returned = DispatchWebResourceRequested(args);
  });
  FSession->Start();
  FStartTimeout.start(kStartTimeoutMs);
}

void TEdgeBrowser::Reset() {
  FState = State::None;
  SetStandingIn(false);
  FStartTimeout.stop();
  FFilters.clear();
  if (FFocusTop) RemoveFocusHandling(std::exchange(FFocusTop, 0));
  // Called from inside the process's, the pipe's and the session's own signals: they go once
  // those return, and tell us nothing more meanwhile.
  auto retire = [this](auto& owned) {
    if (!owned) return;
    auto* gone = owned.release();
    gone->disconnect(this);
    gone->deleteLater();
  };
  if (FEmbedder && FEmbedder->LetOneEscape()) FLetAWindowEscape = true;
  retire(FSession);
  if (FChromium && FChromium->Client()) FChromium->Client()->disconnect(this);
  retire(FChromium);  // its destructor ends that Chromium; one left over ends with its pipe
  retire(FEmbedder);
}

void TEdgeBrowser::CreationFailed(com::HRESULT hr, const QString& why) {
  if (FState != State::Starting) return;
  webview::ReportEngineError(why.toStdString());
  Reset();
  DispatchCreateWebViewCompleted(hr);
}

void TEdgeBrowser::StartOver() {
  if (FState != State::Starting) return;
  if (FStartsLeft-- <= 0) return CreationFailed(com::E_FAIL, QStringLiteral("Chromium's window could not be embedded"));
  // This Chromium goes with its window (ended when the queued deletion runs); a new one starts
  // after it, with the watcher armed before it creates its window.
  Reset();
  FState = State::Starting;  // still creating, for whoever asks meanwhile
  QMetaObject::invokeMethod(this, [this] {
    if (FState == State::Starting && !FChromium && !FDestroying) StartWebView();
  }, Qt::QueuedConnection);
}

void TEdgeBrowser::BrowserGone() {
  if (FDestroying || FState == State::None) return;
  const bool wasReady = FState == State::Ready;
  Reset();
  if (wasReady) ReportError(u"The browser engine has ended unexpectedly");
  else DispatchCreateWebViewCompleted(com::E_FAIL);
}

void TEdgeBrowser::Embedded() {
  FEmbedded = true;
  SyncGeometry();
  SetUpFocus();
  MaybeReady();
}

void TEdgeBrowser::SetStandingIn(bool standsIn) {
  if (FStandingIn == standsIn) return;
  FStandingIn = standsIn;
  emit StandInChanged(standsIn);
}

void TEdgeBrowser::PinTitle() {
  // Scripts for new documents run only while the page domain is on.
  FSession->Command("Page.enable", {}, {});
  const std::string script = PinTitleScript(window()->windowTitle()).toStdString();
  // At once in the placeholder too, which has no title of its own.
  FSession->Command("Page.addScriptToEvaluateOnNewDocument", {{"source", script}, {"runImmediately", true}}, {});
}

void TEdgeBrowser::ChromiumEnded(int exitCode) {
  if (!FUseX11 && exitCode == 0) OwnWindowClosed();
  else BrowserGone();
}

void TEdgeBrowser::OwnWindowClosed() {
  // The user closed the window that stands for ours: the content window goes with it, as if
  // closed itself, and nothing is shown in its place.
  if (FDestroying || FState == State::None) return;
  FStandingIn = false;
  Reset();
  emit StandInClosed();
}

void TEdgeBrowser::MaybeReady() {
  if (FState != State::Starting || !FSession || !FSession->IsAttached() || (FUseX11 && !FEmbedded)) return;
  FStartTimeout.stop();
  FState = State::Ready;
  // The creation event first, in which filters are added; the remembered navigation only once
  // Chromium has acknowledged them, so the first request is already intercepted.
  cdp::PageSession* session = FSession.get();
  DispatchCreateWebViewCompleted(com::S_OK);
  if (FState == State::Ready && FSession.get() == session) session->NavigateAfterFilters(std::exchange(FRememberedUri, rtl::String()));
}

void TEdgeBrowser::AddWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  if (FState != State::Ready) return;  // without a web view nothing is kept
  FFilters.push_back(URI);
  if (!FSession->SetFilters(FFilters)) SetLastErrorCode(com::E_FAIL);
}

void TEdgeBrowser::RemoveWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  if (FState != State::Ready) return;
  const auto it = std::find(FFilters.begin(), FFilters.end(), URI);
  if (it == FFilters.end()) {
    SetLastErrorCode(com::E_INVALIDARG);
    return;
  }
  FFilters.erase(it);
  if (!FSession->SetFilters(FFilters)) SetLastErrorCode(com::E_FAIL);
}

void TEdgeBrowser::Evaluate(const QString& expression, cdp::PageSession::Done done) {
  if (FState != State::Ready) {
    if (done) done(nullptr, "no web view");
    return;
  }
  FSession->Evaluate(expression, std::move(done));
}

void TEdgeBrowser::Command(const std::string& method, cdp::Map params, cdp::PageSession::Done done) {
  if (FState != State::Ready) {
    if (done) done(nullptr, "no web view");
    return;
  }
  FSession->Command(method, std::move(params), std::move(done));
}

void TEdgeBrowser::SyncGeometry() {
  if (!FEmbedder) return;
  const qreal dpr = devicePixelRatioF();
  FEmbedder->Resize(qRound(width() * dpr), qRound(height() * dpr));
}

void TEdgeBrowser::SetUpFocus() {
  if (FFocusTop || !window()->windowHandle()) return;
  FFocusTop = static_cast<std::uint32_t>(window()->winId());
  InstallFocusHandling(FFocusTop, [this](std::uint32_t time) {
    if (FEmbedder) FEmbedder->Focus(time);
  });
  if (window()->isActiveWindow() && FEmbedder) FEmbedder->Focus();
}

void TEdgeBrowser::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  SyncGeometry();
}

void TEdgeBrowser::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  SyncGeometry();
}

}  // namespace chromium
