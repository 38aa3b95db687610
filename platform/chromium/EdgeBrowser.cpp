#include "platform/chromium/EdgeBrowser.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QWindow>

#include "platform/webview/EngineLog.h"
#include "platform/cdp/Downloads.h"
#include "platform/chromium/ChromiumProcess.h"
#include "platform/chromium/OwnWindow.h"
#include "platform/chromium/DownloadBar.h"
#include "platform/chromium/PopupWindow.h"
#include "platform/chromium/X11Embedder.h"
#include "platform/chromium/X11WindowCatcher.h"
#include "platform/rtl/SysUtils.h"

namespace chromium {

using namespace webview;
using com::ComPtr;

namespace {

constexpr int kStartTimeoutMs = 60000;
// How long a browser window's address may stay blank before it is taken to have none.
constexpr int kTabbedAddressWithinMs = 2000;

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

}  // namespace

TEdgeBrowser::TEdgeBrowser(QWidget* parent) : QWidget(parent), FEnvironment(new TEnvironment), FDownloadBar(new DownloadBar(this)) {
  setAttribute(Qt::WA_NativeWindow);  // Chromium's window becomes a child of this one
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setFocusPolicy(Qt::StrongFocus);
  setAutoFillBackground(true);
  FUseX11 = CanEmbed();
  LaunchSettings.BrowserExecutable = qEnvironmentVariable("QUORVANE_BROWSER");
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
    FShownUri = AUri;
    FSession->Navigate(AUri);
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
  FEmbedded = false;
  static int counter = 0;
  ChromiumLaunch launch;
  launch.executable = LaunchSettings.BrowserExecutable;
  launch.userDataDir = ResolveUserDataFolder(UserDataFolder());
  launch.windowClass = QStringLiteral("quorvane-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
  FWindowClass = launch.windowClass.toStdString();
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
      connect(FEmbedder.get(), &X11Embedder::FullScreenRequested, this, &TEdgeBrowser::ShowFullScreen);
    }
  }
  launch.x11 = FUseX11;
  if (FUseX11) launch.scaleFactor = devicePixelRatioF();
  FChromium = std::make_unique<ChromiumProcess>();
  if (!FChromium->Start(launch)) {
    Reset();
    // The first step failed: reported from inside Navigate, as the contract says; when coming
    // back we are in the event loop, where nothing may escape.
    if (FComingBack) DispatchCreateWebViewCompleted(com::E_FAIL);
    else DispatchCreateWebViewCompletedInCall(com::E_FAIL);
    return;
  }
  if (!FUseX11) SetStandingIn(true);
  connect(FChromium.get(), &ChromiumProcess::Exited, this, &TEdgeBrowser::ChromiumEnded);
  // Chromium's own window: whether it ended as asked (closed, or the session ending) or broke
  // down is for its exit to tell, which follows the pipe's end.
  connect(FChromium->Client(), &cdp::DevToolsClient::Closed, this, [this] { if (FUseX11) BrowserGone(); });
  // What the page session leaves aside: downloads, the page's new windows, the page's address.
  connect(FChromium->Client(), &cdp::DevToolsClient::EventReceived, this,
          [this](const std::string& m, const cdp::Value& p, const std::string& s) {
            try {
              BrowserEvent(m, p, s);
            } catch (...) {
              ReportException(std::current_exception());
            }
          });
  if (!FDownloads) {
    FDownloads = std::make_unique<cdp::TDownloads>(LaunchSettings.DownloadFolder);
    FDownloadBar->Follow(FDownloads.get());
  }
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
  // A pipe that broke on the way has ended this Chromium already (and retired it).
  if (cdp::Map behavior; FChromium && FChromium->Client() && FDownloads->Behavior(behavior))
    FChromium->Client()->Send("Browser.setDownloadBehavior", std::move(behavior));
  FStartTimeout.start(kStartTimeoutMs);
}

void TEdgeBrowser::Reset() {
  FState = State::None;
  SetStandingIn(false);
  FStartTimeout.stop();
  FFilters.clear();
  if (FFocusTop) RemoveFocusHandling(std::exchange(FFocusTop, 0));
  ShowFullScreen(false);  // a page that is gone is no longer full screen
  if (FDownloads) FDownloads->Clear();  // its downloads end with it
  ClosePopups();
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
  FComingBack = false;
  DispatchCreateWebViewCompleted(hr);
}

