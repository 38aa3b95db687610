// The server hooked to a browser control: construction, filters, handler displacement, and the
// responses it builds.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/rtl/Exceptions.h"
#include "platform/zip/ZipFormat.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/VerdictWait.h"

using namespace testsupport;
using namespace webview;
using rtl::String;

namespace {

// Handlers that were installed on the control before the server: they record their calls.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::string> contentSeen;  // the request's content when the request handler ran
  void OnRequest(TCustomEdgeBrowser* sender, TWebResourceRequestedEventArgs* args) {
    calls.push_back(sender ? "request" : "request without sender");
    com::ComPtr<ICoreWebView2WebResourceRequest> request;
    com::ComPtr<com::IStream> content;
    if (com::SUCCEEDED(args->ArgsInterface()->Get_Request(request.put())) && request) request->Get_Content(content.put());
    contentSeen.push_back(content ? "stream" : "none");
  }
  std::vector<int> statusSeen;  // the status of the response already set when it ran, or 0
  bool answer = false;           // answers every request itself, with 203
  void OnAnswering(TCustomEdgeBrowser* sender, TWebResourceRequestedEventArgs* args) {
    OnRequest(sender, args);
    com::ComPtr<ICoreWebView2WebResourceResponse> set;
    args->ArgsInterface()->Get_Response(set.put());
    int status = 0;
    if (set) set->Get_StatusCode(&status);
    statusSeen.push_back(status);
    if (!answer) return;
    com::ComPtr<ICoreWebView2WebResourceResponse> mine;
    sender->EnvironmentInterface()->CreateWebResourceResponse(nullptr, 203, u"Mine", u"", mine.put());
    args->ArgsInterface()->Set_Response(mine.get());
  }
  void OnCreated(TCustomEdgeBrowser*, com::HRESULT r) { calls.push_back("created " + std::to_string(r)); }
  TWebResourceRequestedEvent AnsweringHandler() { return TWebResourceRequestedEvent::Of<&Recorder::OnAnswering>(this); }
  TWebResourceRequestedEvent RequestHandler() { return TWebResourceRequestedEvent::Of<&Recorder::OnRequest>(this); }
  TWebViewStatusEvent CreatedHandler() { return TWebViewStatusEvent::Of<&Recorder::OnCreated>(this); }
};

ZipBuilder Site() {
  ZipBuilder b;
  b.Add("index.html", "<h1>home</h1>", 0)
      .Add({.name = "big.js", .data = TextLike(300000), .method = 8})
      .Add("empty.css", "", 8)
      .Add("blob.unknownext", "xyz", 0)
      .Add("tail.txt", "after", 0);
  return b;
}

}  // namespace

