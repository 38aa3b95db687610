#include "platform/chromium/EdgeBrowser.h"

#include <QCoreApplication>
#include <QPointer>
#include <QResizeEvent>
#include <QWindow>

#include "platform/cdp/Downloads.h"
#include "platform/chromium/BrowserKeys.h"
#include "platform/chromium/DownloadBar.h"
#include "platform/chromium/DownloadWriter.h"
#include "platform/chromium/Engine.h"
#include "platform/chromium/EngineRun.h"
#include "platform/chromium/NewWindows.h"
#include "platform/chromium/PopupWindow.h"
#include "platform/chromium/ProfileSettings.h"
#include "platform/chromium/StandInWindow.h"
#include "platform/chromium/WebResourceAdapter.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Activation.h"
#include "platform/x11/FocusHandOver.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Embedder.h"

namespace chromium {

using namespace webview;

TEdgeBrowser::TEdgeBrowser(QWidget* parent) : QWidget(parent), FEnvironment(new TEnvironment), FDownloadBar(new DownloadBar(this)) {
  setAttribute(Qt::WA_NativeWindow);  // Chromium's window becomes a child of this one
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  LaunchSettings.BrowserExecutable = qEnvironmentVariable("QUORVANE_BROWSER");
  if (CanEmbed()) FX11 = x11::X11Connection::Open();
  FEngine = std::make_unique<Engine>(FX11);
  connect(FEngine.get(), &Engine::Up, this, &TEdgeBrowser::EngineUp);
  connect(FEngine.get(), &Engine::Failed, this, [this](com::HRESULT hr) {
    EndRun();
    DispatchCreateWebViewCompleted(hr);
  });
  connect(FEngine.get(), &Engine::Lost, this, [this](bool comingBack) {
    if (!FShownUri.empty()) FRememberedUri = std::exchange(FShownUri, rtl::String());
    EndRun();
    if (!comingBack) ReportError(u"The browser engine has ended unexpectedly");
  });
  connect(FEngine.get(), &Engine::OwnWindowClosed, this, [this] {
    EndRun();
    emit StandInClosed();
  });
  connect(FEngine.get(), &Engine::StandInChanged, this, [this](bool standsIn) {
    if (standsIn) return emit StandInChanged(true);
    // Our window comes back once what the engine reported as it ended (queued as well) is out:
    // the error box first, then the window it stood for, as after any failed start.
    QMetaObject::invokeMethod(this, [this] { emit StandInChanged(false); }, Qt::QueuedConnection);
  });
  connect(FDownloadBar, &DownloadBar::VisibilityChanged, this, [this] { SyncGeometry(); });
}

TEdgeBrowser::~TEdgeBrowser() {
  // The downloads the program writes stop first, and leave nothing: they would go on writing
  // while Chromium ends.
  FDownloads.reset();
  FNewWindows.reset();
  if (FFocusTop) x11::RemoveFocusHandOver(FFocusTop);
  FEngine.reset();
}

// A prepared engine that is up is no web view yet: the asking thread may be the archive's.
bool TEdgeBrowser::HasWebView() const { return !FEngine->IsHeld() && FEngine->IsReady(); }
bool TEdgeBrowser::StandingIn() const { return FEngine->StandingIn(); }
int TEdgeBrowser::StartsOver() const { return FEngine->Life().StartsOver(); }
bool TEdgeBrowser::LetAWindowEscape() const {
  const EngineRun* run = FEngine->Run();
  return run && run->Embedder() && run->Embedder()->LetOneEscape();
}
qint64 TEdgeBrowser::BrowserPid() const { return FEngine->Run() ? FEngine->Run()->Pid() : 0; }
std::uint32_t TEdgeBrowser::EmbeddedWindow() const { return FEngine->Run() ? FEngine->Run()->EmbeddedWindow() : 0; }
std::vector<PopupWindow*> TEdgeBrowser::Popups() const { return FNewWindows ? FNewWindows->Popups() : std::vector<PopupWindow*>(); }
cdp::DevToolsClient* TEdgeBrowser::DevTools() const { return HasWebView() ? FEngine->Run()->Client() : nullptr; }
cdp::PageSession* TEdgeBrowser::Page() const { return HasWebView() ? FEngine->Run()->Session() : nullptr; }

void TEdgeBrowser::ReportError(const rtl::String& Message) {
  // Queued on the application, not on this control: a failure reported just before the window
  // that holds the control is closed (an engine that ended as it started) is still shown.
  QMetaObject::invokeMethod(qApp, [onError = OnError, Message] { ReportErrorTo(onError, Message); }, Qt::QueuedConnection);
}

ChromiumLaunch TEdgeBrowser::NextLaunch() {
  ChromiumLaunch launch;
  launch.executable = LaunchSettings.BrowserExecutable;
  launch.userDataDir = ResolveUserDataFolder(UserDataFolder());
  launch.title = window()->windowTitle();
  launch.extraArguments = LaunchSettings.ExtraArguments;
  launch.letFirstWindowEscape = std::exchange(LaunchSettings.LetFirstWindowEscape, false);
  if (FX11) launch.scaleFactor = devicePixelRatioF();
  return launch;
}

void TEdgeBrowser::PrepareEngine() {
  if (!FX11 || !FEngine->IsIdle() || !BrowserMissing(LaunchSettings.BrowserExecutable).isEmpty() ||
      !MakeProfileFolder(ResolveUserDataFolder(UserDataFolder())).isEmpty())
    return;
  // A start that fails at once is left to Navigate, which tries again and reports it.
  FEngine->Start(NextLaunch(), static_cast<std::uint32_t>(winId()), true);
}

void TEdgeBrowser::CancelPreparedEngine() {
  if (!FEngine->IsHeld()) return;
  EndRun();
  FEngine->Stop();
}

bool TEdgeBrowser::Navigate(const rtl::String& AUri) {
  if (FEngine->IsHeld()) {
    // What the prepared engine did comes now, from the event loop, as it would have after a
    // start made here.
    FEngine->Release();
    if (!rtl::Trim(AUri).empty()) FRememberedUri = AUri;
    return false;
  }
  if (cdp::PageSession* page = Page()) {
    FShownUri = AUri;
    page->Navigate(AUri);
    return true;
  }
  if (!rtl::Trim(AUri).empty()) FRememberedUri = AUri;
  if (!FEngine->IsIdle()) return false;
  if (const QString missing = BrowserMissing(LaunchSettings.BrowserExecutable); !missing.isEmpty()) {
    // What is missing is told first, in the user's words; then the creation fails as it does
    // where a browser runtime is not installed.
    TCustomEdgeBrowser::ReportError(missing.toStdU16String());
    DispatchCreateWebViewCompletedInCall(com::HRESULT_FILE_NOT_FOUND);
    return false;
  }
  if (const QString unusable = MakeProfileFolder(ResolveUserDataFolder(UserDataFolder())); !unusable.isEmpty()) {
    // Likewise a profile folder the browser cannot write: the runtime refuses it as access denied.
    TCustomEdgeBrowser::ReportError(unusable.toStdU16String());
    DispatchCreateWebViewCompletedInCall(com::E_ACCESSDENIED);
    return false;
  }
  // The first step failed: reported from inside Navigate, as the contract says.
  if (!FEngine->Start(NextLaunch(), static_cast<std::uint32_t>(winId())))
    DispatchCreateWebViewCompletedInCall(com::E_FAIL);
  return false;
}

void TEdgeBrowser::EngineUp() {
  EngineRun* run = FEngine->Run();
  cdp::PageSession* page = run->Session();
  cdp::Interception* interception = run->Interception();
  interception->SetRequestHandler([this](cdp::PausedRequest& request) { AnswerRequest(request); });
  connect(interception, &cdp::Interception::FiltersRefused, this, [this] { SetLastErrorCode(com::E_FAIL); });
  connect(interception, &cdp::Interception::ErrorReported, this, [this](const QString& m) { ReportError(m.toStdU16String()); });
  // Once past the placeholder, the page to show again should the engine die.
  connect(page, &cdp::PageSession::AddressChanged, this, [this](const std::string& url) {
    if (!FShownUri.empty() && !url.empty()) FShownUri = rtl::Utf8ToString(url);
  });
  if (x11::X11Embedder* embedder = run->Embedder()) connect(embedder, &x11::X11Embedder::FullScreenRequested, this, &TEdgeBrowser::ShowFullScreen);
  if (!FDownloads) {
    FDownloads = std::make_unique<cdp::TDownloads>(LaunchSettings.DownloadFolder);
    FDownloadBar->Follow(FDownloads.get());
  }
  auto route = [this, run](const char* method, void (cdp::TDownloads::*handle)(const cdp::Value&)) {
    run->Client()->On(method, FDownloads.get(), [this, handle](const cdp::Value& params) {
      try {
        (FDownloads.get()->*handle)(params);
      } catch (...) {
        ReportException(std::current_exception());
      }
    });
  };
  FDownloads->cancelInEngine = [client = QPointer<cdp::DevToolsClient>(run->Client())](const std::string& guid) {
    if (client) client->Send("Browser.cancelDownload", {{"guid", guid}});
  };
  route("Browser.downloadWillBegin", &cdp::TDownloads::WillBegin);
  route("Browser.downloadProgress", &cdp::TDownloads::Progressed);
  if (cdp::Map behavior; FDownloads->Behavior(behavior)) run->Client()->Send("Browser.setDownloadBehavior", std::move(behavior));
  FNewWindows = std::make_unique<NewWindows>(run->Embedder() ? FX11 : nullptr, run->Client(), page, run->WindowClass(), run->EmbeddedWindow());
  SyncGeometry();
  SetUpFocus();
  // The creation event first, in which filters are added; the remembered navigation only once
  // Chromium has acknowledged them, so the first request is already intercepted.
  DispatchCreateWebViewCompleted(com::S_OK);
  if (Page() != page) return;  // the handler ended it
  if (FRememberedUri.empty()) return;
  FShownUri = FRememberedUri;
  interception->AfterFilters([page = QPointer<cdp::PageSession>(page), uri = std::exchange(FRememberedUri, rtl::String())] {
    if (page) page->Navigate(uri);
  });
}

namespace {

// A request that the archive cannot answer (a damaged entry, say). A media element takes a failed
// request for a fault of the network and asks again, for half a minute, standing still
// meanwhile; a server's error it takes as final, and says so.
void Refuse(cdp::PausedRequest& request) {
  if (request.Get().resourceType != "Media") return request.Fail();
  request.Fulfil({500, "Internal Server Error", {{"Content-Length", "0"}}, cdp::Binary(std::make_shared<const rtl::TBytes>())});
}

}  // namespace

void TEdgeBrowser::AnswerRequest(cdp::PausedRequest& request) {
  const auto args = RequestArgs(request.Get());
  QPointer<TEdgeBrowser> alive(this);
  const bool returned = DispatchWebResourceRequested(args.get());
  if (!alive) return;  // the handler destroyed the control
  if (!returned) return Refuse(request);
  if (!args->Response()) return request.Continue();
  webview::TResponseData response = ReadResponse(args->Response());
  // The response's headers, parsed once, where a download or a media piece needs them.
  std::optional<cdp::HeaderList> parsed;
  const auto headers = [&]() -> const cdp::HeaderList& { return parsed ? *parsed : parsed.emplace(ParseHeaders(response.Headers)); };
  if (response.StatusCode == 200 && response.Content && FDownloads && FDownloads->CanAdopt()) {
    // Written here, not by Chromium, and failed as aborted, so that the page stays. A link with
    // `download` still makes Chromium announce the download, with the name the link gives; a
    // navigation to a type Chromium saves is only aborted, and starts here.
    const cdp::PageSession* page = Page();
    switch (cdp::SurelyADownload(request.Get(), headers(), page ? page->TargetId() : std::string())) {
      case cdp::TSureDownload::Announced:
        FDownloads->Adopt(request.Get().url, std::make_unique<DownloadWriter>(response.Content));
        return request.Fail("Aborted");
      case cdp::TSureDownload::Unannounced:
        FDownloads->Begin(request.Get().url, headers(), std::make_unique<DownloadWriter>(response.Content));
        return request.Fail("Aborted");
      case cdp::TSureDownload::No:
        break;
    }
  }
  // A media element's range to the body's end gets a piece of it (MediaPieces.h).
  std::uint64_t piece = 0;
  if (request.Get().resourceType == "Media" && response.StatusCode == 200)
    if (const auto first = RangeToTheEnd(request.Get())) {
      const std::string* type = cdp::FindHeader(headers(), "Content-Type");
      piece = FMediaPieces.Next(request.Get().url, *first, MediaPieceSizes, type && cdp::MediaType(*type).starts_with("video/"));
    }
  if (!BodyInMemory(response)) {
    // A body read from the archive as it is sent (a large entry) is read, and checked, off the
    // window's thread; its answer goes out from the event loop once it is whole.
    FEngine->Reads().Read(std::move(request), std::move(response), piece, [self = QPointer<TEdgeBrowser>(this)](cdp::PausedRequest& held, std::optional<cdp::Answer> answer, const rtl::String& why) {
      Deliver(held, std::move(answer), why, self);
    });
    return;
  }
  rtl::String why;
  Deliver(request, AnswerFor(request.Get(), response, why, piece), why, this);
}

void TEdgeBrowser::Deliver(cdp::PausedRequest& request, std::optional<cdp::Answer> answer, const rtl::String& why, QPointer<TEdgeBrowser> control) {
  if (answer) return void(request.Fulfil(std::move(*answer)));
  Refuse(request);
  if (control) control->ReportError(why);
}

void TEdgeBrowser::EndRun() {
  // What belonged to the run that ended.
  FNewWindows.reset();
  FFilters.clear();
  if (FFocusTop) {
    x11::RemoveFocusHandOver(std::exchange(FFocusTop, 0));
    window()->setProperty(vcl::kActivationShownByEmbedded, QVariant());
  }
  ShowFullScreen(false);  // a page that is gone is no longer full screen
  if (FDownloads) FDownloads->Clear();  // its downloads end with it
  FMediaPieces.Clear();
}

void TEdgeBrowser::AddWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  if (!HasWebView()) return;  // without a web view nothing is kept
  FFilters.push_back(URI);
  if (!FEngine->Run()->Interception()->SetFilters(FFilters)) SetLastErrorCode(com::E_FAIL);
}