void TEdgeBrowser::StartOver() {
  if (FState != State::Starting) return;
  if (FStartsLeft-- <= 0) return CreationFailed(com::E_FAIL, QStringLiteral("Chromium's window could not be embedded"));
  webview::ReportEngineError("Chromium's window was shown before it could be embedded; starting it again");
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
  webview::ReportEngineError("Chromium has ended unexpectedly; starting it again");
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


void TEdgeBrowser::Embedded() {
  FEmbedded = true;
  // From now on every further page window of this Chromium is a page's new window.
  FCatcher = std::make_unique<X11WindowCatcher>(FWindowClass, FEmbedder ? FEmbedder->EmbeddedWindow() : 0);
  connect(FCatcher.get(), &X11WindowCatcher::Caught, this, [this](std::uint32_t w, int width, int height, bool tabbed) {
    FCaughtWindows.push_back({w, QSize(width, height), tabbed});
    PairPopups();
  });
  if (!FCatcher->Arm()) FCatcher.reset();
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
  if (!FUseX11 && exitCode == 0) return OwnWindowClosed();
  if (FState != State::None)
    webview::ReportEngineError(exitCode < 0 ? std::string("Chromium crashed") : "Chromium ended with exit code " + std::to_string(exitCode));
  BrowserGone();
}

void TEdgeBrowser::OwnWindowClosed() {
  // The user closed the window that stands for ours: the content window goes with it, as if
  // closed itself, and nothing is shown in its place.
  if (FDestroying || FState == State::None) return;
  FStandingIn = false;
  Reset();
  emit StandInClosed();
}

void TEdgeBrowser::BrowserEvent(const std::string& method, const cdp::Value& params, const std::string& sessionId) {
  if (FState == State::None || !FSession) return;
  if (method.starts_with("Browser.download")) {
    if (FDownloads) FDownloads->HandleEvent(method, params);
  } else if (method == "Page.domContentEventFired" && !sessionId.empty()) {
    // Chromium now and then creates the document before the script for new documents is in
    // place (after a change of process); it is installed at least before the user can click.
    FSession->Command("Runtime.evaluate", {{"expression", kNewWindowsArePopups}}, {});
  } else if (method.starts_with("Target.") && sessionId.empty()) {
    const cdp::Value* info = params.Get("targetInfo");
    const std::string id = info ? info->StringOr("targetId") : params.StringOr("targetId");
    if (id.empty() || FSession->TargetId().empty()) return;
    if (id != FSession->TargetId()) return PopupTargetEvent(method, params);
    // Once past the placeholder, the page to show again should the engine die.
    if (method == "Target.targetInfoChanged" && info && !FShownUri.empty() && !info->StringOr("url").empty())
      FShownUri = rtl::Utf8ToString(info->StringOr("url"));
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
    const std::string url = info->StringOr("url");
    FNewTargets.push_back(id);
    FPopupTitles[id] = caption();
    FTargetUrls[id] = url;
    // A blank pop-up of ours standing for a browser window: it is sent where that one was to go.
    if (!FPopupAddresses.empty() && (url.empty() || url == "about:blank")) {
      const std::string address = std::move(FPopupAddresses.front());
      FPopupAddresses.erase(FPopupAddresses.begin());
      NavigateTarget(id, address);
    }
    PairPopups();
  } else if (method == "Target.targetInfoChanged") {
    // Once in a window of ours, the caption follows Chromium's window title instead.
    if (FPopupTitles.count(id)) FPopupTitles[id] = caption();
    if (FTargetUrls.count(id)) FTargetUrls[id] = info->StringOr("url");
    if (FTabbed.count(id)) TabbedTargetKnown(id);
  } else if (method == "Target.targetDestroyed") {
    std::erase(FNewTargets, id);
    FPopupTitles.erase(id);
    FTargetUrls.erase(id);
    FTabbed.erase(id);
    FRaiseWhenShown.erase(id);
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
    if (caught.tabbed) {
      // Chromium's own browser window, with tabs and an address bar: never shown. Once its
      // address is known, a pop-up of ours shows that instead.
      if (FCatcher) FCatcher->Release(caught.window);
      FPopupTitles.erase(id);
      auto timer = std::make_unique<QTimer>();
      timer->setSingleShot(true);
      connect(timer.get(), &QTimer::timeout, this, [this, id] { TabbedTargetKnown(id); });
      timer->start(kTabbedAddressWithinMs);
      FTabbed[id] = std::move(timer);
      if (const std::string& url = FTargetUrls[id]; !url.empty() && url != "about:blank") TabbedTargetKnown(id);
      continue;
    }
    FTargetUrls.erase(id);
    auto popup = std::make_unique<PopupWindow>(caught.size);
    popup->setWindowTitle(FPopupTitles[id]);
    FPopupTitles.erase(id);
    connect(popup.get(), &PopupWindow::CloseRequested, this, [this, id] {
      if (FChromium && FChromium->Client()) FChromium->Client()->Send("Target.closeTarget", {{"targetId", id}});
    });
    connect(popup.get(), &PopupWindow::Gone, this, [this, id] { PopupTargetEvent("Target.targetDestroyed", cdp::Map{{"targetId", id}}); });
    if (FCatcher) FCatcher->Release(caught.window);
    if (!popup->Adopt(caught.window)) continue;
    // The page's source was asked for by the user, who is to see it at once.
    if (FRaiseWhenShown.erase(id)) {
      popup->raise();
      popup->activateWindow();
    }
    FPopups[id] = std::move(popup);
  }
}

void TEdgeBrowser::TabbedTargetKnown(const std::string& id) {
  const auto it = FTabbed.find(id);
  if (it == FTabbed.end() || !FChromium || !FChromium->Client()) return;
  std::string url = FTargetUrls[id];
  // Until the timer runs out, a blank address is one still to come.
  if ((url.empty() || url == "about:blank") && it->second->isActive()) return;
  FTabbed.erase(it);
  FChromium->Client()->Send("Target.closeTarget", {{"targetId", id}});
  if (url.empty() || url == "about:blank") return;
  // Pages may not open every address (the page's source, say); a blank pop-up is sent there
  // by us once it exists.
  FPopupAddresses.push_back(std::move(url));
  FSession->Command("Runtime.evaluate", {{"expression", "void window.open('about:blank', '_blank', 'popup,noopener')"}, {"userGesture", true}}, {});
}

void TEdgeBrowser::NavigateTarget(const std::string& id, const std::string& url) {
  cdp::DevToolsClient* client = FChromium ? FChromium->Client() : nullptr;
  if (!client) return;
  if (url.starts_with("view-source:")) FRaiseWhenShown.insert(id);
  client->Send("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, {}, this, [this, url](const cdp::Value* result, const std::string&) {
    cdp::DevToolsClient* client = FChromium ? FChromium->Client() : nullptr;
    const std::string session = result ? result->StringOr("sessionId") : std::string();
    if (!client || session.empty()) return;
    client->Send("Page.navigate", {{"url", url}}, session, this, [this, session](const cdp::Value*, const std::string&) {
      if (FChromium && FChromium->Client()) FChromium->Client()->Send("Target.detachFromTarget", {{"sessionId", session}});
    });
  });
}