TEST_F(ServerTest, ConstructorChecksInOrderAndLeavesTheControlUntouched) {
  Recorder old;
  browser.OnWebResourceRequested = old.RequestHandler();
  browser.OnCreateWebViewCompleted = old.CreatedHandler();
  zip::TZipFile closed;
  zip::TZipFile open;
  dir.Write("a.zip", ZipBuilder().Add("a", "b").Build());
  open.Open(U(dir.File("a.zip")), zip::zmRead);
  struct Case { zip::TZipFile* zip; TCustomEdgeBrowser* browser; const char* cls; const char16_t* message; } cases[] = {
      {nullptr, nullptr, "nil", u"Parameter Zip cannot be nil"},
      {nullptr, &browser, "nil", u"Parameter Zip cannot be nil"},
      {&open, nullptr, "nil", u"Parameter EdgeBrowser cannot be nil"},
      {&closed, &browser, "argument", u"File must be open"},
  };
  for (const auto& c : cases) {
    try {
      server::TQuorvane s(c.zip, c.browser, u"*://belmarrow/*");
      ADD_FAILURE() << "constructed";
    } catch (const rtl::EArgumentNilException& e) {
      EXPECT_STREQ(c.cls, "nil");
      EXPECT_EQ(e.Message(), c.message);
    } catch (const rtl::EArgumentException& e) {
      EXPECT_STREQ(c.cls, "argument");
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_TRUE(browser.OnWebResourceRequested == old.RequestHandler());
    EXPECT_TRUE(browser.OnCreateWebViewCompleted == old.CreatedHandler());
    EXPECT_TRUE(browser.calls.empty());
  }
}

TEST_F(ServerTest, HooksTheControlAndPutsItsHandlersBack) {
  for (bool hadHandlers : {false, true}) {
    FakeEdgeBrowser b;
    Recorder old;
    if (hadHandlers) {
      b.OnWebResourceRequested = old.RequestHandler();
      b.OnCreateWebViewCompleted = old.CreatedHandler();
    }
    dir.Write("h.zip", ZipBuilder().Add("a", "b").Build());
    zip::TZipFile z;
    z.Open(U(dir.File("h.zip")), zip::zmRead);
    {
      server::TQuorvane s(&z, &b, u"*://BelMarrow/*");
      EXPECT_FALSE(s.CallOldEventHandlers());
      EXPECT_EQ(s.ZipFile(), &z);
      EXPECT_EQ(s.EdgeBrowser(), &b);
      EXPECT_TRUE(b.OnWebResourceRequested);
      EXPECT_FALSE(b.OnWebResourceRequested == old.RequestHandler());
      EXPECT_EQ(b.OnWebResourceRequested.Object(), &s);
      EXPECT_EQ(b.OnCreateWebViewCompleted.Object(), &s);
      b.OnCreateWebViewCompleted = TWebViewStatusEvent();  // somebody replaces it meanwhile
    }
    // What was there comes back, a handler or none; what replaced the server's is overwritten.
    EXPECT_TRUE(b.OnWebResourceRequested == (hadHandlers ? old.RequestHandler() : TWebResourceRequestedEvent()));
    EXPECT_TRUE(b.OnCreateWebViewCompleted == (hadHandlers ? old.CreatedHandler() : TWebViewStatusEvent()));
    // The lower-cased filter is added and removed with the very same text.
    EXPECT_EQ(b.calls, (std::vector<std::string>{"add *://belmarrow/* 0", "remove *://belmarrow/* 0"}));
    EXPECT_EQ(z.Mode(), zip::zmRead);  // the archive is left open
  }
}

TEST_F(ServerTest, RegistersItsFilterWhenTheWebViewComesAndAnswersTheFirstNavigation) {
  Serve(Site(), /*created=*/false);
  EXPECT_TRUE(browser.Filters().empty());  // no web view yet: the filter is not kept
  browser.Navigate(u"http://belmarrow/");
  EXPECT_TRUE(browser.creationStarted);
  browser.CompleteCreation();
  EXPECT_EQ(browser.Filters(), std::vector<String>{u"*://belmarrow/*"});
  ASSERT_EQ(browser.navigations.size(), 1u);
  EXPECT_TRUE(browser.navigations[0].answered);
  EXPECT_EQ(Body(browser.navigations[0].body.get()), "<h1>home</h1>");

  // A web view made anew has no filter until its creation event, when the server adds it again.
  browser.CompleteCreation();
  EXPECT_EQ(browser.Filters(), std::vector<String>{u"*://belmarrow/*"});
  EXPECT_TRUE(browser.Request(u"http://belmarrow/index.html").answered);
}

TEST_F(ServerTest, RegistersAtOnceWhenTheWebViewExists) {
  Serve(Site(), /*created=*/true, u"*://BELMARROW/*");
  EXPECT_EQ(browser.Filters(), std::vector<String>{u"*://belmarrow/*"});
  EXPECT_FALSE(browser.Request(u"http://elsewhere/index.html").delivered);  // other hosts never reach it
  server.reset();
  EXPECT_TRUE(browser.Filters().empty());
  EXPECT_FALSE(browser.Request(u"http://belmarrow/index.html").delivered);
}

TEST_F(ServerTest, FilterFailuresAreRecordedNotRaised) {
  browser.Navigate(u"about:blank");
  browser.CompleteCreation();
  browser.failFilterCalls = com::E_ACCESSDENIED;
  Serve(Site(), /*created=*/false);
  EXPECT_EQ(browser.LastErrorCode(), com::E_ACCESSDENIED);
  EXPECT_NO_THROW(server.reset());
}

TEST_F(ServerTest, AnswersWithTheEntrysExactBytesAndItsContentType) {
  Serve(Site());
  const Bytes big = TextLike(300000);
  struct Case { const char16_t* uri; std::string body; const char16_t* headers; } cases[] = {
      {u"http://belmarrow/", "<h1>home</h1>", u"Content-Type: text/html"},
      {u"http://belmarrow/big.js", std::string(big.begin(), big.end()), u"Content-Type: application/javascript"},
      {u"http://belmarrow/empty.css", "", u"Content-Type: text/css"},
      {u"http://belmarrow/blob.unknownext", "xyz", u"Content-Type: application/octet-stream"},
  };
  for (const auto& c : cases) {
    const auto r = browser.Request(c.uri);
    ASSERT_TRUE(r.answered) << rtl::StringToUtf8(c.uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, u"OK");
    EXPECT_EQ(r.headers, c.headers);
    com::STATSTG st;
    r.body->Stat(&st, com::STATFLAG_NONAME);
    EXPECT_EQ(st.cbSize, c.body.size());
    EXPECT_TRUE(Body(r.body.get()) == c.body) << rtl::StringToUtf8(c.uri);
    EXPECT_EQ(r.requestContent.get(), r.body.get());  // the request's content is the body stream itself
  }
}

namespace {

struct NotFoundCase {
  const char* what;
  std::function<void(ZipBuilder&)> archive;
  const char16_t* uri;
  int status;
  const char16_t* headers;
  std::vector<std::string> holds;   // parts of the body
  std::vector<std::string> lacks = {};
};

}  // namespace

TEST_F(ServerTest, APathThatNamesNoEntryIsNotFoundWithAPageThatSaysWhy) {
  const char16_t* ours = u"Content-Type: text/html; charset=utf-8";
  const NotFoundCase cases[] = {
      {"a missing file", [](ZipBuilder& z) { z.Add("index.html", "home"); }, u"http://belmarrow/css/missing.css?v=1", 404, ours,
       {"<title>Not Found</title>", "<code>/css/missing.css</code>", "charset=\"utf-8\""}},
      {"a path that looks like markup", [](ZipBuilder& z) { z.Add("index.html", "home"); },
       u"http://belmarrow/%3Cscript%3Ealert(1)%3C/script%3E%22&amp;'.html", 404, ours,
       {"/&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;amp;&#39;.html"}, {"<script>", "\"&amp;'"}},
      {"a folder without a default document", [](ZipBuilder& z) { z.Add("index.html", "home").Add("pics/a.png", "a"); },
       u"http://belmarrow/pics/", 404, ours, {"<code>/pics/</code>"}},
      {"a name in UTF-8", [](ZipBuilder& z) { z.Add("index.html", "home"); }, u"http://belmarrow/caf%C3%A9.html", 404, ours, {"/caf\xC3\xA9.html"}},
      {"the site's own page", [](ZipBuilder& z) { z.Add("index.html", "home").Add("404.html", "<p>lost?</p>", 8); },
       u"http://belmarrow/users/42", 404, u"Content-Type: text/html", {"<p>lost?</p>"}, {"Not Found"}},
      {"the site's own page for the top", [](ZipBuilder& z) { z.Add("404.html", "<p>lost?</p>"); }, u"http://belmarrow/", 404,
       u"Content-Type: text/html", {"<p>lost?</p>"}},
      {"the site's own page asked for", [](ZipBuilder& z) { z.Add("index.html", "home").Add("404.html", "<p>lost?</p>"); },
       u"http://belmarrow/404.html", 200, u"Content-Type: text/html", {"<p>lost?</p>"}},
      {"a 404.html below the top is no page of the site's", [](ZipBuilder& z) { z.Add("index.html", "home").Add("docs/404.html", "below"); },
       u"http://belmarrow/docs/missing", 404, ours, {"<code>/docs/missing</code>"}, {"below"}},
      // The top of a site zipped with its folder: what lies there, and how to zip it.
      {"a site in a folder", [](ZipBuilder& z) { z.Add("my-site/", "").Add("my-site/index.html", "home").Add("my-site/css/a.css", "a"); },
       u"http://belmarrow/", 404, ours,
       {"<title>No start page</title>", "<a href=\"/my-site/\"><code>my-site/</code></a>, a folder with a start page", "(here <code>my-site/</code>)",
        "<pre>cd my-site &amp;&amp; rm -f ../site.zip &amp;&amp; zip -r ../site.zip . &amp;&amp; cd ..</pre>"},
       {"more</li>"}},
      {"a folder with a space, stored by a DOS tool", [](ZipBuilder& z) { z.Add("My Site\\default.htm", "home"); }, u"http://belmarrow/?x", 404, ours,
       {"<code>My Site/</code></a>, a folder with a start page", "cd &#39;My Site&#39; &amp;&amp;"}},
      {"several things at the top", [](ZipBuilder& z) { z.Add("notes.txt", "n").Add("a/x.css", "x").Add("b/index.htm", "b").Add("a/y.css", "y"); },
       u"http://belmarrow/", 404, ours,
       {"<li><code>notes.txt</code></li>\n<li><code>a/</code>, a folder</li>\n<li><a href=\"/b/\"><code>b/</code></a>, a folder with a start page</li>",
        "cd b &amp;&amp;"}},
      {"two folders with a start page", [](ZipBuilder& z) { z.Add("en/index.html", "en").Add("de/index.html", "de"); }, u"http://belmarrow/", 404, ours,
       {"<code>en/</code></a>", "<code>de/</code></a>", "cd my-site &amp;&amp;"}, {"(here"}},
      {"many names at the top", [](ZipBuilder& z) { for (int i = 0; i < 25; ++i) z.Add("f" + std::to_string(i) + ".txt", "f"); }, u"http://belmarrow/", 404, ours,
       {"<code>f19.txt</code>", "<li>and 5 more</li>"}, {"f20.txt"}},
      {"an empty archive", [](ZipBuilder&) {}, u"https://belmarrow/", 404, ours, {"The archive is empty.", "no start page at its top"}},
      {"another page than the top", [](ZipBuilder& z) { z.Add("my-site/index.html", "home"); }, u"http://belmarrow/page.html", 404, ours,
       {"<title>Not Found</title>"}, {"my-site"}},
  };
  for (const auto& c : cases) {
    ZipBuilder z;
    c.archive(z);
    server.reset();
    zip.reset();
    Serve(z, /*created=*/!browser.HasWebView());
    const auto r = browser.Request(c.uri);
    ASSERT_TRUE(r.answered) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.reason, c.status == 404 ? u"Not Found" : u"OK") << c.what;
    EXPECT_EQ(r.headers, c.headers) << c.what;
    const std::string body = Body(r.body.get());
    for (const auto& part : c.holds) EXPECT_NE(body.find(part), std::string::npos) << c.what << ": " << part << " in\n" << body;
    for (const auto& part : c.lacks) EXPECT_EQ(body.find(part), std::string::npos) << c.what << ": " << part << " in\n" << body;
  }
}

