#include "shell/Unit2.h"

#include <QEventLoop>

#include <exception>
#include <thread>

#include "platform/chromium/ChromiumProcess.h"
#include "platform/zip/ZipFile.h"
#include "ui_Unit2.h"

namespace {

// The virtual host: the archive's name, the filter, the start page and the browser's switches
// for the host all follow from it.
constexpr char16_t kHost[] = u"belmarrow";

// Runs work on a thread of its own, made and joined here, while this thread's event loop runs
// (user input held back until it returns); gives its result or raises its error here.
template <class Work>
auto WhileTheEventLoopRuns(Work work) -> decltype(work()) {
  decltype(work()) result;
  std::exception_ptr error;
  QEventLoop loop;
  std::thread worker([&] {
    try {
      result = work();
    } catch (...) {
      error = std::current_exception();
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace

TForm2::TForm2() : FUi(std::make_unique<Ui::Form2>()) {
  FUi->setupUi(this);
  ApplyDescription(windowTitle(), QSize(672, 356));
  EdgeBrowser1 = FUi->EdgeBrowser1;
  // Errors the browser control catches at the engine's boundary go to the error box too.
  EdgeBrowser1->OnError = [](const rtl::String& m) { if (vcl::Application) vcl::Application->ShowErrorMessage(m); };
  Maximized = true;
  // Where Chromium's own window stands for this one, it opens and closes in this one's place.
  connect(EdgeBrowser1, &chromium::TEdgeBrowser::StandInChanged, this, &TForm2::SetShownElsewhere);
  connect(EdgeBrowser1, &chromium::TEdgeBrowser::StandInClosed, this, &TForm2::Close);
  OnCreate = vcl::TNotifyEvent::Of<&TForm2::FormCreate>(this);
  OnDestroy = vcl::TNotifyEvent::Of<&TForm2::FormDestroy>(this);
}

TForm2::~TForm2() = default;

void TForm2::FormCreate(QObject*) {
  const rtl::String host = kHost;
  EdgeBrowser1->LaunchSettings.ExtraArguments << chromium::VirtualHostArguments(QString::fromStdU16String(host));
  // Chromium starts while the archive is opened and the server's index built over it, which a
  // large archive makes long: off this thread, whose event loop meanwhile takes Chromium's window
  // into ours as it is created. Nothing of the engine is told before the navigation below, and
  // the control has no web view till then, so the server can attach itself from the other thread.
  EdgeBrowser1->PrepareEngine();
  std::unique_ptr<zip::TZipFile> zip;
  try {
    edgeServer = WhileTheEventLoopRuns([&] {
      zip = std::make_unique<zip::TZipFile>();
      zip->Open(host + u".zip", zip::zmRead);  // relative: the current directory's archive
      return std::make_unique<server::TQuorvane>(zip.get(), EdgeBrowser1, u"*://" + host + u"/*");
    });
  } catch (...) {
    EdgeBrowser1->CancelPreparedEngine();  // no web view for an archive that cannot be read
    throw;
  }
  zip.release();  // the window still owns it, reached through the server from now on
  EdgeBrowser1->Navigate(u"http://" + host + u"/");
}

void TForm2::FormDestroy(QObject*) {
  if (edgeServer) {
    std::unique_ptr<zip::TZipFile> zip(edgeServer->ZipFile());
    if (zip->Mode() != zip::zmClosed) zip->Close();
    zip.reset();
    edgeServer.reset();  // the control still exists, so the server can detach from it
  }
  vcl::Application->Terminate();
}
