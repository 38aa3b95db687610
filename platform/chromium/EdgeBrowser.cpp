#include "platform/chromium/EdgeBrowser.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QWindow>

#include <cstdio>

#include "platform/com/Stream.h"
#include "platform/chromium/ChromiumProcess.h"
#include "platform/cdp/Downloads.h"
#include "platform/cdp/Fulfillment.h"
#include "platform/chromium/DownloadBar.h"
#include "platform/chromium/PopupWindow.h"
#include "platform/chromium/X11WindowCatcher.h"
#include "platform/chromium/X11Embedder.h"
#include "platform/rtl/SysUtils.h"

namespace chromium {

using namespace webview;
using com::ComPtr;

namespace {

constexpr int kStartTimeoutMs = 60000;

// Our windows have no tabs: a page's new window is always one without browser controls (what
// Chromium calls a popup), whether a script opens it or a link with a target.
constexpr char kNewWindowsArePopups[] = R"js((() => {
  const done = Symbol.for('quorvane.newWindows');
  if (window[done]) return;
  window[done] = true;
  const open = window.open;
  const popup = f => /(^|[\s,])popup\s*(=\s*(1|yes|true))?\s*($|,)/i.test(f) ? f : (f ? f + ',popup' : 'popup');
  window.open = function (url, target, features) { return open.call(this, url, target, popup(String(features || ''))); };
  addEventListener('click', e => {
    if (e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.shiftKey || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest('a[href][target], area[href][target]') : null;
    if (!a || a.hasAttribute('download')) return;
    const target = a.getAttribute('target').trim(), lower = target.toLowerCase();
    if (!target || lower === '_self' || lower === '_parent' || lower === '_top') return;
    if (lower !== '_blank' && document.querySelector('iframe[name="' + CSS.escape(target) + '"]')) return;
    const rel = (a.getAttribute('rel') || '').toLowerCase().split(/\s+/);
    e.preventDefault();
    open.call(window, a.href, lower === '_blank' ? '_blank' : target,
              'popup' + (rel.includes('opener') ? '' : ',noopener') + (rel.includes('noreferrer') ? ',noreferrer' : ''));
  });
})())js";

std::string Utf8(const rtl::String& s) { return rtl::StringToUtf8(s); }

}  // namespace

TEdgeBrowser::TEdgeBrowser(QWidget* parent) : QWidget(parent), FEnvironment(new TEnvironment), FDownloadBar(new DownloadBar(this)) {
  setAttribute(Qt::WA_NativeWindow);  // Chromium's window becomes a child of this one
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  FUseX11 = QGuiApplication::platformName() == QLatin1String("xcb");
  connect(FDownloadBar, &DownloadBar::VisibilityChanged, this, [this] { SyncGeometry(); });
  FStartTimeout.setSingleShot(true);
  connect(&FStartTimeout, &QTimer::timeout, this, [this] {
    CreationFailed(com::E_ABORT, QStringLiteral("Chromium did not open its window in time"));
  });
}

TEdgeBrowser::~TEdgeBrowser() {
  FDestroying = true;
  for (auto& [id, popup] : FPopups) popup->FClosing = true;
  FPopups.clear();
  FCatcher.reset();
  if (FFocusTop) RemoveFocusHandling(FFocusTop);
  if (FChromium) FChromium->Shutdown();
  FChromium.reset();
  FEmbedder.reset();
}

std::uint32_t TEdgeBrowser::EmbeddedWindow() const { return FEmbedder ? FEmbedder->Embedded() : 0; }
qint64 TEdgeBrowser::BrowserPid() const { return FChromium ? FChromium->Pid() : 0; }

bool TEdgeBrowser::Navigate(const rtl::String& AUri) {
  if (FState == State::Ready) {
    NavigateNow(AUri);
    return true;
  }
  if (!rtl::Trim(AUri).empty()) FRememberedUri = AUri;
  if (FState == State::None) {
    FStartsLeft = 2;
    FComingBack = false;
    StartWebView();
  }
  return false;
}