// The zip command of the page for an archive without a start page writes the file that is shown,
// whatever its name beside the host's.
TEST_F(ServerTest, TheZipCommandForASiteInAFolderNamesTheArchivesOwnFile) {
  const Bytes archive = ZipBuilder().Add("my-site/index.html", "home").Build();
  struct Case {
    const char* what;
    std::string file;  // where the archive is opened from; "" for bytes in memory
    bool relative;     // opened by its name in the current directory, as the program opens it
    std::string named;  // how the command names it
  } cases[] = {
      {"the program's own name, from the current directory", "belmarrow.zip", true, "../belmarrow.zip"},
      {"another name, from the current directory", "shown.zip", true, "../shown.zip"},
      {"a name with a space and a quote", "Site's copy.zip", false, "../&#39;Site&#39;\\&#39;&#39;s copy.zip&#39;"},
      {"no file: the host's name", "", false, "../belmarrow.zip"},
  };
  const std::string before = std::filesystem::current_path().string();
  for (const auto& c : cases) {
    server.reset();
    zip = std::make_unique<zip::TZipFile>();
    if (c.file.empty()) {
      zip->Open(std::make_unique<zip::TMemorySource>(archive.data(), archive.size()));
    } else {
      dir.Write(c.file, archive);
      if (c.relative) std::filesystem::current_path(dir.Path());
      zip->Open(U(c.relative ? c.file : dir.File(c.file)), zip::zmRead);
      std::filesystem::current_path(before);
    }
    if (!browser.HasWebView()) {
      browser.Navigate(u"about:blank");
      browser.CompleteCreation();
    }
    server = std::make_unique<server::TQuorvane>(zip.get(), &browser, u"*://belmarrow/*");
    const std::string body = Body(browser.Request(u"http://belmarrow/").body.get());
    const std::string command = "<pre>cd my-site &amp;&amp; rm -f " + c.named + " &amp;&amp; zip -r " + c.named + " . &amp;&amp; cd ..</pre>";
    EXPECT_NE(body.find(command), std::string::npos) << c.what << ": " << command << " in\n" << body;
  }
}

