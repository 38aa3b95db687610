#include "platform/chromium/PopupWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include "platform/chromium/BrowserKeys.h"
#include "platform/x11/FocusHandOver.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Embedder.h"

namespace chromium {

PopupWindow::PopupWindow(std::shared_ptr<x11::X11Connection> x11, QSize size) : FX(std::move(x11)) {
  setAttribute(Qt::WA_NativeWindow);
  setWindowIcon(QGuiApplication::windowIcon());
  const qreal dpr = devicePixelRatioF();
  QSize logical(qRound(size.width() / dpr), qRound(size.height() / dpr));
  // A size Chromium chose for lack of one from the page may be larger than the screen.
  if (const QScreen* s = screen()) logical = logical.boundedTo(s->availableSize());
  resize(logical.expandedTo(QSize(200, 150)));
}

PopupWindow::~PopupWindow() {
  if (FFocusTop) x11::RemoveFocusHandOver(FFocusTop);
}

std::uint32_t PopupWindow::EmbeddedWindow() const { return FEmbedder ? FEmbedder->EmbeddedWindow() : 0; }

void PopupWindow::Adopt(std::uint32_t window) {
  FEmbedder = std::make_unique<x11::X11Embedder>(FX, static_cast<std::uint32_t>(winId()));
  connect(FEmbedder.get(), &x11::X11Embedder::Gone, this, &PopupWindow::Gone);
  connect(FEmbedder.get(), &x11::X11Embedder::TitleChanged, this, &QWidget::setWindowTitle);
  connect(FEmbedder.get(), &x11::X11Embedder::FullScreenRequested, this, [this](bool on) { FX->SetFullScreen(static_cast<std::uint32_t>(winId()), on); });
  connect(FEmbedder.get(), &x11::X11Embedder::Embedded, this, [this] {
    SyncGeometry();
    FFocusTop = static_cast<std::uint32_t>(winId());
    x11::InstallFocusHandOver(*FX, FFocusTop, [this](std::uint32_t time) {
      if (FEmbedder) FEmbedder->Focus(time);
    });
    TakeBrowserKeys(FX, this);
    if (FEmbedder) FEmbedder->Focus();
  });
  SyncGeometry();
  // Our window must exist on the server before Chromium's is moved into it from another connection.
  x11::X11Connection::SyncApplication();
  FEmbedder->Adopt(window);
  show();
}

void PopupWindow::Dismiss() {
  FClosing = true;
  hide();
  deleteLater();
}

void PopupWindow::SyncGeometry() {
  if (!FEmbedder) return;
  const qreal dpr = devicePixelRatioF();
  FEmbedder->Resize(qRound(width() * dpr), qRound(height() * dpr));
}

void PopupWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  SyncGeometry();
}

void PopupWindow::closeEvent(QCloseEvent* e) {
  if (FClosing) return e->accept();
  // The page decides (it may ask to stay); its window goes when the page does.
  e->ignore();
  emit CloseRequested();
}

}  // namespace chromium
