// The page's DevTools session, the browser-wide interception beside it and the pipe client under
// them, over a pipe pair with Chromium's side scripted: attaching, filters acknowledged before the
// start page is asked for, paused requests answered, handlers that spin an event loop, destroy
// everything or see the pipe go, and commands that get no reply.
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "platform/cdp/DevToolsClient.h"
#include "platform/cdp/Interception.h"
#include "platform/cdp/PageSession.h"
#include "platform/rtl/Exceptions.h"
#include "tests/cdp/ScriptedChromium.h"
#include "tests/support/Wait.h"

using namespace cdp;
using cdptest::Command;
using cdptest::ScriptedChromium;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

// A session attached to the scripted page, and the interception beside it, as a run holds them.
struct Attached {
  ScriptedChromium chromium;
  DevToolsClient* client;
  PageSession* session;
  Interception* interception;
  std::vector<QString> errors;
  int closed = 0;
  // The control's handler for paused requests.
  Interception::RequestHandler onRequest;
  Attached() {
    client = new DevToolsClient(chromium.ClientReadFd(), chromium.ClientWriteFd());
    chromium.HandOver();
    interception = new Interception(client);
    session = new PageSession(client);
    interception->SetRequestHandler([this](PausedRequest& request) {
      if (onRequest) onRequest(request);
    });
    QObject::connect(interception, &Interception::ErrorReported, [this](const QString& m) { errors.push_back(m); });
    QObject::connect(client, &DevToolsClient::Closed, [this] { ++closed; });
    session->Start();
    EXPECT_TRUE(WaitUntil([&] { return session->IsAttached(); }));
  }
  ~Attached() {
    delete session;
    delete interception;
    delete client;
  }
  // The start page once every filter sent is acknowledged, as the control asks for it.
  void NavigateAfterFilters(const rtl::String& uri) {
    interception->AfterFilters([this, uri] { session->Navigate(uri); });
  }
  // Chromium pauses a request for url.
  void Pause(const std::string& id, const std::string& url, cdp::Map headers = {}) {
    chromium.Event("Fetch.requestPaused", {{"requestId", id}, {"request", cdp::Map{{"url", url}, {"method", "GET"}, {"headers", std::move(headers)}}}});
  }
  // How the commands that answer paused requests went, as "method id".
  std::vector<std::string> Answers() const {
    std::vector<std::string> out;
    for (const Command& c : chromium.received)
      if (c.method.rfind("Fetch.", 0) == 0 && c.method != "Fetch.enable" && c.method != "Fetch.disable") out.push_back(c.method + " " + c.params.StringOr("requestId"));
    return out;
  }
};

cdp::Answer Page(const std::string& body) {
  return {200, "OK", {{"Content-Type", "text/html"}}, Binary(std::make_shared<const rtl::TBytes>(body.begin(), body.end()))};
}

}  // namespace

TEST(PageSession, AttachesToThePageAndAsksForTheStartPageOnlyOnceTheFiltersAreAcknowledged) {
  Attached a;
  EXPECT_EQ(a.session->TargetId(), "T1");  // the page, not the browser target before it
  const Command* attach = a.chromium.Last("Target.attachToTarget");
  ASSERT_NE(attach, nullptr);
  EXPECT_EQ(attach->params.StringOr("targetId"), "T1");

  std::vector<std::int64_t> held;
  a.chromium.onCommand = [&](const Command& c) {
    if (c.method == "Fetch.enable") held.push_back(c.id);
    else a.chromium.AnswerAsChromium(c);
  };
  a.interception->SetFilters({u"*://belmarrow/*", u"http://a?b/*"});
  a.interception->SetFilters({u"*://belmarrow/*"});
  a.NavigateAfterFilters(u"http://belmarrow/");
  ASSERT_TRUE(WaitUntil([&] { return held.size() == 2; }));
  RunFor(std::chrono::milliseconds(50));  // no navigation may follow while both are unacknowledged
  EXPECT_EQ(a.chromium.Last("Page.navigate"), nullptr);
  a.chromium.Reply(held[0]);
  RunFor(std::chrono::milliseconds(50));  // nor while one is
  EXPECT_EQ(a.chromium.Last("Page.navigate"), nullptr) << "one filter command is still unacknowledged";
  a.chromium.Reply(held[1]);
  ASSERT_TRUE(WaitUntil([&] { return a.chromium.Last("Page.navigate") != nullptr; }));
  const Command* nav = a.chromium.Last("Page.navigate");
  EXPECT_EQ(nav->params.StringOr("url"), "http://belmarrow/");
  EXPECT_EQ(nav->sessionId, "S1");
  const Command* first = nullptr;
  for (const Command& c : a.chromium.received)
    if (c.method == "Fetch.enable" && !first) first = &c;
  EXPECT_EQ(first->sessionId, "") << "the interception is the browser's, not the page's";
  const cdp::Array* patterns = first->params.Get("patterns")->AsArray();
  ASSERT_EQ(patterns->size(), 2u);
  EXPECT_EQ((*patterns)[1].StringOr("urlPattern"), "http://a\\?b/*");
}