void TEdgeBrowser::StartWebView() {
  FState = State::Starting;
  FAttached = FEmbedded = false;
  FTargetId.clear();
  FSessionId.clear();
  static int counter = 0;
  ChromiumLaunch launch;
  launch.executable = BrowserExecutable.isEmpty() ? DefaultBrowserExecutable : BrowserExecutable;
  launch.userDataDir = ResolveUserDataFolder(UserDataFolder());
  launch.windowClass = QStringLiteral("quorvane-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
  FWindowClass = launch.windowClass.toStdString();
  launch.title = window()->windowTitle();
  launch.extraArguments = ExtraBrowserArguments;
  if (FUseX11) {
    FEmbedder = std::make_unique<X11Embedder>(static_cast<std::uint32_t>(winId()), launch.windowClass.toStdString());
    if (!FEmbedder->Arm()) {
      FEmbedder.reset();
      FUseX11 = false;
    } else {
      FEmbedder->OnEmbedded = [this](std::uint32_t window) {
        FEmbedded = true;
        // From now on every further window of this Chromium is a page's new window.
        FCatcher = std::make_unique<X11WindowCatcher>(FWindowClass, window);
        FCatcher->OnCaught = [this](std::uint32_t w, int width, int height) {
          FCaughtWindows.push_back({w, QSize(width, height)});
          PairPopups();
        };
        if (!FCatcher->Arm()) FCatcher.reset();
        SyncGeometry();
        SetUpFocus();
        MaybeReady();
      };
      FEmbedder->OnGone = [this] { BrowserGone(); };
      FEmbedder->OnFullScreen = [this](bool on) { ShowFullScreen(on); };
      FEmbedder->OnEscaped = [this] { StartOver(); };
    }
  }
  launch.x11 = FUseX11;
  if (FUseX11) launch.scaleFactor = devicePixelRatioF();
  FChromium = std::make_unique<ChromiumProcess>();
  QString error;
  if (!FChromium->Start(launch, error)) {
    std::fprintf(stderr, "%s\n", error.toUtf8().constData());
    Reset();
    // The first step failed: reported from inside Navigate, as the contract says; when coming
    // back we are in the event loop, where nothing may escape.
    if (FComingBack) DispatchCreateWebViewCompleted(com::E_FAIL);
    else DispatchCreateWebViewCompletedInCall(com::E_FAIL);
    return;
  }
  FChromium->OnExited = [this](int) { BrowserGone(); };
  cdp::DevToolsClient* client = FChromium->Client();
  // Nothing raised while an event is handled may cross into Qt's event dispatch.
  client->OnEvent = [this](const std::string& m, const cdp::Value& p, const std::string& s) {
    try {
      OnEvent(m, p, s);
    } catch (...) {
      ReportException(std::current_exception());
    }
  };
  client->OnClosed = [this] { BrowserGone(); };
  client->Send("Target.setDiscoverTargets", {{"discover", true}});
  if (!FDownloads) {
    FDownloads = std::make_unique<cdp::TDownloads>(DownloadFolder);
    FDownloadBar->Follow(FDownloads.get());
  }
  if (cdp::Map behavior; FDownloads->Behavior(behavior)) client->Send("Browser.setDownloadBehavior", std::move(behavior));
  FStartTimeout.start(kStartTimeoutMs);
}

void TEdgeBrowser::Reset() {
  FState = State::None;
  FStartTimeout.stop();
  FFilters.clear();
  FFiltersInFlight = 0;
  FAwaitingFilters = false;
  if (FFocusTop) RemoveFocusHandling(std::exchange(FFocusTop, 0));
  ShowFullScreen(false);  // a page that is gone is no longer full screen
  if (FDownloads) FDownloads->Clear();  // its downloads end with it
  ClosePopups();
  // Called from the process's and the pipe's own callbacks: let them return first.
  if (FChromium) {
    auto* gone = FChromium.release();
    gone->OnExited = nullptr;
    if (gone->Client()) gone->Client()->OnEvent = nullptr, gone->Client()->OnClosed = nullptr;
    gone->deleteLater();  // its destructor ends that Chromium; one left over ends with its pipe
  }
  if (FEmbedder) {
    auto* e = FEmbedder.release();
    e->OnEmbedded = nullptr;
    e->OnGone = nullptr;
    e->OnEscaped = nullptr;
    e->OnFullScreen = nullptr;
    e->deleteLater();
  }
}

void TEdgeBrowser::CreationFailed(com::HRESULT hr, const QString& why) {
  if (FState != State::Starting) return;
  std::fprintf(stderr, "%s\n", why.toUtf8().constData());
  Reset();
  FComingBack = false;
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
  if (wasReady && !FShownUri.empty()) FRememberedUri = std::exchange(FShownUri, rtl::String());
  Reset();
  if (!wasReady && !FComingBack) return DispatchCreateWebViewCompleted(com::E_FAIL);  // never came up
  if (!FRestarts.MayRestart(cdp::TRestartBudget::Clock::now())) {
    FComingBack = false;
    return ReportError(u"The browser engine has ended unexpectedly");
  }
  ComeBack();
}

void TEdgeBrowser::ComeBack() {
  // A new web view, as for the first navigation: its creation event lets the server register its
  // filter again, then the page shown before is loaded. Started once the dead one's callbacks
  // have returned.
  FComingBack = true;
  FStartsLeft = 2;
  FState = State::Starting;
  QMetaObject::invokeMethod(this, [this] {
    if (FState == State::Starting && !FChromium && !FDestroying) StartWebView();
  }, Qt::QueuedConnection);
}

void TEdgeBrowser::OnEvent(const std::string& method, const cdp::Value& params, const std::string& sessionId) {
  if (method == "Fetch.requestPaused" && sessionId.empty()) {
    HandlePaused(params);
  } else if (method == "Page.domContentEventFired" && sessionId == FSessionId) {
    // Chromium now and then creates the document before the script for new documents is in
    // place (after a change of process); it is installed at least before the user can click.
    FChromium->Client()->Send("Runtime.evaluate", {{"expression", kNewWindowsArePopups}}, {}, FSessionId);
  } else if (method.starts_with("Browser.download")) {
    if (FDownloads) FDownloads->HandleEvent(method, params);
  } else if (method == "Target.targetCreated") {
    const cdp::Value* info = params.Get("targetInfo");
    if (!FTargetId.empty()) return PopupTargetEvent(method, params);
    if (!info || info->StringOr("type") != "page") return;
    FTargetId = info->StringOr("targetId");
    FChromium->Client()->Send("Target.attachToTarget", {{"targetId", FTargetId}, {"flatten", true}},
                              [this](const cdp::Value* result, const std::string& error) {
                                if (!error.empty() || !result) return CreationFailed(com::E_FAIL, QString::fromStdString("attach: " + error));
                                FSessionId = result->StringOr("sessionId");
                                // Scripts for new documents run only where the page domain is on.
                                FChromium->Client()->Send("Page.enable", {}, {}, FSessionId);
                                FChromium->Client()->Send("Page.addScriptToEvaluateOnNewDocument", {{"source", kNewWindowsArePopups}}, {}, FSessionId);
                                FAttached = true;
                                MaybeReady();
                              });
  } else if (method == "Target.targetDestroyed") {
    if (!FTargetId.empty() && params.StringOr("targetId") == FTargetId) BrowserGone();
    else PopupTargetEvent(method, params);
  } else if (method == "Target.targetInfoChanged") {
    const cdp::Value* info = params.Get("targetInfo");
    if (info && info->StringOr("targetId") != FTargetId) return PopupTargetEvent(method, params);
    // Once past the placeholder, the page to show again should the engine die.
    if (info && info->StringOr("targetId") == FTargetId && !FShownUri.empty() && !info->StringOr("url").empty())
      FShownUri = rtl::Utf8ToString(info->StringOr("url"));
    if (FUseX11 || FState != State::Ready) return;
    // Chromium's own window stands for ours: its title stays our caption.
    const QString caption = window()->windowTitle();
    if (info && info->StringOr("targetId") == FTargetId && QString::fromStdString(info->StringOr("title")) != caption)
      Evaluate(QStringLiteral("document.title = %1").arg(QString::fromUtf8(QByteArray("\"") + caption.toUtf8().replace('\\', "\\\\").replace('"', "\\\"") + "\"")), {});
  }
}

void TEdgeBrowser::PopupTargetEvent(const std::string& method, const cdp::Value& params) {
  const cdp::Value* info = params.Get("targetInfo");
  const std::string id = info ? info->StringOr("targetId") : params.StringOr("targetId");
  if (id.empty()) return;
  auto caption = [info] {
    const std::string title = info->StringOr("title");
    return QString::fromStdString(title.empty() ? info->StringOr("url") : title);
  };
  if (!info && method != "Target.targetDestroyed") return;
  if (method == "Target.targetCreated") {
    // A page in a window of its own; frames, workers and pages made in advance are none.
    if (!FCatcher || info->StringOr("type") != "page" || !info->StringOr("subtype").empty()) return;
    FNewTargets.push_back(id);
    FPopupTitles[id] = caption();
    PairPopups();
  } else if (method == "Target.targetInfoChanged") {
    // Once in a window of ours, the caption follows Chromium's window title instead.
    if (FPopupTitles.count(id)) FPopupTitles[id] = caption();
  } else if (method == "Target.targetDestroyed") {
    std::erase(FNewTargets, id);
    FPopupTitles.erase(id);
    if (const auto it = FPopups.find(id); it != FPopups.end()) {
      PopupWindow* gone = it->second.release();
      FPopups.erase(it);
      gone->FClosing = true;
      gone->hide();
      gone->deleteLater();  // its own callbacks may be on the way
    }
  }
}

void TEdgeBrowser::PairPopups() {
  // Chromium makes a page's window right after the page: the two come in the same order.
  while (!FNewTargets.empty() && !FCaughtWindows.empty()) {
    const std::string id = FNewTargets.front();
    const CaughtWindow caught = FCaughtWindows.front();
    FNewTargets.erase(FNewTargets.begin());
    FCaughtWindows.erase(FCaughtWindows.begin());
    auto popup = std::make_unique<PopupWindow>(caught.size);
    popup->setWindowTitle(FPopupTitles[id]);
    FPopupTitles.erase(id);
    connect(popup.get(), &PopupWindow::CloseRequested, this, [this, id] {
      if (FChromium && FChromium->Client()) FChromium->Client()->Send("Target.closeTarget", {{"targetId", id}});
    });
    connect(popup.get(), &PopupWindow::Gone, this, [this, id] { PopupTargetEvent("Target.targetDestroyed", cdp::Map{{"targetId", id}}); });
    if (FCatcher) FCatcher->Release(caught.window);
    if (!popup->Adopt(caught.window)) continue;
    FPopups[id] = std::move(popup);
  }
}

void TEdgeBrowser::ClosePopups() {
  FCatcher.reset();
  FCaughtWindows.clear();
  FNewTargets.clear();
  FPopupTitles.clear();
  for (auto& [id, popup] : FPopups) {
    popup->FClosing = true;
    popup->hide();
    popup.release()->deleteLater();
  }
  FPopups.clear();
}

std::vector<PopupWindow*> TEdgeBrowser::Popups() const {
  std::vector<PopupWindow*> all;
  for (const auto& [id, popup] : FPopups) all.push_back(popup.get());
  return all;
}

void TEdgeBrowser::MaybeReady() {
  if (FState != State::Starting || !FAttached || (FUseX11 && !FEmbedded)) return;
  FStartTimeout.stop();
  FState = State::Ready;
  FRestarts.Up(cdp::TRestartBudget::Clock::now());
  AfterCreated();
}

void TEdgeBrowser::AfterCreated() {
  // The creation event first, in which filters are added; the remembered navigation only once
  // Chromium has acknowledged them, so the first request is already intercepted.
  FAwaitingFilters = true;
  DispatchCreateWebViewCompleted(com::S_OK);
  NavigateOnceFiltersAcknowledged();
}

void TEdgeBrowser::NavigateOnceFiltersAcknowledged() {
  if (!FAwaitingFilters || FFiltersInFlight != 0 || FState != State::Ready) return;
  FAwaitingFilters = false;
  if (!FRememberedUri.empty()) NavigateNow(std::exchange(FRememberedUri, rtl::String()));
}

void TEdgeBrowser::AddWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  if (FState != State::Ready) return;  // without a web view nothing is kept
  FFilters.push_back(URI);
  SendFilters();
}

