#include "shell/Unit2.h"

#include "platform/zip/ZipFile.h"
#include "ui_Unit2.h"

namespace {

// The virtual host, spelled the same in all three texts.
constexpr char16_t kArchiveFileName[] = u"belmarrow.zip";
constexpr char16_t kUriFilter[] = u"*://belmarrow/*";
constexpr char16_t kStartUrl[] = u"http://belmarrow/";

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
  auto zip = std::make_unique<zip::TZipFile>();
  zip->Open(kArchiveFileName, zip::zmRead);  // relative: the current directory's archive
  edgeServer = std::make_unique<server::TQuorvane>(zip.get(), EdgeBrowser1, kUriFilter);
  zip.release();  // the window still owns it, reached through the server from now on
  EdgeBrowser1->Navigate(kStartUrl);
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