TEST(PageSession, AFailedAttachAndARefusedFilterAreReported) {
  ScriptedChromium chromium;
  chromium.onCommand = [&](const Command& c) {
    if (c.method == "Target.attachToTarget") chromium.ReplyError(c.id, "No target with given id found");
    else chromium.AnswerAsChromium(c);
  };
  DevToolsClient client(chromium.ClientReadFd(), chromium.ClientWriteFd());
  chromium.HandOver();
  PageSession session(&client, {});
  QString why;
  QObject::connect(&session, &PageSession::AttachFailed, [&](const QString& w) { why = w; });
  session.Start();
  ASSERT_TRUE(WaitUntil([&] { return !why.isEmpty(); }));
  EXPECT_EQ(why, "attach: No target with given id found");
  EXPECT_FALSE(session.IsAttached());

  // A page that was attached to, whose filters Chromium refuses.
  Attached a;
  int refused = 0;
  QObject::connect(a.interception, &Interception::FiltersRefused, [&] { ++refused; });
  a.chromium.onCommand = [&](const Command& c) {
    if (c.method == "Fetch.enable") a.chromium.ReplyError(c.id, "Invalid pattern");
    else a.chromium.AnswerAsChromium(c);
  };
  a.interception->SetFilters({u"*"});
  a.NavigateAfterFilters(u"http://belmarrow/");
  ASSERT_TRUE(WaitUntil([&] { return refused == 1; }));
  // Refused or not, the filters are settled: the navigation goes.
  ASSERT_TRUE(WaitUntil([&] { return a.chromium.Last("Page.navigate") != nullptr; }));
}

TEST(PageSession, EachPausedRequestIsAnsweredOnceAsItsHandlerLeftIt) {
  struct Case {
    const char* what;
    Interception::RequestHandler handler;
    std::string answer;
    bool reported;  // a failure for the user
  } cases[] = {
      {"fulfilled", [](PausedRequest& r) { r.Fulfil(Page("<p>hi</p>")); }, "Fetch.fulfillRequest", false},
      {"left unanswered", [](PausedRequest&) {}, "Fetch.continueRequest", false},
      {"failed", [](PausedRequest& r) { r.Fail(); }, "Fetch.failRequest", false},
      {"answered twice", [](PausedRequest& r) { r.Continue(); r.Fail(); }, "Fetch.continueRequest", false},
      {"the handler raised", [](PausedRequest&) { throw rtl::Exception(u"broken"); }, "Fetch.failRequest", true},
      {"fulfilled, then raised", [](PausedRequest& r) { r.Fulfil(Page("<p>hi</p>")); throw rtl::Exception(u"broken"); }, "Fetch.fulfillRequest", true},
  };
  for (const auto& c : cases) {
    Attached a;
    std::vector<std::string> seen;
    a.onRequest = [&](PausedRequest& r) {
      const std::string* range = r.Get().Header("range");
      seen.push_back(r.Get().method + " " + r.Get().url + " " + (range ? *range : "-"));
      c.handler(r);
    };
    a.Pause("R1", "http://belmarrow/index.html", {{"Accept", "*/*"}, {"Range", "bytes=2-"}});
    ASSERT_TRUE(WaitUntil([&] { return !a.Answers().empty(); })) << c.what;
    RunFor(std::chrono::milliseconds(30));  // no second dispatch or answer may follow
    EXPECT_EQ(seen, std::vector<std::string>{"GET http://belmarrow/index.html bytes=2-"}) << c.what;
    EXPECT_EQ(a.Answers(), std::vector<std::string>{c.answer + " R1"}) << c.what;
    EXPECT_EQ(a.errors.size(), c.reported ? 1u : 0u) << c.what;
    if (c.answer == "Fetch.fulfillRequest") {
      const Command* f = a.chromium.Last(c.answer);
      EXPECT_EQ(ToJson(f->params), "{\"requestId\":\"R1\",\"responseCode\":200,\"responseHeaders\":[{\"name\":\"Content-Type\",\"value\":\"text/html\"}],"
                                   "\"body\":\"<9 bytes>\",\"responsePhrase\":\"OK\"}") << c.what;
      EXPECT_EQ(f->params.Get("body")->AsBinary()->View(), "<p>hi</p>");
    }
  }
}