void TEdgeBrowser::RemoveWebResourceRequestedFilter(const rtl::String& URI, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  if (FState != State::Ready) return;
  const auto it = std::find(FFilters.begin(), FFilters.end(), URI);
  if (it == FFilters.end()) {
    SetLastErrorCode(com::E_INVALIDARG);
    return;
  }
  FFilters.erase(it);
  SendFilters();
}

void TEdgeBrowser::SendFilters() {
  cdp::Array patterns;
  for (const auto& f : FFilters) patterns.push_back(cdp::Map{{"urlPattern", cdp::ToUrlPattern(f)}});
  auto acknowledged = [this](const cdp::Value*, const std::string& error) {
    if (!error.empty()) SetLastErrorCode(com::E_FAIL);
    --FFiltersInFlight;
    NavigateOnceFiltersAcknowledged();
  };
  ++FFiltersInFlight;
  const bool sent = patterns.empty() ? FChromium->Client()->Send("Fetch.disable", {}, acknowledged)
                                     : FChromium->Client()->Send("Fetch.enable", {{"patterns", std::move(patterns)}}, acknowledged);
  if (!sent) {
    --FFiltersInFlight;
    SetLastErrorCode(com::E_FAIL);
  }
}

void TEdgeBrowser::NavigateNow(const rtl::String& uri) {
  FShownUri = uri;
  FChromium->Client()->Send("Page.navigate", {{"url", Utf8(uri)}}, {}, FSessionId);
}

