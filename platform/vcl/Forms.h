#pragma once
// The window library's layer: the application object, forms with create and destroy handlers
// and a modal show, and the error box.
#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/rtl/String.h"
#include "platform/rtl/Method.h"

namespace vcl {

class TForm;
class TErrorBoxes;
using TNotifyEvent = rtl::TMethod<QObject*>;

enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };

// The error box's text: the message, and a full stop after a last character above ".".
rtl::String ErrorBoxText(const rtl::String& Message);

class TApplication {
 public:
  // Creates the window system's application object unless one exists (a test's); Qt runs on
  // X11 wherever there is an X11 display (XWayland too), since the browser's window is embedded
  // there, and on Wayland where there is none.
  TApplication(int& argc, char** argv);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  void Initialize();
  bool MainFormOnTaskBar = false;
  rtl::String Title;

  // Ref is set to the new form before its construction begins; the first form created becomes
  // the main form once its construction has completed.
  template <class T>
  void CreateForm(T*& Ref);
  // Shows the main form and runs the message loop until it retrieves a quit request.
  void Run();
  // Posts a quit request and returns at once.
  void Terminate();
  bool Terminated() const { return FQuitRetrieved; }

  // The error box: an error icon, one OK button, the caption Title. One box at a time, as
  // TErrorBoxes orders them; the program's other windows are disabled while it stands, and a close
  // request made to one of them meanwhile is honoured once it is dismissed.
  void ShowException(std::exception_ptr e);
  void ShowErrorMessage(const rtl::String& Message);
  // A form's close was asked for while a box stood: no box comes after the one in front.
  void LeaveAfterBox();
  // A modal show has ended: its window's failures are forgotten.
  void ForgetShownFailures();
  // A form is made: failures get boxes again, though an earlier window was left.
  void StayForBoxes();
  // For tests: receives (caption, text) in place of the box.
  std::function<void(const rtl::String& caption, const rtl::String& text)> OnErrorBox;
  // For tests: how long failures must stay away before one shown already is shown again.
  void SetErrorBoxQuiet(std::chrono::milliseconds quiet);

  TForm* MainForm() const { return FMainForm; }
  void AddOwned(TForm* f) { FOwned.push_back(f); }
  void RemoveOwned(TForm* f);

 private:
  class QtApp;
  // The window a box stands over: the active one, else the main form while it is up.
  QWidget* BoxOwner() const;
  std::unique_ptr<QApplication> FApp;
  std::unique_ptr<QObject> FQuitReceiver;
  QEventLoop* FMainLoop = nullptr;
  bool FQuitRetrieved = false;
  std::unique_ptr<TErrorBoxes> FBoxes;
  TForm* FMainForm = nullptr;
  std::vector<TForm*> FOwned;  // freed at shutdown, the last created first
};

extern TApplication* Application;

// Runs f; an exception it raises is shown in the error box and goes no further.
void Guarded(const std::function<void()>& f);

class TForm : public QWidget {
  Q_OBJECT
 public:
  // Constructs a form owned by Application: its description is applied by the derived class's
  // constructor, then the create handler runs, then a form marked visible is shown.
  template <class T>
  static T* Create(TApplication* Owner) {
    (void)Owner;
    return Construct<T>(nullptr);
  }
  template <class T>
  static T* Construct(T** ref) {
    auto* f = new T();
    if (ref) *ref = f;
    f->AfterConstruction();
    return f;
  }
  // Runs the destroy handler while the controls still exist, then destroys the form.
  void Free();

  TModalResult ShowModal();
  // Whether the form's modal show is running (hidden or shown).
  bool InModalShow() const { return FModalLoop != nullptr; }
  TModalResult ModalResult = mrNone;
  // Closes the form as its close button does.
  void Close();
  // While another window stands for this one (the browser engine's own, where ours cannot hold
  // it), the form's own window is kept hidden, its modal show included; when that ends, the form
  // is shown where the modal show would have shown it.
  void SetShownElsewhere(bool elsewhere);

  TNotifyEvent OnCreate, OnDestroy;
  bool Visible = false;     // from the form description: shown once constructed
  bool Maximized = false;   // the window state of the description
  QSize ClientSize;

 protected:
  TForm();
  ~TForm() override;
  void closeEvent(QCloseEvent* e) override;
  // The description's common settings: caption, client size, font.
  void ApplyDescription(const QString& caption, QSize clientSize);

 private:
  void AfterConstruction();
  void ShowAsDescribed();
  QEventLoop* FModalLoop = nullptr;
  bool FShownElsewhere = false;
  bool FFreed = false;
};

template <class T>
void TApplication::CreateForm(T*& Ref) {
  Ref = nullptr;
  T* form = TForm::Construct<T>(&Ref);
  if (!FMainForm) FMainForm = form;
}

}  // namespace vcl