TEST_F(ServerTest, TheDisplacedHandlerSeesAMissingPathFirstAndMayAnswerIt) {
  Recorder old;
  browser.OnWebResourceRequested = old.AnsweringHandler();
  Serve(Site());
  server->SetCallOldEventHandlers(true);
  // Unanswered when the handler runs; the 404 comes after it.
  const auto missing = browser.Request(u"http://belmarrow/missing.css");
  EXPECT_EQ(old.statusSeen, std::vector<int>{0});
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.requestContent);
  // Answered by the server, it sees the answer.
  browser.Request(u"http://belmarrow/index.html");
  EXPECT_EQ(old.statusSeen.back(), 200);
  // What it answers stands.
  old.answer = true;
  EXPECT_EQ(browser.Request(u"http://belmarrow/missing.css").status, 203);
  EXPECT_EQ(browser.Request(u"http://belmarrow/index.html").status, 203);
  // A request whose URI or whole self cannot be had stays unanswered.
  old.answer = false;
  browser.failGetUri = true;
  EXPECT_FALSE(browser.Request(u"http://belmarrow/missing.css").answered);
  browser.failGetUri = false;
  browser.failGetRequest = true;
  EXPECT_FALSE(browser.Request(u"http://belmarrow/missing.css").answered);
  browser.failGetRequest = false;
  // Not chained, the server alone answers.
  server->SetCallOldEventHandlers(false);
  old.statusSeen.clear();
  EXPECT_EQ(browser.Request(u"http://belmarrow/missing.css").status, 404);
  EXPECT_TRUE(old.statusSeen.empty());
  // Another host never reaches the server.
  EXPECT_FALSE(browser.Request(u"http://elsewhere/missing.css").delivered);
}

