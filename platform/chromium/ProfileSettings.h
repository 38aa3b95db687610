#pragma once
// Settings of Chromium's that no switch reaches, written into its profile before it starts.
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace chromium {

// Sets the value at path (keys of nested objects) in the JSON file, which is made if missing;
// everything else in it is kept. A file that is not a JSON object is left as it is (false): it
// is Chromium's to read or replace.
bool SetJsonSetting(const QString& file, const QStringList& path, const QJsonValue& value);

// Makes the profile folder where it is missing. Empty when Chromium can keep its profile there,
// else why not, in the user's words: the folder and the system's reason.
QString MakeProfileFolder(const QString& folder);

// Ours in profile: no menu item that needs a service we do not have or opens a window of its
// own that we cannot take.
void ApplyProfileSettings(const QString& profile);

}  // namespace chromium