void TEdgeBrowser::RemoveWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  if (!HasWebView()) return;
  const auto it = std::find(FFilters.begin(), FFilters.end(), URI);
  if (it == FFilters.end()) {
    SetLastErrorCode(com::E_INVALIDARG);
    return;
  }
  FFilters.erase(it);
  if (!FEngine->Run()->Interception()->SetFilters(FFilters)) SetLastErrorCode(com::E_FAIL);
}

void TEdgeBrowser::Evaluate(const QString& expression, cdp::PageSession::Done done) {
  if (cdp::PageSession* page = Page()) return page->Evaluate(expression, std::move(done));
  if (done) done(nullptr, "no web view");
}

void TEdgeBrowser::Command(const std::string& method, cdp::Map params, cdp::PageSession::Done done) {
  if (cdp::PageSession* page = Page()) return page->Command(method, std::move(params), std::move(done));
  if (done) done(nullptr, "no web view");
}

void TEdgeBrowser::SyncGeometry() {
  // The download strip, while it shows, has the bottom of our area; Chromium the rest.
  const int strip = FDownloadBar->isHidden() ? 0 : FDownloadBar->sizeHint().height();
  FDownloadBar->setGeometry(0, height() - strip, width(), strip);
  const qreal dpr = devicePixelRatioF();
  FEngine->Resize(qRound(width() * dpr), qRound((height() - strip) * dpr));
}

