#include "platform/vcl/Forms.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWindow>
#include <QScreen>

#include <algorithm>
#include <cstdio>

#include "platform/rtl/Exceptions.h"
#include "platform/vcl/Activation.h"
#include "platform/vcl/ErrorBoxes.h"

namespace vcl {

TApplication* Application = nullptr;

rtl::String ErrorBoxText(const rtl::String& Message) {
  if (!Message.empty() && Message.back() > u'.') return Message + u'.';
  return Message;
}

// Errors that escape the handling of one event are shown and the loop goes on.
class TApplication::QtApp : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      if (IsActivationShownByEmbedded(receiver, event)) {
        QEvent own(event->type());
        return QApplication::notify(receiver, &own);
      }
      return QApplication::notify(receiver, event);
    } catch (...) {
      if (Application) Application->ShowException(std::current_exception());
      return false;
    }
  }

 private:
  // A window-system activation of a top-level whose embedded window reports its own.
  static bool IsActivationShownByEmbedded(QObject* receiver, QEvent* event) {
    if (event->type() != QEvent::WindowActivate && event->type() != QEvent::WindowDeactivate) return false;
    if (!event->spontaneous() || !receiver->isWidgetType()) return false;
    const auto* w = static_cast<QWidget*>(receiver);
    return w->isWindow() && w->property(kActivationShownByEmbedded).toBool();
  }
};

namespace {

// The quit request: an event posted to this object, retrieved by whatever loop runs.
class QuitReceiver : public QObject {
 public:
  std::function<void()> onQuit;
  static constexpr QEvent::Type kQuit = static_cast<QEvent::Type>(QEvent::User + 17);
  bool event(QEvent* e) override {
    if (e->type() != kQuit) return QObject::event(e);
    onQuit();
    return true;
  }
};

// The program's windows that are up and enabled, now disabled; enabled again when this goes.
class DisabledWindows {
 public:
  explicit DisabledWindows(const QWidget* except) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w == except || !w->isVisible() || !w->isEnabled()) continue;
      w->setEnabled(false);
      FDisabled.emplace_back(w);
    }
  }
  ~DisabledWindows() {
    for (const QPointer<QWidget>& w : FDisabled)
      if (w) w->setEnabled(true);
  }
  DisabledWindows(const DisabledWindows&) = delete;
  DisabledWindows& operator=(const DisabledWindows&) = delete;

 private:
  std::vector<QPointer<QWidget>> FDisabled;
};

}  // namespace

TApplication::TApplication(int& argc, char** argv) {
  // Chromium's window is embedded through X11: in a Wayland session Qt runs on XWayland where
  // there is one, and on Wayland itself where there is not.
  if (!QCoreApplication::instance()) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
    FApp = std::make_unique<QtApp>(argc, argv);
  }
  qApp->setQuitOnLastWindowClosed(false);  // the end is the quit request's, as the main routine orders it
  auto* q = new QuitReceiver;
  q->onQuit = [this] {
    FQuitRetrieved = true;
    if (FMainLoop) FMainLoop->exit(0);
  };
  FQuitReceiver.reset(q);
  FBoxes = std::make_unique<TErrorBoxes>([this](const rtl::String& text) {
    if (OnErrorBox) return OnErrorBox(Title, text);
    // Not modal in Qt's sense: Qt drops the close requests of the windows a modal box blocks, and
    // a program whose failures keep coming could then never be closed. The windows are disabled
    // instead, as for a modal show, and their close requests come through.
    DisabledWindows disabled(nullptr);
    QMessageBox box(QMessageBox::Critical, QString::fromStdU16String(Title), QString::fromStdU16String(text), QMessageBox::Ok);
    box.setWindowModality(Qt::NonModal);
    // Held above the window the user works in, as its own: a box that only the window group owns
    // went behind that window when the window manager raised it for a click into its page, and a
    // close asked for then waited for a box nobody could see.
    if (QWidget* over = BoxOwner()) {
      box.winId();
      box.windowHandle()->setTransientParent(over->windowHandle());
    }
    QEventLoop loop;
    QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
    box.show();
    box.raise();
    box.activateWindow();
    loop.exec();
  });
  Application = this;
}

TApplication::~TApplication() {
  // Owned forms are freed the last created first; the main form among them.
  while (!FOwned.empty()) FOwned.back()->Free();
  FQuitReceiver.reset();
  // Qt's Wayland client (6.4 and later) may hang for good in its display's teardown: an event
  // thread that is told to quit just after a read was prepared for it leaves without cancelling
  // it, and the other one then waits in wl_display_read_events for that read. Everything of ours
  // is gone by now; the process's end closes the connection instead.
  if (FApp && QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) (void)FApp.release();
  FApp.reset();
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
  // Segoe UI where installed, the system's UI font otherwise.
  if (QFontDatabase::families().contains(QStringLiteral("Segoe UI"))) {
    QFont f(QStringLiteral("Segoe UI"));
    f.setPointSize(9);
    QApplication::setFont(f);
  }
}