void TEdgeBrowser::HandlePaused(const cdp::Value& params) {
  const std::string requestId = params.StringOr("requestId");
  const cdp::Value* request = params.Get("request");
  if (requestId.empty() || !request) return;
  ComPtr<TWebResourceRequest> req(new TWebResourceRequest(rtl::Utf8ToString(request->StringOr("url")),
                                                          rtl::Utf8ToString(request->StringOr("method", "GET"))));
  ComPtr<TWebResourceRequestedArgs> args(new TWebResourceRequestedArgs(req.get()));
  const bool returned = DispatchWebResourceRequested(args.get());
  if (FState != State::Ready || !FChromium) return;
  if (!returned) {
    FChromium->Client()->Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}});
    return;
  }
  FulfillOrContinue(requestId, *request, *args.get());
}

void TEdgeBrowser::FulfillOrContinue(const std::string& requestId, const cdp::Value& request, TWebResourceRequestedArgs& args) {
  cdp::DevToolsClient* client = FChromium->Client();
  if (!args.Response()) {
    client->Send("Fetch.continueRequest", {{"requestId", requestId}});
    return;
  }
  auto fulfill = cdp::BuildFulfillment(requestId, request, ReadResponse(args.Response()));
  if (!fulfill) {
    client->Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}});
    ReportError(rtl::Format(u"The response for %s is too large for the browser engine", {rtl::Utf8ToString(request.StringOr("url"))}));
    return;
  }
  client->Send("Fetch.fulfillRequest", std::move(*fulfill));
}