TEST_F(ServerTest, AFolderNamedWithoutItsSlashIsSentToItsAddressWithOne) {
  Serve(ZipBuilder()
            .Add("index.html", "home")
            .Add("docs/index.htm", "docs")
            .Add("a/b/default.htm", "deep")
            .Add("caf\xC3\xA9/index.html", "accent")
            .Add("both", "the file")
            .Add("both/index.html", "the folder")
            .Add("myindex.html", "not a default document")
            .Add("win\\index.html", "stored with a backslash"));
  struct Case { const char16_t* uri; int status; const char16_t* headers; } cases[] = {
      {u"http://belmarrow/docs", 301, u"Location: http://belmarrow/docs/"},
      {u"http://belmarrow/docs?x=1&y=%20#top", 301, u"Location: http://belmarrow/docs/?x=1&y=%20"},
      {u"http://belmarrow/docs#top", 301, u"Location: http://belmarrow/docs/"},
      {u"https://belmarrow/a/b", 301, u"Location: https://belmarrow/a/b/"},
      {u"http://belmarrow/caf%C3%A9", 301, u"Location: http://belmarrow/caf%C3%A9/"},
      {u"http://belmarrow/win", 301, u"Location: http://belmarrow/win/"},
      {u"http://belmarrow/docs/", 200, u"Content-Type: text/html"},
      {u"http://belmarrow/docs%2F", 200, u"Content-Type: text/html"},
      {u"http://belmarrow/docs/index.htm", 200, u"Content-Type: text/html"},
      {u"http://belmarrow/win/index.html", 200, u"Content-Type: text/html"},
      {u"http://belmarrow/index.html", 200, u"Content-Type: text/html"},
      {u"http://belmarrow/myindex.html", 200, u"Content-Type: text/html"},
      {u"http://belmarrow/both", 200, u"Content-Type: application/octet-stream"},  // the entry itself
      {u"http://belmarrow/", 200, u"Content-Type: text/html"},
      {u"http://belmarrow/Docs", 404, u"Content-Type: text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto r = browser.Request(c.uri);
    ASSERT_TRUE(r.answered) << rtl::StringToUtf8(c.uri);
    EXPECT_EQ(r.status, c.status) << rtl::StringToUtf8(c.uri);
    EXPECT_EQ(r.headers, c.headers) << rtl::StringToUtf8(c.uri);
    if (c.status == 301) {
      EXPECT_EQ(r.reason, u"Moved Permanently");
      EXPECT_FALSE(r.body) << rtl::StringToUtf8(c.uri);
    }
  }
}

TEST_F(ServerTest, BodiesAreIndependentAndOutliveTheServerAndTheArchive) {
  Serve(Site());
  const auto first = browser.Request(u"http://belmarrow/index.html");
  const auto second = browser.Request(u"http://belmarrow/index.html");
  ASSERT_NE(first.body.get(), second.body.get());
  EXPECT_EQ(Body(first.body.get()), "<h1>home</h1>");
  EXPECT_EQ(Body(second.body.get()), "<h1>home</h1>");  // reading one moved only that one

  const auto late = browser.Request(u"http://belmarrow/big.js");
  zip->Close();
  zip.reset();
  server.reset();
  const Bytes big = TextLike(300000);
  EXPECT_TRUE(Body(late.body.get()) == std::string(big.begin(), big.end()));
}

TEST_F(ServerTest, DisplacedHandlersRunOnlyWhenAskedAndInTheirOrder) {
  Recorder old;
  browser.OnWebResourceRequested = old.RequestHandler();
  browser.OnCreateWebViewCompleted = old.CreatedHandler();
  Serve(Site(), /*created=*/false);
  browser.Navigate(u"http://belmarrow/");
  browser.CompleteCreation();
  browser.Request(u"http://belmarrow/missing");
  EXPECT_TRUE(old.calls.empty());  // off after construction

  server->SetCallOldEventHandlers(true);
  browser.CompleteCreation();
  browser.Request(u"http://belmarrow/index.html");  // answered
  browser.Request(u"http://belmarrow/missing");     // unanswered
  browser.failGetUri = true;
  browser.Request(u"http://belmarrow/index.html");  // its URI cannot be had
  browser.failGetUri = false;
  browser.failGetRequest = true;
  const auto noRequest = browser.Request(u"http://belmarrow/index.html");
  browser.failGetRequest = false;
  EXPECT_FALSE(noRequest.answered);
  EXPECT_EQ(old.calls, (std::vector<std::string>{"created 0", "request", "request", "request", "request"}));
  EXPECT_EQ(old.contentSeen, (std::vector<std::string>{"stream", "none", "none", "none"}));

  // A failed creation raises its code and calls nothing else.
  old.calls.clear();
  browser.errors.clear();
  browser.CompleteCreation(com::E_ACCESSDENIED);
  EXPECT_TRUE(old.calls.empty());
  EXPECT_EQ(browser.errors, std::vector<String>{u"Access is denied"});
}

TEST_F(ServerTest, AFailedCreationRaisesItsCode) {
  Recorder old;
  browser.OnCreateWebViewCompleted = old.CreatedHandler();
  Serve(Site(), /*created=*/false);
  server->SetCallOldEventHandlers(true);
  browser.failCreationInNavigate = com::E_FAIL;
  try {
    browser.Navigate(u"http://belmarrow/");
    ADD_FAILURE() << "no error";
  } catch (const rtl::EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), com::E_FAIL);
    EXPECT_EQ(e.Message(), u"Unspecified error");
  }
  EXPECT_TRUE(old.calls.empty());
  EXPECT_TRUE(browser.Filters().empty());

  // Reported later, from the event loop, the same error reaches the control's error hook.
  browser.CompleteCreation(com::MakeHResult(0x80FF0001));
  EXPECT_EQ(browser.errors, std::vector<String>{u"OLE error 80FF0001"});
}