void TApplication::Run() {
  if (FMainForm && !FMainForm->isVisible()) FMainForm->show();
  if (FQuitRetrieved) return;
  QEventLoop loop;
  FMainLoop = &loop;
  loop.exec();
  FMainLoop = nullptr;
}

void TApplication::Terminate() { QCoreApplication::postEvent(FQuitReceiver.get(), new QEvent(QuitReceiver::kQuit)); }

QWidget* TApplication::BoxOwner() const {
  if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active;
  const bool mainUp = FMainForm && std::find(FOwned.begin(), FOwned.end(), FMainForm) != FOwned.end() && FMainForm->isVisible();
  return mainUp ? FMainForm : nullptr;
}

void TApplication::RemoveOwned(TForm* f) { FOwned.erase(std::remove(FOwned.begin(), FOwned.end(), f), FOwned.end()); }

void TApplication::ShowException(std::exception_ptr e) {
  rtl::String message;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    message = rtl::ExceptionMessage(ex);
  } catch (...) {
    message = u"An unknown error occurred";
  }
  ShowErrorMessage(message);
}

void TApplication::ShowErrorMessage(const rtl::String& Message) { FBoxes->Report(ErrorBoxText(Message)); }

void TApplication::LeaveAfterBox() { FBoxes->Leave(); }

void TApplication::ForgetShownFailures() { FBoxes->Forget(); }

void TApplication::StayForBoxes() { FBoxes->Stay(); }

void TApplication::SetErrorBoxQuiet(std::chrono::milliseconds quiet) { FBoxes->Quiet = quiet; }

void Guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    if (Application) Application->ShowException(std::current_exception());
    else std::fprintf(stderr, "unhandled error\n");
  }
}

TForm::TForm() : QWidget(nullptr) {
  if (Application) Application->AddOwned(this);
}

TForm::~TForm() {
  if (Application) Application->RemoveOwned(this);
}

void TForm::ApplyDescription(const QString& caption, QSize clientSize) {
  setWindowTitle(caption);
  ClientSize = clientSize;
  resize(clientSize);  // the system chooses the place, the designed size is used
}

void TForm::AfterConstruction() {
  if (Application) Application->StayForBoxes();  // a window the user sees again, with its own failures
  if (OnCreate) Guarded([this] { OnCreate(this); });
  if (Visible) Maximized ? showMaximized() : show();
}

void TForm::Free() {
  if (FFreed) return;
  FFreed = true;
  if (OnDestroy) Guarded([this] { OnDestroy(this); });
  delete this;
}

TModalResult TForm::ShowModal() {
  ModalResult = mrNone;
  // The program's windows that are up now are disabled meanwhile; windows made while it lasts (a
  // page's new windows) are the user's to use, raise and close. Qt's own application modality
  // would hold those too: it drops their close requests, whether from the title bar or the
  // window manager, and marks this window modal for the whole window group, so that the manager
  // keeps it above every new window of the program.
  {
    DisabledWindows disabled(this);
    if (!FShownElsewhere) ShowAsDescribed();
    QEventLoop loop;
    FModalLoop = &loop;
    loop.exec();
    FModalLoop = nullptr;
    hide();
  }
  if (Application) Application->ForgetShownFailures();
  return ModalResult;
}

void TForm::ShowAsDescribed() {
  if (Maximized) showMaximized();
  else show();
  raise();
  activateWindow();
}

void TForm::SetShownElsewhere(bool elsewhere) {
  if (FShownElsewhere == elsewhere) return;
  FShownElsewhere = elsewhere;
  if (elsewhere) hide();
  else if (FModalLoop) ShowAsDescribed();
}

void TForm::Close() {
  if (Application) Application->LeaveAfterBox();
  if (FModalLoop) {
    // Hidden or shown, the modal show ends as by the close button.
    ModalResult = mrCancel;
    FModalLoop->exit(0);
    return;
  }
  close();
}

void TForm::closeEvent(QCloseEvent* e) {
  // While a box stands its loop runs inside ours: the modal show ends once the box is dismissed.
  if (Application) Application->LeaveAfterBox();
  if (FModalLoop) {
    ModalResult = mrCancel;
    FModalLoop->exit(0);
    e->ignore();  // ShowModal hides it
    return;
  }
  QWidget::closeEvent(e);
  if (Application && Application->MainForm() == this) Application->Terminate();
}

}  // namespace vcl