TEST(PageSession, AHandlerThatSpinsAnEventLoopSeesEveryLaterRequestOnceAndInOrder) {
  Attached a;
  a.chromium.onCommand = {};  // no replies in between the pieces of a message
  std::vector<std::string> started;
  a.onRequest = [&](PausedRequest& r) {
    const std::string url = r.Get().url;
    started.push_back(url);
    if (url.ends_with("/1")) {
      // As a modal box would: more requests arrive, in pieces, while this one is handled.
      a.Pause("R2", "http://belmarrow/2");
      const std::string third = ScriptedChromium::Encode({{"method", "Fetch.requestPaused"},
                                                          {"params", cdp::Map{{"requestId", "R3"}, {"request", cdp::Map{{"url", "http://belmarrow/3"}}}}}});
      a.chromium.Write(third.substr(0, 5));
      QEventLoop loop;
      QTimer::singleShot(30, [&] { a.chromium.Write(third.substr(5)); });
      QTimer::singleShot(120, &loop, &QEventLoop::quit);
      loop.exec();
      r.Fail();
    }
  };
  a.Pause("R1", "http://belmarrow/1");
  a.Pause("R4", "http://belmarrow/4");
  ASSERT_TRUE(WaitUntil([&] { return a.Answers().size() == 4; })) << testing::PrintToString(started) << testing::PrintToString(a.Answers());
  RunFor(std::chrono::milliseconds(50));  // no request may be dispatched or answered again
  EXPECT_EQ(started, (std::vector<std::string>{"http://belmarrow/1", "http://belmarrow/4", "http://belmarrow/2", "http://belmarrow/3"}));
  // Each answered once; the first as soon as its handler returned.
  std::vector<std::string> answers = a.Answers();
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"Fetch.continueRequest R2", "Fetch.continueRequest R3", "Fetch.continueRequest R4", "Fetch.failRequest R1"}));
}

TEST(PageSession, AHandlerThatDestroysEverythingEndsTheDispatchThere) {
  auto a = std::make_unique<Attached>();
  int calls = 0;
  a->onRequest = [&](PausedRequest&) {
    ++calls;
    // As the control's destructor does: the interception and the session, then the process with
    // its pipe client.
    delete std::exchange(a->interception, nullptr);
    delete std::exchange(a->session, nullptr);
    delete std::exchange(a->client, nullptr);
  };
  a->Pause("R1", "http://belmarrow/1");
  a->Pause("R2", "http://belmarrow/2");
  ASSERT_TRUE(WaitUntil([&] { return calls > 0; }));
  RunFor(std::chrono::milliseconds(50));  // the second request may not reach a destroyed session
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(a->Answers().empty());
  a.reset();
}