TEST_F(ServerTest, ADamagedEntryLeavesTheRequestUnansweredAndIsReportedOnce) {
  Recorder old;
  browser.OnWebResourceRequested = old.RequestHandler();
  ZipLayout lay;
  Bytes bytes = Site().Build(&lay);
  bytes[lay.localHeaders[0] + zip::format::local::kLength + 10] ^= 0x01;  // one bit of index.html's stored bytes
  path = dir.Write("damaged.zip", bytes);
  zip = std::make_unique<zip::TZipFile>();
  zip->Open(U(path), zip::zmRead);
  browser.Navigate(u"about:blank");
  browser.CompleteCreation();
  server = std::make_unique<server::TQuorvane>(zip.get(), &browser, u"*://belmarrow/*");
  server->SetCallOldEventHandlers(true);
  const auto r = browser.Request(u"http://belmarrow/");
  EXPECT_TRUE(r.delivered);
  EXPECT_FALSE(r.handlerReturned);
  EXPECT_FALSE(r.answered);
  EXPECT_TRUE(old.calls.empty());
  EXPECT_EQ(browser.errors, std::vector<String>{u"The zip entry \"index.html\" fails its CRC-32 check"});
  EXPECT_TRUE(browser.Request(u"http://belmarrow/tail.txt").answered);  // the rest goes on
  EXPECT_EQ(browser.errors.size(), 1u);
}

TEST_F(ServerTest, ServersStackedOnOneControlChainAndUnwindInReverse) {
  Recorder old;
  browser.OnWebResourceRequested = old.RequestHandler();
  Serve(ZipBuilder().Add("first.txt", "from the first", 0).Add("both.txt", "both, first", 0));
  dir.Write("second.zip", ZipBuilder().Add("second.txt", "from the second", 0).Add("both.txt", "both, second", 0).Build());
  zip::TZipFile secondZip;
  secondZip.Open(U(dir.File("second.zip")), zip::zmRead);
  auto second = std::make_unique<server::TQuorvane>(&secondZip, &browser, u"*://second/*");
  EXPECT_EQ(browser.OnWebResourceRequested.Object(), second.get());

  // Not chained, a request reaches the second server alone, which knows only its own archive.
  EXPECT_EQ(browser.Request(u"http://belmarrow/first.txt").status, 404);
  EXPECT_EQ(Body(browser.Request(u"http://second/second.txt").body.get()), "from the second");

  // Chained, the first runs after the second: what only it holds is answered, and where both
  // answer, the last answer set is the one that stands.
  second->SetCallOldEventHandlers(true);
  EXPECT_EQ(Body(browser.Request(u"http://belmarrow/first.txt").body.get()), "from the first");
  EXPECT_EQ(Body(browser.Request(u"http://second/both.txt").body.get()), "both, first");
  EXPECT_TRUE(old.calls.empty());  // the first does not chain on
  server->SetCallOldEventHandlers(true);
  browser.Request(u"http://belmarrow/missing");
  EXPECT_EQ(old.calls, std::vector<std::string>{"request"});

  second.reset();
  EXPECT_EQ(browser.OnWebResourceRequested.Object(), server.get());
  EXPECT_EQ(browser.Filters(), std::vector<String>{u"*://belmarrow/*"});
  server.reset();
  EXPECT_TRUE(browser.OnWebResourceRequested == old.RequestHandler());
}

TEST_F(ServerTest, ServesNonAsciiNamesFromTheirPercentEncodedUtf8) {
  // Names as a DOS tool (code page 437), a Unix tool without the UTF-8 flag and a flagged
  // writer store them all come out of the same percent-encoded UTF-8 in the URI; so do names
  // that are not their stored bytes (a Unicode path field, a flagged name that is not UTF-8,
  // a DOS name with a backslash).
  Serve(ZipBuilder()
            .Add({.name = "\x81" "ber.html", .data = ToBytes("dos"), .method = 0, .madeBy = 0x0014})
            .Add({.name = "caf\xC3\xA9.css", .data = ToBytes("unix"), .method = 8})
            .Add({.name = "\xE6\x97\xA5/\xE7\xB4\xA2.txt", .data = ToBytes("flagged"), .method = 0, .flags = 0x0800})
            .Add({.name = "old.txt", .data = ToBytes("unicode path"), .method = 0, .madeBy = 0x0014,
                  .extra = UnicodePathExtra("old.txt", "n\xC3\xA9w.txt")})
            .Add({.name = "bad\xFF.txt", .data = ToBytes("replaced"), .method = 0, .flags = 0x0800})
            .Add({.name = "d\x81r\\page.txt", .data = ToBytes("dos folder"), .method = 0, .madeBy = 0x0014}));
  struct Case { const char16_t* uri; const char* body; const char16_t* headers; } cases[] = {
      {u"http://belmarrow/%C3%BCber.html", "dos", u"Content-Type: text/html"},
      {u"http://belmarrow/caf%C3%A9.css", "unix", u"Content-Type: text/css"},
      {u"http://belmarrow/%E6%97%A5/%E7%B4%A2.txt", "flagged", u"Content-Type: text/plain"},
      {u"http://belmarrow/n%C3%A9w.txt", "unicode path", u"Content-Type: text/plain"},
      {u"http://belmarrow/bad%EF%BF%BD.txt", "replaced", u"Content-Type: text/plain"},
      {u"http://belmarrow/d%C3%BCr/page.txt", "dos folder", u"Content-Type: text/plain"},
  };
  for (const auto& c : cases) {
    const auto r = browser.Request(c.uri);
    ASSERT_TRUE(r.answered) << rtl::StringToUtf8(c.uri);
    EXPECT_EQ(Body(r.body.get()), c.body);
    EXPECT_EQ(r.headers, c.headers);
  }
}

