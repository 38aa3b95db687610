// The catcher and the embedder against a window manager of the test's own that acts on a map
// request late, as a loaded mutter does: Chromium asked for its window to be mapped while it was
// still on the root window, and the manager frames it after we took it (or before we saw it).
// Run on a display without any other window manager.
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Embedder.h"
#include "platform/x11/X11WindowCatcher.h"
#include "platform/x11/XcbReply.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {

constexpr char kClass[] = "quorvane-wm-race";

template <typename T>
using Reply = x11::Freed<T>;

xcb_window_t ParentOf(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr)};
  return t ? t->parent : xcb_window_t{XCB_WINDOW_NONE};
}

bool Mapped(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr)};
  return a && a->map_state != XCB_MAP_STATE_UNMAPPED;
}

// Frames what it is asked to map, but only when told to; lets go of what is withdrawn, putting
// it back on the root window as ICCCM managers do. A client of its own on the display.
class LateWindowManager {
 public:
  LateWindowManager() : x(x11::X11Connection::Open()), c(x->Raw()) {
    root = x->Root();
    wmState = x11::InternAtom(c, "WM_STATE");
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    Reply<xcb_generic_error_t> error{xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask))};
    managing = !error;
    QObject::connect(x.get(), &x11::X11Connection::Event, [this](const xcb_generic_event_t* e) { Handle(e); });
  }

  // Reads what came; map requests wait until Act.
  void Pump() { x->Pump(); }
  // Acts on the map requests received so far: each window is framed wherever it is now, and
  // mapped.
  void Act() {
    Pump();
    for (const xcb_window_t w : requests) {
      const xcb_window_t frame = xcb_generate_id(c);
      const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
      xcb_create_window(c, XCB_COPY_FROM_PARENT, frame, root, 0, 0, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                        XCB_CW_EVENT_MASK, &mask);
      xcb_reparent_window(c, w, frame, 0, 20);
      const std::uint32_t normal[] = {1, 0};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32, 2, normal);
      xcb_map_window(c, w);
      xcb_map_window(c, frame);
      frames[w] = frame;
    }
    requests.clear();
    xcb_flush(c);
  }
  xcb_window_t FrameOf(xcb_window_t w) const { return frames.count(w) ? frames.at(w) : xcb_window_t{XCB_WINDOW_NONE}; }

  std::shared_ptr<x11::X11Connection> x;
  xcb_connection_t* c;
  xcb_window_t root = 0;
  bool managing = false;
  int withdrawals = 0;

 private:
  void Handle(const xcb_generic_event_t* e) {
    switch (e->response_type & 0x7F) {
      case XCB_MAP_REQUEST:
        requests.push_back(reinterpret_cast<const xcb_map_request_event_t*>(e)->window);
        break;
      case XCB_CONFIGURE_REQUEST: {
        auto* r = reinterpret_cast<const xcb_configure_request_event_t*>(e);
        const std::uint32_t v[] = {static_cast<std::uint32_t>(r->width), static_cast<std::uint32_t>(r->height)};
        xcb_configure_window(c, r->window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
        break;
      }
      case XCB_UNMAP_NOTIFY: {
        auto* u = reinterpret_cast<const xcb_unmap_notify_event_t*>(e);
        if (const auto it = frames.find(u->window); it != frames.end() && u->event == it->second) {
          const std::uint32_t withdrawn[] = {0, 0};
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, u->window, wmState, wmState, 32, 2, withdrawn);
          xcb_reparent_window(c, u->window, root, 0, 0);
          xcb_destroy_window(c, it->second);
          frames.erase(it);
          ++withdrawals;
        }
        break;
      }
      default:
        break;
    }
    xcb_flush(c);
  }

  xcb_atom_t wmState = 0;
  std::vector<xcb_window_t> requests;
  std::map<xcb_window_t, xcb_window_t> frames;  // client, frame
};

// A window of "Chromium's", asked to be mapped at once.
xcb_window_t OpenChromiumWindow(xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 10, 10, 420, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const std::string instanceAndClass = std::string("page") + '\0' + kClass + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(instanceAndClass.size()),
                      instanceAndClass.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x11::InternAtom(c, "WM_WINDOW_ROLE"), XCB_ATOM_STRING, 8, 6, "pop-up");
  xcb_map_window(c, w);
  xcb_flush(c);
  return w;
}

class WindowManagerRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wm.managing) GTEST_SKIP() << "another window manager runs on this display";
  }
  // A window of ours, 500 x 400, on the manager's connection.
  xcb_window_t OurWindow(bool mapped) {
    const xcb_window_t w = xcb_generate_id(wm.c);
    xcb_create_window(wm.c, XCB_COPY_FROM_PARENT, w, wm.root, 0, 0, 500, 400, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (mapped) xcb_map_window(wm.c, w);
    xcb_flush(wm.c);
    return w;
  }
  // An embedder that fills parent with the first window of "Chromium's".
  std::unique_ptr<x11::X11Embedder> EmbedderFor(xcb_window_t parent) {
    auto embedder = std::make_unique<x11::X11Embedder>(ours, parent);
    embedder->Watch(kClass);
    embedder->Resize(500, 400);
    QCoreApplication::processEvents();
    return embedder;
  }
  bool Settle(const std::function<bool()>& done) {
    return testsupport::WaitUntil([&] { wm.Pump(); return done(); }, 10s);
  }
  LateWindowManager wm;
  // The control's connection, which the catcher and the embedder share; and one that stands for
  // Chromium's.
  std::shared_ptr<x11::X11Connection> ours = x11::X11Connection::Open();
  std::shared_ptr<x11::X11Connection> chromiums = x11::X11Connection::Open();
  xcb_connection_t* chromium = chromiums->Raw();
};

}  // namespace