void TEdgeBrowser::ClosePopups() {
  FCatcher.reset();
  FCaughtWindows.clear();
  FNewTargets.clear();
  FPopupTitles.clear();
  FTargetUrls.clear();
  FTabbed.clear();
  FPopupAddresses.clear();
  FRaiseWhenShown.clear();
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
  if (FState != State::Starting || !FSession || !FSession->IsAttached() || (FUseX11 && !FEmbedded)) return;
  FStartTimeout.stop();
  FState = State::Ready;
  FRestarts.Up(cdp::TRestartBudget::Clock::now());
  // Scripts for new documents run only where the page domain is on; both go before the first
  // navigation.
  FSession->Command("Page.enable", {}, {});
  FSession->Command("Page.addScriptToEvaluateOnNewDocument", {{"source", kNewWindowsArePopups}}, {});
  // The creation event first, in which filters are added; the remembered navigation only once
  // Chromium has acknowledged them, so the first request is already intercepted.
  cdp::PageSession* session = FSession.get();
  DispatchCreateWebViewCompleted(com::S_OK);
  if (FState == State::Ready && FSession.get() == session) {
    if (!FRememberedUri.empty()) FShownUri = FRememberedUri;
    session->NavigateAfterFilters(std::exchange(FRememberedUri, rtl::String()));
  }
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