TEST(DevToolsClient, APipeThatClosesWhileAHandlerWaitsEndsTheDispatchOnce) {
  Attached a;
  std::vector<std::string> started;
  a.onRequest = [&](PausedRequest&) {
    started.push_back("request");
    if (started.size() > 1) return;
    a.Pause("R2", "http://belmarrow/2");
    a.chromium.Close();
    QEventLoop loop;
    QTimer::singleShot(80, &loop, &QEventLoop::quit);
    loop.exec();
  };
  a.Pause("R1", "http://belmarrow/1");
  ASSERT_TRUE(WaitUntil([&] { return a.closed > 0; }));
  RunFor(std::chrono::milliseconds(100));  // no second close, and nothing dispatched twice
  EXPECT_EQ(started.size(), 2u);  // what came before the end is still dispatched, once
  EXPECT_EQ(a.closed, 1);
  EXPECT_FALSE(a.client->IsOpen());
  EXPECT_FALSE(a.client->Send("Page.navigate", {}));
}

TEST(DevToolsClient, RepliesGoToTheirCommandsAndNotToAContextThatIsGone) {
  ScriptedChromium chromium;
  std::vector<std::int64_t> ids;
  chromium.onCommand = [&](const Command& c) { ids.push_back(c.id); };
  DevToolsClient client(chromium.ClientReadFd(), chromium.ClientWriteFd());
  chromium.HandOver();
  std::vector<std::string> replies;
  auto context = std::make_unique<QObject>();
  client.Send("A", {}, {}, nullptr, [&](const Value* r, const std::string& e) { replies.push_back("A " + (r ? r->StringOr("x") : "-") + " " + e); });
  client.Send("B", {}, {}, context.get(), [&](const Value*, const std::string&) { replies.push_back("B"); });
  client.Send("C", {}, "S9", nullptr, [&](const Value* r, const std::string& e) { replies.push_back("C " + (r ? "result" : std::string("-")) + " " + e); });
  ASSERT_TRUE(WaitUntil([&] { return ids.size() == 3; }));
  EXPECT_EQ(chromium.received[2].sessionId, "S9");
  context.reset();
  chromium.ReplyError(ids[2], "failed");
  chromium.Reply(ids[1]);
  chromium.Reply(ids[0], {{"x", "one"}});
  chromium.Reply(ids[0], {{"x", "again"}});  // an id answered twice is answered once
  ASSERT_TRUE(WaitUntil([&] { return replies.size() == 2; }));
  RunFor(std::chrono::milliseconds(30));  // the id answered twice may not be answered again
  EXPECT_EQ(replies, (std::vector<std::string>{"C - failed", "A one "}));
}

