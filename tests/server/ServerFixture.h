#pragma once
// A server over a small archive written by the test, hooked to the scriptable browser control.
#include <memory>

#include <gtest/gtest.h>

#include "server/Quorvane.h"
#include "tests/server/ResolutionSteps.h"
#include "tests/support/FakeEdgeBrowser.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

namespace testsupport {

class ServerTest : public ::testing::Test {
 protected:
  // Opens the archive and builds a server over it; the web view exists when created is true.
  void Serve(const ZipBuilder& archive, bool created = true, const rtl::String& filter = u"*://belmarrow/*") {
    path = dir.File("site.zip");
    archive.WriteTo(path);
    zip = std::make_unique<zip::TZipFile>();
    zip->Open(U(path), zip::zmRead);
    if (created) {
      browser.Navigate(u"about:blank");
      browser.CompleteCreation();
    }
    server = std::make_unique<server::TQuorvane>(zip.get(), &browser, filter);
  }
  int Index(const rtl::String& p) const { return server::TQuorvaneInspector::IndexOfPath(*server, p); }
  int RootFile(const rtl::String& p) const { return server::TQuorvaneInspector::CheckPathContainsRootFile(*server, p); }
  std::string Name(int index) const {
    return index < 0 ? "(none)" : rtl::StringToUtf8(server::TQuorvaneInspector::ArchivePath(*server, index));
  }

  TempDir dir;
  std::string path;
  FakeEdgeBrowser browser;
  std::unique_ptr<zip::TZipFile> zip;
  std::unique_ptr<server::TQuorvane> server;
};

}  // namespace testsupport