void TEdgeBrowser::SetUpFocus() {
  if (FFocusTop || !FX11 || !window()->windowHandle()) return;
  FFocusTop = static_cast<std::uint32_t>(window()->winId());
  // Chromium's window, which gets the focus, reports the activation to the accessibility bus.
  window()->setProperty(vcl::kActivationShownByEmbedded, true);
  x11::InstallFocusHandOver(*FX11, FFocusTop, [this](std::uint32_t time) { Focus(time); });
  TakeBrowserKeys(FX11, window());
  if (window()->isActiveWindow()) Focus();
}

void TEdgeBrowser::Focus(std::uint32_t time) {
  if (EngineRun* run = FEngine->Run(); run && run->Embedder()) run->Embedder()->Focus(time);
}

void TEdgeBrowser::ShowFullScreen(bool on) {
  // The page's full screen is our window's. The window manager is asked for full screen alone,
  // not through Qt's window state: Qt asks for every state that differs from the one the manager
  // last reported, and a manager still working through an earlier request reports states that
  // are already old (maximized, then neither, then full screen after the page had left it), so
  // the window would end up in one of them. Full screen taken off again leaves the rest as it was.
  if (on == FFullScreen || !FX11 || !window()->windowHandle()) return;
  FFullScreen = on;
  FX11->SetFullScreen(static_cast<std::uint32_t>(window()->winId()), on);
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
