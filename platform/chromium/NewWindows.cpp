#include "platform/chromium/NewWindows.h"

#include "platform/chromium/PopupWindow.h"
#include "platform/chromium/BrowserScripts.h"
#include "platform/x11/X11WindowCatcher.h"

namespace chromium {

namespace {

QString Caption(const cdp::TargetInfo& target) { return QString::fromStdString(target.title.empty() ? target.url : target.title); }

// Chromium's New Tab page, which its own commands open (a new window, a new tab), never a page:
// pages cannot open chrome:// addresses. Its targets come without an opener.
bool IsNewTabPage(const std::string& url) { return url.starts_with("chrome://newtab") || url.starts_with("chrome://new-tab-page"); }

// Whether a window's document is still the empty one it was made with: nothing was written into
// it (by the page that opened it, say), so that it shows nothing.
constexpr const char* kUntouchedDocument =
    "document.URL === 'about:blank' && document.documentElement !== null"
    " && document.documentElement.outerHTML === '<html><head></head><body></body></html>'";

}  // namespace

NewWindows::NewWindows(std::shared_ptr<x11::X11Connection> x11, cdp::DevToolsClient* client, cdp::PageSession* page, const std::string& windowClass,
                       std::uint32_t embedded, QObject* owner)
    : QObject(owner), FX(std::move(x11)), FClient(client), FPage(page) {
  // Every document of the page opens its new windows as pop-ups: before the first navigation for
  // every new document, and again once each is parsed, since Chromium now and then creates one
  // before the script is in place (after a change of process); it is there before a click can be.
  const QString script = BrowserScript(QStringLiteral("new-windows.js"));
  page->AddDocumentScript(script, false);
  connect(page, &cdp::PageSession::DocumentLoaded, this, [this, script] {
    if (FPage) FPage->Command("Runtime.evaluate", {{"expression", script.toStdString()}}, {});
  });
  if (!FX) {
    // Chromium shows new windows itself: those of its own commands are closed as they come.
    connect(client, &cdp::DevToolsClient::TargetCreated, this, [this](const cdp::TargetInfo& target) {
      if (FClient && target.IsPage() && IsNewTabPage(target.url)) FClient->Send("Target.closeTarget", {{"targetId", target.targetId}});
    });
    return;
  }
  // From now on every further page window of this Chromium is a page's new window.
  FCatcher = std::make_unique<x11::X11WindowCatcher>(FX, windowClass, embedded);
  connect(FCatcher.get(), &x11::X11WindowCatcher::Caught, this, [this](std::uint32_t w, int width, int height, bool tabbed) {
    FPairing.WindowCaught({w, width, height, tabbed});
    Pair();
  });
  connect(FCatcher.get(), &x11::X11WindowCatcher::LetGoToDesktop, this, [this](std::uint32_t w) { FPairing.WindowLetGo(w); });
  client->On("Browser.downloadWillBegin", this, [this](const cdp::Value& params) { DownloadBegan(params.StringOr("frameId")); });
  connect(client, &cdp::DevToolsClient::TargetCreated, this, &NewWindows::Created);
  connect(client, &cdp::DevToolsClient::TargetInfoChanged, this, &NewWindows::Changed);
  connect(client, &cdp::DevToolsClient::TargetDestroyed, this, &NewWindows::Destroyed);
}

NewWindows::~NewWindows() {
  FCatcher.reset();
  for (auto& [id, popup] : FPopups) popup.release()->Dismiss();
}

std::vector<PopupWindow*> NewWindows::Popups() const {
  std::vector<PopupWindow*> all;
  for (const auto& [id, popup] : FPopups) all.push_back(popup.get());
  return all;
}

void NewWindows::Created(const cdp::TargetInfo& target) {
  if (!FPage) return;
  const auto created = FPairing.TargetCreated(target, FPage->TargetId());
  if (created.waits) {
    if (target.HasAddress()) FShowedPage.insert(target.targetId);
    FTargets[target.targetId] = target;
    if (!created.sendTo.empty()) NavigateTarget(target.targetId, created.sendTo);
  }
  Pair();
}

void NewWindows::Changed(const cdp::TargetInfo& target) {
  // Once in a window of ours, the caption follows Chromium's window title instead.
  if (const auto it = FTargets.find(target.targetId); it != FTargets.end()) it->second = target;
  if (target.HasAddress() && (FTargets.count(target.targetId) || FPopups.count(target.targetId))) FShowedPage.insert(target.targetId);
  if (FTabbed.count(target.targetId)) TabbedTargetKnown(target.targetId);
}

void NewWindows::Destroyed(const std::string& id) {
  FPairing.TargetDestroyed(id);
  FTargets.erase(id);
  if (const auto it = FTabbed.find(id); it != FTabbed.end()) {
    it->second.release()->deleteLater();
    FTabbed.erase(it);
  }
  FRaiseWhenShown.erase(id);
  FShowedPage.erase(id);
  FDownloadOnly.erase(id);
  if (const auto it = FPopups.find(id); it != FPopups.end()) {
    PopupWindow* gone = it->second.release();
    FPopups.erase(it);
    gone->Dismiss();  // its own callbacks may be on the way
  }
}

void NewWindows::Pair() {
  while (const auto tools = FPairing.NextForDesktop()) FCatcher->LetGoNow(*tools);
  while (const auto pair = FPairing.Next()) {
    const std::string id = pair->target;
    const TWindowPairing::Window caught = pair->window;
    FCatcher->Release(caught.id);
    if (FDownloadOnly.erase(id)) {
      // Its download began before its window came: the window stays unshown and goes with it.
      FTargets.erase(id);
      if (FClient) FClient->Send("Target.closeTarget", {{"targetId", id}});
      continue;
    }
    if (caught.tabbed) {
      // Chromium's own browser window: it stays unshown. Once its address is known, a pop-up of
      // ours shows that instead.
      auto timer = std::make_unique<QTimer>();
      timer->setSingleShot(true);
      connect(timer.get(), &QTimer::timeout, this, [this, id] { TabbedTargetKnown(id); });
      timer->start(kTabbedAddressWithinMs);
      FTabbed[id] = std::move(timer);
      if (FTargets[id].HasAddress()) TabbedTargetKnown(id);
      continue;
    }
    auto popup = std::make_unique<PopupWindow>(FX, QSize(caught.width, caught.height));
    popup->setWindowTitle(Caption(FTargets[id]));
    FTargets.erase(id);
    connect(popup.get(), &PopupWindow::CloseRequested, this, [this, id] {
      if (FClient) FClient->Send("Target.closeTarget", {{"targetId", id}});
    });
    connect(popup.get(), &PopupWindow::Gone, this, [this, id] { Destroyed(id); });
    popup->Adopt(caught.id);
    // The page's source was asked for by the user, who is to see it at once.
    if (FRaiseWhenShown.erase(id)) {
      popup->raise();
      popup->activateWindow();
    }
    FPopups[id] = std::move(popup);
  }
}

void NewWindows::TabbedTargetKnown(const std::string& id) {
  const auto it = FTabbed.find(id);
  if (it == FTabbed.end() || !FClient || !FPage) return;
  const std::string url = FTargets[id].url;
  // The New Tab page is nowhere to go.
  const bool newTab = IsNewTabPage(url), known = FTargets[id].HasAddress() && !newTab;
  // Until the timer runs out, a blank address is one still to come.
  if (!known && !newTab && it->second->isActive()) return;
  it->second.release()->deleteLater();  // this may be its own timeout
  FTabbed.erase(it);
  FTargets.erase(id);
  FClient->Send("Target.closeTarget", {{"targetId", id}});
  if (!known) return;
  // Pages may not open every address (the page's source, say); a blank pop-up is sent there by
  // us once it exists.
  FPairing.SendNextBlankTo(url);
  FPage->Command("Runtime.evaluate", {{"expression", "void window.open('about:blank', '_blank', 'popup,noopener')"}, {"userGesture", true}}, {});
}

void NewWindows::NavigateTarget(const std::string& id, const std::string& url) {
  if (!FClient) return;
  if (url.starts_with("view-source:")) FRaiseWhenShown.insert(id);
  FClient->Send("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, {}, this, [this, url](const cdp::Value* result, const std::string&) {
    cdp::Session* session = FClient && result ? FClient->SessionFor(result->StringOr("sessionId")) : nullptr;
    if (!session) return;
    session->Send("Page.navigate", {{"url", url}}, [this, session](const cdp::Value*, const std::string&) {
      if (FClient) FClient->Send("Target.detachFromTarget", {{"sessionId", session->Id()}});
    });
  });
}

