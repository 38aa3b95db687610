// The service workers' start script over a pipe pair with Chromium's side scripted: each worker
// runs it before it is let go, at its first start and at every start after being stopped, and a
// page the browser's session attaches to is let go if it waits and otherwise left alone.
#include <gtest/gtest.h>

#include "platform/cdp/DevToolsClient.h"
#include "platform/cdp/ServiceWorkers.h"
#include "tests/cdp/ScriptedChromium.h"
#include "tests/support/Wait.h"

using namespace cdp;
using cdptest::Command;
using cdptest::ScriptedChromium;
using testsupport::RunFor;
using testsupport::WaitUntil;

namespace {

bool IsTrue(const Value* v) {
  const bool* b = v ? std::get_if<bool>(&v->v) : nullptr;
  return b && *b;
}

struct Workers {
  ScriptedChromium chromium;
  DevToolsClient client{chromium.ClientReadFd(), chromium.ClientWriteFd()};
  ServiceWorkers workers{&client};
  Workers() { chromium.HandOver(); }
  // The commands sent in session as "method" or, for an evaluation, its expression.
  std::vector<std::string> In(const std::string& session) const {
    std::vector<std::string> out;
    for (const Command& c : chromium.received)
      if (c.sessionId == session) out.push_back(c.method == "Runtime.evaluate" ? "evaluate " + c.params.StringOr("expression") : c.method);
    return out;
  }
  void AttachedTo(const std::string& session, const std::string& type, bool waiting = true) {
    chromium.Event("Target.attachedToTarget",
                   {{"sessionId", session}, {"targetInfo", Map{{"targetId", "T-" + session}, {"type", type}}}, {"waitingForDebugger", waiting}});
  }
  // Whether the browser's auto-attach takes a target of type, as Chromium reads its filter: the
  // first entry whose type is that one, or that names none, decides; one no entry takes is left.
  bool AutoAttaches(const std::string& type) const {
    const Command* attach = chromium.Last("Target.setAutoAttach");
    if (!attach || !attach->sessionId.empty()) return false;
    const Value* filter = attach->params.Get("filter");
    if (!filter || !filter->AsArray()) return type != "browser" && type != "tab";
    for (const Value& entry : *filter->AsArray()) {
      const std::string of = entry.StringOr("type");
      if (!of.empty() && of != type) continue;
      return !IsTrue(entry.Get("exclude"));
    }
    return false;
  }
};

}  // namespace

TEST(ServiceWorkers, EachWorkerRunsTheScriptBeforeItIsLetGoAtEveryStart) {
  Workers w;
  // As Chromium does: Runtime.enable reports the context that exists before it is acknowledged.
  w.chromium.onCommand = [&](const Command& c) {
    if (c.method == "Runtime.enable") w.chromium.Event("Runtime.executionContextCreated", {{"context", Map{{"id", 1}}}}, c.sessionId);
    w.chromium.AnswerAsChromium(c);
  };
  w.workers.Start("patch()");
  ASSERT_TRUE(WaitUntil([&] { return w.workers.IsReady(); }));
  const Command* attach = w.chromium.Last("Target.setAutoAttach");
  ASSERT_NE(attach, nullptr);
  EXPECT_EQ(attach->sessionId, "");  // the browser's: every worker, whichever page started it
  // Held at its start, in a session of its own on this pipe.
  EXPECT_TRUE(IsTrue(attach->params.Get("waitForDebuggerOnStart")) && IsTrue(attach->params.Get("flatten"))) << ToJson(attach->params);
  ASSERT_TRUE(w.AutoAttaches("service_worker")) << ToJson(attach->params);
  w.AttachedTo("W1", "service_worker");
  const std::vector<std::string> first{"Runtime.enable", "evaluate patch()", "Runtime.runIfWaitingForDebugger", "Runtime.runIfWaitingForDebugger"};
  ASSERT_TRUE(WaitUntil([&] { return w.In("W1").size() == first.size(); })) << testing::PrintToString(w.In("W1"));
  EXPECT_EQ(w.In("W1"), first);

  // Stopped and started again, the worker is held once more until it has run the script.
  w.chromium.Event("Runtime.executionContextsCleared", {}, "W1");
  w.chromium.Event("Runtime.executionContextCreated", {{"context", Map{{"id", 1}}}}, "W1");
  ASSERT_TRUE(WaitUntil([&] { return w.In("W1").size() == first.size() + 2; }));
  const std::vector<std::string> all = w.In("W1");
  EXPECT_EQ(std::vector<std::string>(all.begin() + first.size(), all.end()), (std::vector<std::string>{"evaluate patch()", "Runtime.runIfWaitingForDebugger"}));

  // Gone, it is told nothing more.
  w.chromium.Event("Target.detachedFromTarget", {{"sessionId", "W1"}});
  w.chromium.Event("Runtime.executionContextCreated", {{"context", Map{{"id", 1}}}}, "W1");
  RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(w.In("W1").size(), first.size() + 2);
}

TEST(ServiceWorkers, ANewWindowHeldForTheBrowsersAutoAttachIsLetGo) {
  // As Chromium does: while the browser's session auto-attaches, each new window, and the
  // renderer it shares with its opener, waits until Runtime.runIfWaitingForDebugger comes in the
  // window's own session, whatever the filter or waitForDebuggerOnStart say. A window the filter
  // leaves out is held all the same, with no session to let it go in.
  const struct { const char* what; const char* session; bool waiting; std::vector<std::string> sent; } cases[] = {
      {"a new window, held", "P1", true, {"Runtime.runIfWaitingForDebugger"}},
      {"the page that was there before, running", "P0", false, {}},
  };
  Workers w;
  w.chromium.onCommand = [&](const Command& c) { w.chromium.AnswerAsChromium(c); };
  w.workers.Start("patch()");
  ASSERT_TRUE(WaitUntil([&] { return w.workers.IsReady(); }));
  ASSERT_TRUE(w.AutoAttaches("page")) << "a new window would wait for good";
  for (const auto& c : cases) w.AttachedTo(c.session, "page", c.waiting);
  RunFor(std::chrono::milliseconds(50));
  for (const auto& c : cases) EXPECT_EQ(w.In(c.session), c.sent) << c.what;
  // Let go, not detached: a page is no worker of ours, and nothing more is asked of it.
  EXPECT_EQ(w.chromium.Last("Target.detachFromTarget"), nullptr);
}

TEST(ServiceWorkers, AnAttachmentChromiumRefusesStillLetsTheRunComeUp) {
  Workers w;
  w.chromium.onCommand = [&](const Command& c) {
    if (c.method == "Target.setAutoAttach") w.chromium.ReplyError(c.id, "Not allowed");
    else w.chromium.AnswerAsChromium(c);
  };
  int ready = 0;
  QObject::connect(&w.workers, &ServiceWorkers::Ready, [&] { ++ready; });
  w.workers.Start("patch()");
  ASSERT_TRUE(WaitUntil([&] { return ready == 1; }));
  EXPECT_TRUE(w.workers.IsReady());
}
