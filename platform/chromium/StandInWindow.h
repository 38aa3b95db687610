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
// The argument for the page it shows until the first navigation. Chromium names the window's
// application after its address, "chrome-_text_html;quorvane,-Default", which our desktop entry
// claims, so that the window gets the program's name and icon.
QString OwnWindowPlaceholder();
// Script run in the page's documents, the current one and every new one: it keeps the window's
// title at caption whatever the page or its scripts set.
QString PinTitleScript(const QString& caption);

}  // namespace chromium