TEST(DevToolsClient, RoutesEachEventToWhoAskedForItInItsSessionAndParsesTargetEventsOnce) {
  ScriptedChromium chromium;
  DevToolsClient client(chromium.ClientReadFd(), chromium.ClientWriteFd());
  chromium.HandOver();
  std::vector<std::string> seen;
  QObject listener;
  auto attachedTo = [&](const std::string& session, const std::string& target, bool waiting) {
    chromium.Event("Target.attachedToTarget", {{"sessionId", session}, {"targetInfo", Map{{"targetId", target}, {"type", "page"}}}, {"waitingForDebugger", waiting}});
  };
  QObject::connect(&client, &DevToolsClient::Attached, [&](Session* s, bool waiting) {
    seen.push_back("attached " + s->Id() + " " + s->Target().targetId + (waiting ? " held" : ""));
    // Each listener asks for the methods it handles, in the session it wants them from.
    s->On("Page.frameNavigated", &listener, [&seen, id = s->Id()](const Value&) { seen.push_back(id + " Page.frameNavigated"); });
    if (s->Id() == "S2") s->On("Page.loadEventFired", &listener, [&seen](const Value&) { seen.push_back("S2 Page.loadEventFired"); });
    QObject::connect(s, &Session::Detached, [&seen, id = s->Id()] { seen.push_back("detached " + id); });
  });
  client.On("Fetch.requestPaused", &listener, [&](const Value& p) { seen.push_back("browser Fetch.requestPaused " + p.StringOr("requestId")); });
  QObject::connect(&client, &DevToolsClient::TargetCreated, [&](const TargetInfo& t) {
    seen.push_back("created " + t.targetId + " " + t.type + (t.IsPage() ? " page" : "") + " " + t.url);
  });
  QObject::connect(&client, &DevToolsClient::TargetInfoChanged, [&](const TargetInfo& t) { seen.push_back("changed " + t.targetId + " " + t.title); });
  QObject::connect(&client, &DevToolsClient::TargetDestroyed, [&](const std::string& id) { seen.push_back("destroyed " + id); });
  attachedTo("S1", "T1", false);
  attachedTo("S2", "T2", true);
  chromium.Event("Page.loadEventFired", {}, "S2");
  chromium.Event("Page.loadEventFired", {}, "S1");  // nobody asked for it there
  chromium.Event("Page.frameNavigated", {}, "S9");  // no such session
  chromium.Event("Target.targetCreated", {{"targetInfo", Map{{"targetId", "T2"}, {"type", "page"}, {"url", "about:blank"}}}});
  chromium.Event("Target.targetCreated", {{"targetInfo", Map{{"targetId", "T3"}, {"type", "page"}, {"subtype", "prerender"}}}});
  chromium.Event("Target.targetInfoChanged", {{"targetInfo", Map{{"targetId", "T2"}, {"type", "page"}, {"title", "docs"}}}});
  chromium.Event("Target.targetCreated", {});  // no target: nothing to tell
  chromium.Event("Fetch.requestPaused", {{"requestId", "R1"}});
  chromium.Event("Fetch.authRequired", {{"requestId", "R1"}});  // nobody asked for it
  chromium.Event("Page.frameNavigated", {}, "S1");
  chromium.Event("Target.targetDestroyed", {{"targetId", "T2"}});
  ASSERT_TRUE(WaitUntil([&] { return seen.size() == 9; })) << testing::PrintToString(seen);
  EXPECT_NE(client.SessionFor("S1"), nullptr);
  // A detached session hears nothing more and takes nothing from the others; a route whose
  // context is gone is not called.
  chromium.Event("Target.detachedFromTarget", {{"sessionId", "S1"}});
  chromium.Event("Page.frameNavigated", {}, "S1");
  chromium.Event("Page.frameNavigated", {}, "S2");
  ASSERT_TRUE(WaitUntil([&] { return seen.size() == 11; })) << testing::PrintToString(seen);
  EXPECT_EQ(client.SessionFor("S1"), nullptr);
  {
    QObject gone;
    client.On("Fetch.requestPaused", &gone, [&](const Value&) { seen.push_back("a route that is gone"); });
  }
  chromium.Event("Fetch.requestPaused", {{"requestId", "R2"}});
  ASSERT_TRUE(WaitUntil([&] { return seen.size() == 12; })) << testing::PrintToString(seen);
  RunFor(std::chrono::milliseconds(30));
  EXPECT_EQ(seen, (std::vector<std::string>{"attached S1 T1", "attached S2 T2 held", "S2 Page.loadEventFired", "created T2 page page about:blank", "created T3 page ",
                                            "changed T2 docs", "browser Fetch.requestPaused R1", "S1 Page.frameNavigated", "destroyed T2", "detached S1",
                                            "S2 Page.frameNavigated", "browser Fetch.requestPaused R2"}));
}

TEST(DevToolsClient, AStreamThatIsNotAnEnvelopeBreaksThePipe) {
  ScriptedChromium chromium;
  DevToolsClient client(chromium.ClientReadFd(), chromium.ClientWriteFd());
  chromium.HandOver();
  int closed = 0, events = 0;
  QObject::connect(&client, &DevToolsClient::Closed, [&] { ++closed; });
  client.On("Browser.downloadWillBegin", &client, [&](const Value&) { ++events; });
  chromium.Event("Browser.downloadWillBegin", {});
  chromium.Write("not cbor at all");
  ASSERT_TRUE(WaitUntil([&] { return closed == 1; }));
  EXPECT_EQ(events, 1);
  EXPECT_FALSE(client.IsOpen());
}