bool NewWindows::Blank(const std::string& id) const {
  return (FPopups.count(id) || FTargets.count(id)) && !FTabbed.count(id) && !FShowedPage.count(id);
}

void NewWindows::DownloadBegan(const std::string& frame) {
  // A window's own navigation is that of its main frame, whose id is its target's.
  if (!FClient || !Blank(frame)) return;
  FClient->Send("Target.attachToTarget", {{"targetId", frame}, {"flatten", true}}, {}, this, [this, frame](const cdp::Value* result, const std::string&) {
    cdp::Session* session = FClient && result ? FClient->SessionFor(result->StringOr("sessionId")) : nullptr;
    if (!session) return;
    // The session's replies may outlive this object (the client outlives the run's windows).
    session->Send("Runtime.evaluate", {{"expression", kUntouchedDocument}, {"returnByValue", true}},
                  [self = QPointer<NewWindows>(this), session, frame](const cdp::Value* reply, const std::string&) {
                    if (!self) return;
                    const cdp::Value* value = reply && reply->Get("result") ? reply->Get("result")->Get("value") : nullptr;
                    const bool* untouched = value ? std::get_if<bool>(&value->v) : nullptr;
                    if (self->FClient) self->FClient->Send("Target.detachFromTarget", {{"sessionId", session->Id()}});
                    if (untouched && *untouched) self->CloseDownloadOnly(frame);
                  });
  });
}

void NewWindows::CloseDownloadOnly(const std::string& id) {
  // It may have shown a page meanwhile, or gone.
  if (!FClient || !Blank(id)) return;
  if (FPopups.count(id)) return void(FClient->Send("Target.closeTarget", {{"targetId", id}}));
  FDownloadOnly.insert(id);  // closed as its window comes
}

}  // namespace chromium