namespace {

struct LargeEntry {
  const char* name;
  std::uint16_t method;
  const char16_t* uri;
};
constexpr LargeEntry kLargeEntries[] = {{"video.mp4", 0, u"http://belmarrow/video.mp4"}, {"manual.txt", 8, u"http://belmarrow/manual.txt"}};

// Large enough that the body reads the entry as it is read.
Bytes LargeContent(std::uint16_t method) { return method == 0 ? PseudoRandom(3 << 20, 7) : TextLike(3 << 20, 7); }

ZipBuilder LargeSite(std::optional<std::uint32_t> crc = {}) {
  ZipBuilder b;
  b.Add("index.html", "<video src=video.mp4>", 0);
  for (const auto& e : kLargeEntries) b.Add({.name = e.name, .data = LargeContent(e.method), .method = e.method, .crc = crc});
  return b;
}

std::string Str(const Bytes& b, std::uint64_t at = 0, std::size_t n = std::string::npos) {
  return std::string(b.begin(), b.end()).substr(static_cast<std::size_t>(at), n);
}

// Seeks to at and reads up to n bytes, as the engine answers a range.
std::string ReadRange(com::IStream* s, std::uint64_t at, std::size_t n, com::HRESULT* result = nullptr) {
  std::string out(n, '\0');
  com::ULONG got = 0;
  EXPECT_EQ(s->Seek(static_cast<std::int64_t>(at), com::STREAM_SEEK_SET, nullptr), com::S_OK);
  const com::HRESULT hr = s->Read(out.data(), static_cast<com::ULONG>(n), &got);
  if (result) *result = hr;
  out.resize(got);
  return out;
}

// Reads from the start in pieces until the end or a failure; gives the failure, S_OK at the end.
com::HRESULT ReadInPieces(com::IStream* s, std::uint64_t& total) {
  total = 0;
  std::string piece(256 * 1024, '\0');
  for (;;) {
    com::ULONG got = 0;
    const com::HRESULT hr = s->Read(piece.data(), static_cast<com::ULONG>(piece.size()), &got);
    total += got;
    if (com::FAILED(hr)) return hr;
    if (got == 0) return com::S_OK;
  }
}

}  // namespace

TEST_F(ServerTest, ALargeEntrysBodyReadsTheEntryAsFarAsAsked) {
  Serve(LargeSite());
  for (const auto& e : kLargeEntries) {
    const Bytes data = LargeContent(e.method);
    const auto first = browser.Request(e.uri), second = browser.Request(e.uri);
    ASSERT_TRUE(first.answered && second.answered) << e.name;
    EXPECT_EQ(com::Supports<com::IContiguousStream>(first.body.get()), nullptr) << e.name << ": not held in memory";
    com::STATSTG st;
    ASSERT_EQ(first.body->Stat(&st, com::STATFLAG_NONAME), com::S_OK);
    EXPECT_EQ(st.cbSize, data.size()) << e.name;

    // Two bodies of one entry read in turn: each keeps its own position.
    EXPECT_EQ(ReadRange(first.body.get(), 2000000, 65536), Str(data, 2000000, 65536)) << e.name;
    EXPECT_EQ(ReadRange(second.body.get(), 10, 100), Str(data, 10, 100)) << e.name;
    std::string next(1000, '\0');
    com::ULONG got = 0;
    EXPECT_EQ(first.body->Read(next.data(), 1000, &got), com::S_OK);
    EXPECT_EQ(next, Str(data, 2065536, 1000)) << e.name << ": the first read on where it stopped";
    EXPECT_EQ(ReadRange(first.body.get(), 100, 50), Str(data, 100, 50)) << e.name << ": back to the start";
    com::HRESULT hr = com::S_OK;
    EXPECT_EQ(ReadRange(first.body.get(), data.size() - 10, 100, &hr), Str(data, data.size() - 10)) << e.name;
    EXPECT_EQ(hr, com::S_FALSE) << e.name << ": fewer than asked at the end";
    EXPECT_EQ(ReadRange(first.body.get(), data.size() + 5, 10, &hr), "") << e.name << ": past the end";
    std::uint64_t pos = 0;
    EXPECT_EQ(first.body->Seek(-10, com::STREAM_SEEK_END, &pos), com::S_OK);
    EXPECT_EQ(pos, data.size() - 10);
    EXPECT_EQ(first.body->Seek(-1, com::STREAM_SEEK_SET, &pos), com::STG_E_INVALIDFUNCTION) << e.name << ": before the start";
    EXPECT_EQ(pos, data.size() - 10) << e.name << ": a refused seek leaves the position";
    EXPECT_TRUE(Body(second.body.get()) == Str(data, 110)) << e.name << ": the rest of the second";
  }

  // Bodies read after the server and the archive are gone.
  std::vector<com::ComPtr<com::IStream>> late;
  for (const auto& e : kLargeEntries) late.push_back(browser.Request(e.uri).body);
  server.reset();
  zip->Close();
  zip.reset();
  for (std::size_t i = 0; i < late.size(); ++i) {
    const Bytes data = LargeContent(kLargeEntries[i].method);
    EXPECT_EQ(ReadRange(late[i].get(), 1234567, 4000), Str(data, 1234567, 4000)) << kLargeEntries[i].name;
    ASSERT_EQ(late[i]->Seek(0, com::STREAM_SEEK_SET, nullptr), com::S_OK);
    EXPECT_TRUE(Body(late[i].get()) == Str(data)) << kLargeEntries[i].name;
  }
}

