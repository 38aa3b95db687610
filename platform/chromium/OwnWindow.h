#pragma once
// Without an X11 display to embed into, Chromium opens a window of its own that stands for the
// content window: these are the pieces that differ from the embedded case.
#include <QString>
#include <QStringList>

namespace chromium {

// Whether Qt runs on a platform whose windows can take Chromium's in (X11 only).
bool CanEmbed();
// Chromium's arguments for its own window: the display server Qt's windows are on, maximized.
QStringList OwnWindowArguments();
// Script run in every new document of the page: it keeps the window's title at caption, from the
// first document on, whatever the page or its scripts set.
QString PinTitleScript(const QString& caption);

}  // namespace chromium