// A body larger than the pipe holds goes in pieces, each write taking what the pipe has room for: every message
// arrives whole, byte for byte and in order, however the writes were cut, and an empty body or
// an empty piece of text between two bodies changes nothing.
TEST(DevToolsClient, MessagesLargerThanThePipeArriveWholeAndInOrder) {
  int toClient[2], fromClient[2];
  ASSERT_EQ(::pipe(toClient), 0);
  ASSERT_EQ(::pipe(fromClient), 0);
  // Our end takes only what there is room for, as a pipe does for a writer that must not block.
  ::fcntl(fromClient[1], F_SETFL, ::fcntl(fromClient[1], F_GETFL) | O_NONBLOCK);
  std::string arrived;
  std::thread reader([&] {
    char buf[4096];  // less than a page at a time: the writer waits for room again and again
    for (ssize_t n; (n = ::read(fromClient[0], buf, sizeof buf)) > 0;) arrived.append(buf, static_cast<std::size_t>(n));
  });
  auto bytes = [](std::size_t n, char seed) {
    auto b = std::make_shared<rtl::TBytes>(n);
    for (std::size_t i = 0; i < n; ++i) (*b)[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4099);
    return b;
  };
  const std::vector<Map> sent = {
      {{"requestId", "a"}, {"body", Binary(bytes(3u << 20, 1))}},
      {{"requestId", "b"}, {"body", Binary(bytes(0, 0))}},
      {{"requestId", "c"}, {"body", Binary(bytes(70000, 3))}, {"more", Binary(bytes(1u << 20, 4))}},
      {{"requestId", std::string(100000, 'd')}},
  };
  {
    DevToolsClient client(toClient[0], fromClient[1]);
    for (const auto& params : sent) ASSERT_TRUE(client.Send("Fetch.fulfillRequest", params));
    EXPECT_TRUE(client.Drain(20000));  // as at a shutdown, outside the event loop
  }  // closes its ends: the reader sees the end
  ::close(toClient[1]);
  reader.join();
  ::close(fromClient[0]);
  std::string_view rest = arrived;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::int64_t len = MessageLength(rest);
    ASSERT_GT(len, 0) << "message " << i;
    ASSERT_LE(static_cast<std::size_t>(len), rest.size()) << "message " << i;
    Value got;
    std::string error;
    ASSERT_TRUE(DecodeMessage(rest.substr(0, static_cast<std::size_t>(len)), got, error)) << error;
    rest.remove_prefix(static_cast<std::size_t>(len));
    EXPECT_EQ(got.StringOr("method"), "Fetch.fulfillRequest");
    const Value* params = got.Get("params");
    ASSERT_NE(params, nullptr);
    for (const auto& [key, value] : sent[i]) {
      const Value* v = params->Get(key);
      ASSERT_NE(v, nullptr) << key;
      if (const Binary* b = value.AsBinary()) {
        ASSERT_NE(v->AsBinary(), nullptr) << key;
        EXPECT_TRUE(v->AsBinary()->View() == b->View()) << "message " << i << " " << key << " differs";
      } else {
        EXPECT_EQ(params->StringOr(key), *value.String());
      }
    }
  }
  EXPECT_TRUE(rest.empty()) << rest.size() << " bytes more than was sent";
}

