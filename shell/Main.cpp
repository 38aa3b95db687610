// Quorvane: shows the web site packed in belmarrow.zip in the current directory.
#include <cstdio>

#include "platform/vcl/Forms.h"
#include "shell/Unit1.h"
#include "shell/Version.h"

namespace {

// Whether the windows have a display to go to: Qt's platform for them, unless one that needs
// none is named, is X11's or Wayland's, and each is found through its variable.
bool HasDisplay() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland")) return true;
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  // Qt would abort without one, advising a reinstallation.
  if (!HasDisplay()) {
    std::fputs("quorvane: needs an X11 or Wayland display to show its windows on, and neither DISPLAY nor WAYLAND_DISPLAY is set\n", stderr);
    return 1;
  }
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