TEST_F(WindowManagerRace, APageWindowFramedLateIsCaughtAllTheSame) {
  const struct { const char* when; bool catcherFirst; } cases[] = {
      {"framed after the catcher took it", true},
      {"framed before the catcher saw it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    x11::X11WindowCatcher catcher(ours, kClass, 0);
    std::vector<xcb_window_t> caught;
    QObject::connect(&catcher, &x11::X11WindowCatcher::Caught, [&](std::uint32_t w, int, int, bool) { caught.push_back(w); });
    QCoreApplication::processEvents();
    const xcb_window_t w = OpenChromiumWindow(chromium, wm.root);
    if (c.catcherFirst) {
      // The catcher moves it into its holder while the map request waits at the manager.
      ASSERT_TRUE(Settle([&] { return ParentOf(chromium, w) != wm.root; }));
      wm.Act();
    } else {
      // The manager frames it before the catcher reads a single event.
      while (wm.FrameOf(w) == XCB_WINDOW_NONE) {
        wm.Act();
        xcb_flush(wm.c);
      }
    }
    EXPECT_TRUE(Settle([&] { return !caught.empty(); })) << "not caught";
    EXPECT_EQ(caught, std::vector<xcb_window_t>{w});
    EXPECT_EQ(wm.withdrawals, 1);
    EXPECT_EQ(wm.FrameOf(w), XCB_WINDOW_NONE) << "left in the manager's frame";
    EXPECT_TRUE(Mapped(chromium, w));
    catcher.Release(w);
    xcb_destroy_window(chromium, w);
    xcb_flush(chromium);
    wm.withdrawals = 0;
  }
}

TEST_F(WindowManagerRace, ChromiumsWindowFramedAfterItWasEmbeddedComesBack) {
  const xcb_window_t parent = OurWindow(false);
  const auto embedder = EmbedderFor(parent);
  const xcb_window_t w = OpenChromiumWindow(chromium, wm.root);
  ASSERT_TRUE(Settle([&] { return ParentOf(chromium, w) == parent; }));
  wm.Act();  // the map request Chromium made before the embedder took its window
  EXPECT_TRUE(Settle([&] { return wm.withdrawals == 1 && ParentOf(chromium, w) == parent && Mapped(chromium, w); }))
      << "parent " << ParentOf(chromium, w) << ", withdrawn " << wm.withdrawals << " times";
  EXPECT_EQ(embedder->EmbeddedWindow(), w);
  xcb_destroy_window(chromium, w);
  xcb_destroy_window(wm.c, parent);
  xcb_flush(chromium);
  xcb_flush(wm.c);
}

TEST_F(WindowManagerRace, OnceChromiumsPaintsSettleOurWindowIsReportedDrawnOverOnce) {
  // A compositing manager shows what it last read of a window after a report of damage; one that
  // missed the last of a quick run of paints is told once more, when the run is over.
  const xcb_window_t parent = OurWindow(true);
  const auto embedder = EmbedderFor(parent);
  const xcb_window_t w = OpenChromiumWindow(chromium, wm.root);
  ASSERT_TRUE(Settle([&] { return ParentOf(chromium, w) == parent && Mapped(chromium, w); }));

  // The manager's view: the reports on our window, with when they came.
  auto manager = x11::X11Connection::Open();
  const std::uint32_t watched = manager->WatchPaints(parent);
  ASSERT_NE(watched, 0u) << "no DAMAGE extension";
  std::vector<std::chrono::steady_clock::time_point> reports;
  QObject::connect(manager.get(), &x11::X11Connection::Event, [&](const xcb_generic_event_t* e) {
    if (manager->PaintOf(e) != watched) return;
    reports.push_back(std::chrono::steady_clock::now());
    manager->PaintsSeen(watched);
  });
  testsupport::RunFor(300ms);  // what the embedding itself drew is over
  reports.clear();

  const xcb_gcontext_t gc = xcb_generate_id(chromium);
  xcb_create_gc(chromium, gc, w, 0, nullptr);
  // Taken when the last paint is sent, not after the wait that follows it: on a loaded machine
  // that wait overran by more than the margin, and the report after the run was taken for one
  // within it. The report comes at least the embedder's 100 ms of quiet (a coarse timer's, 5 ms
  // early at most) after the send, later under load; the run's last paint is heard well before,
  // unless the loop stalls for 80 ms.
  std::chrono::steady_clock::time_point lastPaint;
  for (int i = 0; i < 5; ++i) {
    const xcb_rectangle_t r{0, 0, 420, 300};
    xcb_poly_fill_rectangle(chromium, w, gc, 1, &r);
    xcb_flush(chromium);
    lastPaint = std::chrono::steady_clock::now();
    testsupport::RunFor(30ms);
  }
  const auto settledReport = [&] {
    return std::count_if(reports.begin(), reports.end(), [&](auto t) { return t - lastPaint >= 80ms; });
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return settledReport() > 0; }, 5s)) << "our window was not reported drawn over after the paints";
  // Must not happen: the report coming back as a paint, and so on for ever.
  testsupport::RunFor(600ms);
  EXPECT_EQ(settledReport(), 1);
  xcb_free_gc(chromium, gc);
  xcb_destroy_window(chromium, w);
  xcb_destroy_window(wm.c, parent);
  xcb_flush(chromium);
  xcb_flush(wm.c);
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