// Sending never waits for the reader: a message larger than the pipe holds is queued and written
// from the event loop as the reader makes room, and one sent after it comes after it, whole.
TEST(DevToolsClient, ASendNeverWaitsForChromiumToMakeRoom) {
  int toClient[2], fromClient[2];
  ASSERT_EQ(::pipe(toClient), 0);
  ASSERT_EQ(::pipe(fromClient), 0);
  std::atomic<bool> reading{false};
  std::atomic<std::size_t> got{0};
  std::string arrived;
  std::thread reader([&] {
    while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buf[65536];
    for (ssize_t n; (n = ::read(fromClient[0], buf, sizeof buf)) > 0;) {
      arrived.append(buf, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
  });
  auto body = std::make_shared<rtl::TBytes>(5u << 20);
  for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<std::uint8_t>(i * 13 + i / 5003);
  const Map first{{"requestId", "a"}, {"body", Binary(body)}}, second{{"expression", "1"}};
  std::size_t total = 0;
  for (const auto& [id, method, params] : {std::tuple{1, "Fetch.fulfillRequest", first}, std::tuple{2, "Runtime.evaluate", second}}) {
    EncodedMessage e;
    EncodeMessage(Map{{"id", id}, {"method", method}, {"params", params}}, e);
    total += e.Size();
  }
  {
    DevToolsClient client(toClient[0], fromClient[1]);
    // Nobody reads yet: both return at once all the same.
    ASSERT_TRUE(client.Send("Fetch.fulfillRequest", first));
    ASSERT_TRUE(client.Send("Runtime.evaluate", second));
    reading = true;
    EXPECT_TRUE(WaitUntil([&] { return got.load() >= total; }, std::chrono::seconds(20))) << got.load() << " of " << total;
  }
  ::close(toClient[1]);
  reader.join();
  ::close(fromClient[0]);
  std::string_view rest = arrived;
  for (const char* method : {"Fetch.fulfillRequest", "Runtime.evaluate"}) {
    const std::int64_t len = MessageLength(rest);
    ASSERT_GT(len, 0) << method;
    ASSERT_LE(static_cast<std::size_t>(len), rest.size()) << method;
    Value message;
    std::string error;
    ASSERT_TRUE(DecodeMessage(rest.substr(0, static_cast<std::size_t>(len)), message, error)) << error;
    rest.remove_prefix(static_cast<std::size_t>(len));
    EXPECT_EQ(message.StringOr("method"), method);
    if (const Value* params = message.Get("params"); params && params->Get("body")) {
      ASSERT_NE(params->Get("body")->AsBinary(), nullptr);
      EXPECT_TRUE(params->Get("body")->AsBinary()->View() == Binary(body).View()) << "the body differs";
    }
  }
  EXPECT_TRUE(rest.empty());
}

// A command that gets no reply fails once its limit is past, not before, with an error that names
// it, and the client says that Chromium no longer answers; one answered meanwhile keeps its reply,
// and one in a target's session waits for its target as long as it takes.
TEST(DevToolsClient, ACommandWithoutAReplyFailsOnceItsLimitIsPast) {
  ScriptedChromium chromium;
  std::vector<std::int64_t> unanswered;
  std::int64_t awaiting = 0;
  chromium.onCommand = [&](const Command& c) {
    if (c.method == "Page.navigate") unanswered.push_back(c.id);
    else if (!c.sessionId.empty()) awaiting = c.id;
    else chromium.Reply(c.id, {{"x", "in time"}});
  };
  DevToolsClient client(chromium.ClientReadFd(), chromium.ClientWriteFd());
  chromium.HandOver();
  constexpr auto kLimit = std::chrono::milliseconds(300);
  client.SetReplyLimit(kLimit);
  std::vector<QString> unresponsive;
  QObject::connect(&client, &DevToolsClient::Unresponsive, [&](const QString& why) { unresponsive.push_back(why); });
  std::vector<std::string> replies;
  const auto sent = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration failedAfter{};
  client.Send("Page.navigate", {{"url", "http://belmarrow/"}}, {}, nullptr, [&](const Value* r, const std::string& e) {
    failedAfter = std::chrono::steady_clock::now() - sent;
    replies.push_back(std::string(r ? "result" : "-") + " " + e);
  });
  client.Send("Runtime.evaluate", {}, {}, nullptr, [&](const Value* r, const std::string& e) { replies.push_back((r ? r->StringOr("x") : "-") + " " + e); });
  client.Send("Runtime.evaluate", {{"awaitPromise", true}}, "S1", nullptr, [&](const Value* r, const std::string& e) { replies.push_back((r ? r->StringOr("x") : "-") + " " + e); });
  ASSERT_TRUE(WaitUntil([&] { return replies.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(replies, (std::vector<std::string>{"in time ", "- Chromium did not answer Page.navigate within 0.3 s"}));
  EXPECT_GE(failedAfter, kLimit);
  EXPECT_EQ(unresponsive, (std::vector<QString>{QStringLiteral("Chromium did not answer Page.navigate within 0.3 s")}));
  EXPECT_EQ(unanswered.size(), 1u);
  chromium.Reply(unanswered[0]);  // too late: nobody hears of it
  RunFor(kLimit);  // no reply for the command that failed already; the session's one waits on
  EXPECT_EQ(replies.size(), 2u);
  ASSERT_NE(awaiting, 0);
  chromium.Reply(awaiting, {{"x", "the page's time"}});
  ASSERT_TRUE(WaitUntil([&] { return replies.size() == 3; }));
  EXPECT_EQ(replies.back(), "the page's time ");
  EXPECT_TRUE(client.IsOpen());  // whether Chromium is kept is its owner's to decide
}

namespace {

// What a client heard of one 12 MiB Fetch.fulfillRequest sent to a stand-in Chromium that takes
// the message in as take does (from its read end, the message's size) and then replies.
struct LargeCommandHeard {
  std::vector<std::string> replies;
  int unresponsive = 0;
};

LargeCommandHeard SendLargeCommand(std::chrono::milliseconds limit, std::chrono::milliseconds perMiB,
                                   const std::function<void(int, std::size_t)>& take) {
  LargeCommandHeard heard;
  int toClient[2], fromClient[2];
  if (::pipe(toClient) != 0 || ::pipe(fromClient) != 0) {
    ADD_FAILURE() << "no pipe";
    return heard;
  }
  auto body = std::make_shared<rtl::TBytes>(12u << 20);
  EncodedMessage e;
  EncodeMessage(Map{{"id", 1}, {"method", "Fetch.fulfillRequest"}, {"params", Map{{"requestId", "a"}, {"body", Binary(body)}}}}, e);
  std::thread chromium([&, total = e.Size()] {
    take(fromClient[0], total);
    const std::string reply = ScriptedChromium::Encode({{"id", 1}, {"result", Map{}}});
    (void)!::write(toClient[1], reply.data(), reply.size());
  });
  {
    DevToolsClient client(toClient[0], fromClient[1]);
    client.SetReplyLimit(limit);
    client.SetReplyTimePerMiB(perMiB);
    QObject::connect(&client, &DevToolsClient::Unresponsive, [&] { ++heard.unresponsive; });
    EXPECT_TRUE(client.Send("Fetch.fulfillRequest", {{"requestId", "a"}, {"body", Binary(body)}}, {}, nullptr,
                            [&](const Value* r, const std::string& error) { heard.replies.push_back(std::string(r ? "result" : "-") + " " + error); }));
    EXPECT_TRUE(WaitUntil([&] { return !heard.replies.empty(); }, std::chrono::seconds(20)));
    RunFor(std::chrono::milliseconds(100));  // a reply after a failure is not heard
  }  // closes its ends: a reader that was left with more to read sees the end
  chromium.join();
  ::close(toClient[1]);
  ::close(fromClient[0]);
  return heard;
}

}  // namespace

// A body that Chromium reads more slowly than the reply limit is progress, not silence: its
// command's wait counts from its last bytes, and the reply that follows them arrives.
TEST(DevToolsClient, ABodyStillBeingReadDoesNotRunOutItsCommandsLimit) {
  // 64 KiB each 5 ms: about a second for the whole message, a tenth of that for what the pipe
  // holds once the last bytes are in it. The size adds nothing: the progress alone keeps it.
  const auto heard = SendLargeCommand(std::chrono::milliseconds(500), std::chrono::milliseconds(0), [](int fd, std::size_t total) {
    char buf[65536];
    std::size_t got = 0;
    for (ssize_t n; got < total && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(heard.replies, (std::vector<std::string>{"result "}));
  EXPECT_EQ(heard.unresponsive, 0);
}

// Chromium answers a large body only after it has taken it in whole, which takes time by its
// size: the limit grows with the command's size, so that a large answer being handed on is not
// taken for a Chromium that no longer answers (and started again, a whole GiB fetch lost).
TEST(DevToolsClient, ALargeCommandsLimitGrowsWithItsSize) {
  struct Case {
    std::chrono::milliseconds perMiB;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {std::chrono::milliseconds(100), "result "},  // 0.3 s + 12 x 0.1 s
           {std::chrono::milliseconds(0), "- Chromium did not answer Fetch.fulfillRequest within 0.3 s"},
       }) {
    SCOPED_TRACE(c.perMiB.count());
    // Takes the message in at once, then answers it 0.8 s later.
    const auto heard = SendLargeCommand(std::chrono::milliseconds(300), c.perMiB, [](int fd, std::size_t total) {
      std::vector<char> buf(1 << 20);
      std::size_t got = 0;
      for (ssize_t n; got < total && (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    });
    EXPECT_EQ(heard.replies, (std::vector<std::string>{c.reply}));
  }
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
