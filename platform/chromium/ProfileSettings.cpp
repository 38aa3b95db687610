#include "platform/chromium/ProfileSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace chromium {
namespace {

QJsonObject With(QJsonObject object, const QStringList& path, qsizetype at, const QJsonValue& value) {
  const QString& key = path[at];
  if (at + 1 == path.size()) {
    object[key] = value;
  } else {
    object[key] = With(object.value(key).toObject(), path, at + 1, value);
  }
  return object;
}

QJsonValue At(const QJsonObject& object, const QStringList& path) {
  QJsonValue v = object;
  for (const QString& key : path) v = v.toObject().value(key);
  return v;
}

}  // namespace

bool SetJsonSetting(const QString& file, const QStringList& path, const QJsonValue& value) {
  if (path.isEmpty()) return false;
  QJsonObject root;
  if (QFile in(file); in.exists()) {
    if (!in.open(QIODevice::ReadOnly)) return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
    root = doc.object();
    if (At(root, path) == value) return true;  // nothing to write
  } else if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
    return false;
  }
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return false;
  out.write(QJsonDocument(With(root, path, 0, value)).toJson(QJsonDocument::Compact));
  return out.commit();
}

QString MakeProfileFolder(const QString& folder) {
  std::error_code error;
  const std::filesystem::path path(QFile::encodeName(folder).toStdString());
  // One that is there may still be another's, or read-only.
  if (!std::filesystem::create_directories(path, error) && !error && ::access(path.c_str(), W_OK | X_OK) != 0)
    error = std::error_code(errno, std::generic_category());
  if (!error) return {};
  return QStringLiteral("Cannot create the browser profile folder \"%1\": %2").arg(folder, QString::fromLocal8Bit(error.message()));
}

void ApplyProfileSettings(const QString& profile) {
  // The QR code of a page nobody else can reach; an incognito window with tabs.
  SetJsonSetting(profile + QStringLiteral("/Local State"), {QStringLiteral("qr_code_generator_enabled")}, false);
  SetJsonSetting(profile + QStringLiteral("/Default/Preferences"), {QStringLiteral("incognito"), QStringLiteral("mode_availability")}, 1);
}

}  // namespace chromium