void TEdgeBrowser::Evaluate(const QString& expression, std::function<void(const cdp::Value*, const std::string&)> done) {
  if (FState != State::Ready) {
    if (done) done(nullptr, "no web view");
    return;
  }
  FChromium->Client()->Send(
      "Runtime.evaluate", {{"expression", expression.toStdString()}, {"returnByValue", true}, {"awaitPromise", true}},
      [done](const cdp::Value* result, const std::string& error) {
        if (!done) return;
        if (!error.empty() || !result) return done(nullptr, error.empty() ? "no result" : error);
        if (const cdp::Value* ex = result->Get("exceptionDetails")) {
          const cdp::Value* exc = ex->Get("exception");
          return done(nullptr, exc ? exc->StringOr("description", ex->StringOr("text")) : ex->StringOr("text"));
        }
        const cdp::Value* r = result->Get("result");
        done(r ? r->Get("value") : nullptr, {});
      },
      FSessionId);
}

void TEdgeBrowser::Command(const std::string& method, cdp::Map params, std::function<void(const cdp::Value*, const std::string&)> done) {
  if (FState != State::Ready) {
    if (done) done(nullptr, "no web view");
    return;
  }
  FChromium->Client()->Send(method, std::move(params), [done](const cdp::Value* r, const std::string& e) { if (done) done(r, e); }, FSessionId);
}

void TEdgeBrowser::SyncGeometry() {
  // The download strip, while it shows, has the bottom of our area; Chromium the rest.
  const int strip = FDownloadBar->isHidden() ? 0 : FDownloadBar->sizeHint().height();
  FDownloadBar->setGeometry(0, height() - strip, width(), strip);
  if (!FEmbedder) return;
  const qreal dpr = devicePixelRatioF();
  FEmbedder->Resize(qRound(width() * dpr), qRound((height() - strip) * dpr));
}

void TEdgeBrowser::SetUpFocus() {
  if (FFocusTop || !window()->windowHandle()) return;
  FFocusTop = static_cast<std::uint32_t>(window()->winId());
  InstallFocusHandling(FFocusTop, [this](std::uint32_t time) {
    if (FEmbedder) FEmbedder->Focus(time);
  });
  if (window()->isActiveWindow() && FEmbedder) FEmbedder->Focus();
}

void TEdgeBrowser::ShowFullScreen(bool on) {
  // The page's full screen is our window's: it comes back in the state it had before.
  QWidget* top = window();
  if (on && !FStateBeforeFullScreen) {
    FStateBeforeFullScreen = top->windowState();
    top->setWindowState(top->windowState() | Qt::WindowFullScreen);
  } else if (!on && FStateBeforeFullScreen) {
    top->setWindowState(*std::exchange(FStateBeforeFullScreen, std::nullopt) & ~Qt::WindowFullScreen);
  }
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
