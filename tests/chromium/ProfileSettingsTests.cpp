/*
 * Checks that SetJsonSetting puts one value at a path of keys in a JSON file, and leaves the file
 * alone when the value is there already or the content is no object. Each case prepares a file in
 * a temporary directory of its own, makes one call and reads the file back.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/support/Files.h"
#include "platform/chromium/ProfileSettings.h"
#include "tests/support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(ProfileSettings, TheSettingIsSetAndTheRestOfTheFileKept) {
  const struct {
    const char* what;
    const char* before;  // nullptr: no file
    const char* after;   // compact JSON
  } cases[] = {
      {"no file yet", nullptr, R"({"incognito":{"mode_availability":1}})"},
      {"an empty object", "{}", R"({"incognito":{"mode_availability":1}})"},
      {"siblings at every level", R"({"a":[1,"x",{"b":null}],"incognito":{"other":true},"n":1.5})",
       R"({"a":[1,"x",{"b":null}],"incognito":{"mode_availability":1,"other":true},"n":1.5})"},
      {"another value", R"({"incognito":{"mode_availability":0}})", R"({"incognito":{"mode_availability":1}})"},
      {"no object on the way", R"({"incognito":5})", R"({"incognito":{"mode_availability":1}})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const QString file = QString::fromStdString(dir.File("Default/Preferences"));
    // With no text to start from, neither the file nor its Default directory is made here, so the
    // call has to create both.
    if (c.before) {
      QDir().mkpath(QString::fromStdString(dir.File("Default")));
      ASSERT_TRUE(WriteFile(file, c.before));
    }
    EXPECT_TRUE(chromium::SetJsonSetting(file, {"incognito", "mode_availability"}, 1)) << c.what;
    // Parsed documents are compared, so key order and spacing do not matter.
    EXPECT_EQ(QJsonDocument::fromJson(ReadFile(file)), QJsonDocument::fromJson(c.after)) << c.what << ": " << ReadFile(file).toStdString();
  }
}

TEST(ProfileSettings, AFileThatIsNotAnObjectOrIsSetAlreadyIsLeftAsItIs) {
  const struct {
    const char* what;
    const char* bytes;
    // The expected result: true means the setting holds afterwards, even though nothing had to be
    // written.
    bool set;
  } cases[] = {
      {"set already, laid out as Chromium may", "{\n  \"qr_code_generator_enabled\": false,\n  \"x\": 1\n}\n", true},
      {"not JSON (cut short)", R"({"qr_code_generator_enabled": tr)", false},
      {"an array", "[1, 2]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const QString file = QString::fromStdString(dir.File("Local State"));
    ASSERT_TRUE(WriteFile(file, c.bytes));
    EXPECT_EQ(chromium::SetJsonSetting(file, {"qr_code_generator_enabled"}, false), c.set) << c.what;
    // Compared byte for byte, since parsed JSON would hide a file written anew with other spacing.
    EXPECT_EQ(ReadFile(file), QByteArray(c.bytes)) << c.what;
  }
}