TEST_F(ServerTest, ADamagedLargeEntryFailsItsReadsAndIsRefusedOnceFound) {
  for (const auto& e : kLargeEntries) {
    Serve(LargeSite(0x12345678));
    const int index = Index(U(e.name));
    const std::uint64_t size = LargeContent(e.method).size();

    // Read whole: the read that would complete the body fails, and its bytes are not given.
    const auto whole = browser.Request(e.uri);
    ASSERT_TRUE(whole.answered) << e.name;
    std::uint64_t total = 0;
    EXPECT_EQ(ReadInPieces(whole.body.get(), total), com::STG_E_READFAULT) << e.name;
    EXPECT_LT(total, size) << e.name;
    // The stream tells why, in the archive's words, for the error box: its own check at the end,
    // or the archive's check of the whole entry when that came first.
    auto* failure = com::Supports<com::IReadFailure>(whole.body.get());
    ASSERT_NE(failure, nullptr) << e.name;
    const String why = failure->WhyReadFailed();
    EXPECT_TRUE(why == u"The zip entry \"" + U(e.name) + u"\" fails its CRC-32 check" ||
                why == u"The zip entry \"" + U(e.name) + u"\" is damaged: it failed its check")
        << e.name << ": " << rtl::StringToUtf8(why);
    EXPECT_EQ(zip->EntryVerdict(index), zip::evDamaged) << e.name;
    // From then on the entry is refused at once: no answer, and the error is reported.
    browser.errors.clear();
    EXPECT_FALSE(browser.Request(e.uri).answered) << e.name;
    EXPECT_EQ(browser.errors, std::vector<String>{u"The zip entry \"" + U(e.name) + u"\" is damaged: it failed its check"});

    // Read only in ranges: the archive's own check of the whole entry finds the damage, and
    // the ranges fail from then on.
    server.reset();
    zip.reset();
    Serve(LargeSite(0x12345678));
    const auto ranged = browser.Request(e.uri);
    ASSERT_TRUE(ranged.answered) << e.name;
    ReadRange(ranged.body.get(), size / 2, 65536);  // before the verdict: not known yet
    ASSERT_EQ(AwaitVerdict(*zip, index), zip::evDamaged) << e.name;
    com::HRESULT hr = com::S_OK;
    EXPECT_EQ(ReadRange(ranged.body.get(), size / 2, 65536, &hr), "") << e.name;
    EXPECT_EQ(hr, com::STG_E_READFAULT) << e.name;
    server.reset();
    zip.reset();
  }
}

// An archive whose file is written while it is shown: from then on every request of it, small
// or large, whole or as a body already handed out, is refused in one message, which says what
// happened and what to do.
TEST_F(ServerTest, AnArchiveWrittenWhileShownIsRefusedInOneMessage) {
  Serve(LargeSite());
  const auto before = browser.Request(kLargeEntries[0].uri);
  ASSERT_TRUE(before.answered);
  ASSERT_TRUE(browser.Request(u"http://belmarrow/index.html").answered);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 100), 1);  // in place: the file keeps its size
    ::close(fd);
  }
  const String message = u"The archive \"" + U(path) +
                         u"\" was changed while it was shown; close the program and start it again to show the new one";
  browser.errors.clear();
  for (const auto& e : kLargeEntries) EXPECT_FALSE(browser.Request(e.uri).answered) << e.name;
  EXPECT_FALSE(browser.Request(u"http://belmarrow/index.html").answered);
  EXPECT_EQ(browser.errors, std::vector<String>(std::size(kLargeEntries) + 1, message));
  com::HRESULT hr = com::S_OK;
  EXPECT_EQ(ReadRange(before.body.get(), 1000, 100, &hr), "") << "a body handed out before";
  EXPECT_EQ(hr, com::STG_E_READFAULT);
  auto* failure = com::Supports<com::IReadFailure>(before.body.get());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->WhyReadFailed(), message);
}
