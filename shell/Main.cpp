// Quorvane: shows the web site packed in belmarrow.zip in the current directory.
#include "platform/vcl/Forms.h"
#include "shell/Unit1.h"
#include "shell/Version.h"

int main(int argc, char** argv) {
  vcl::TApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quorvane"));
  QApplication::setApplicationVersion(QStringLiteral(QUORVANE_FILE_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("quorvane"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvane.png")));
  vcl::Application->Initialize();
  vcl::Application->MainFormOnTaskBar = true;
  vcl::Application->Title = u"Quorvane";
  vcl::Application->CreateForm(Form1);
  vcl::Application->Run();
  return 0;
}
