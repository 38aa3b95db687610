// The DevTools messages in Chromium's CBOR form, the filters as Chromium's URL patterns, and the
// restart budget.
#include <gtest/gtest.h>

#include "platform/cdp/Cbor.h"
#include "platform/cdp/PausedRequest.h"
#include "platform/cdp/RestartBudget.h"
#include "tests/support/FilterMatch.h"

using namespace cdp;

namespace {

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) { out.push_back(d[c >> 4]); out.push_back(d[c & 15]); }
  return out;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Wraps content in an envelope: tag 24 and a byte string with a 32-bit length.
std::string Envelope(const std::string& content) {
  const auto n = static_cast<std::uint32_t>(content.size());
  return Bytes({0xD8, 0x18, 0x5A, int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)}) + content;
}

std::string Text(const std::string& s) { return Bytes({0x60 | int(s.size())}) + s; }

Value Decode(const std::string& bytes) {
  Value v;
  std::string error;
  EXPECT_TRUE(DecodeMessage(bytes, v, error)) << error;
  return v;
}

}  // namespace

TEST(Cbor, EncodesMessagesAsChromiumFramesThem) {
  std::string out;
  EncodeMessage(Map{{"id", 1}, {"method", "Fetch.enable"}, {"params", Map{{"patterns", Array{Map{{"urlPattern", "*"}}}}}}}, out);
  const std::string expected =
      Envelope(Bytes({0xBF}) + Text("id") + Bytes({0x01}) + Text("method") + Text("Fetch.enable") + Text("params") +
               Envelope(Bytes({0xBF}) + Text("patterns") + Envelope(Bytes({0x9F}) + Envelope(Bytes({0xBF}) + Text("urlPattern") + Text("*") + Bytes({0xFF})) + Bytes({0xFF})) +
                        Bytes({0xFF})) +
               Bytes({0xFF}));
  EXPECT_EQ(Hex(out), Hex(expected));
  EXPECT_EQ(MessageLength(out), static_cast<std::int64_t>(out.size()));
}

TEST(Cbor, ScalarsAndBinaryRoundTrip) {
  auto body = std::make_shared<rtl::TBytes>(300000, 0xAB);
  const Map m{{"t", true}, {"f", false}, {"n", Value()}, {"small", 23}, {"byte", 24}, {"neg", -1}, {"negbig", std::int64_t{-5000000000}},
              {"big", std::int64_t{1} << 40}, {"pi", 3.25}, {"s", std::string(300, 'x')}, {"body", Binary(body)}, {"empty", Binary()}};
  // A large binary value is written from where it lies, not copied into the message.
  EncodedMessage pieces;
  EncodeMessage(m, pieces);
  ASSERT_EQ(pieces.pieces.size(), 3u);
  EXPECT_EQ(std::get<Binary>(pieces.pieces[1]).data, body->data());
  std::string out;
  EncodeMessage(m, out);
  const Value v = Decode(out);
  EXPECT_EQ(ToJson(v), "{\"t\":true,\"f\":false,\"n\":null,\"small\":23,\"byte\":24,\"neg\":-1,\"negbig\":-5000000000,\"big\":1099511627776,"
                       "\"pi\":3.25,\"s\":\"" + std::string(300, 'x') + "\",\"body\":\"<300000 bytes>\",\"empty\":\"<0 bytes>\"}");
  EXPECT_EQ(v.Get("body")->AsBinary()->View(), std::string(body->begin(), body->end()));
  // Binary data is tag 22 and a byte string.
  std::string small;
  EncodeMessage(Map{{"b", Binary(std::make_shared<rtl::TBytes>(rtl::TBytes{1, 2, 3}))}}, small);
  EXPECT_NE(Hex(small).find(Hex(Bytes({0xD6, 0x43, 1, 2, 3}))), std::string::npos);
}

TEST(Cbor, DecodesWhatChromiumSends) {
  // UTF-16LE strings as untagged byte strings, definite lengths, nested envelopes, floats.
  const std::string msg = Envelope(Bytes({0xBF}) + Text("method") + Text("Target.targetCreated") + Text("params") +
                                   Envelope(Bytes({0xA2}) + Text("title") + Bytes({0x46, 'C', 0, 0xE9, 0, 0xAC, 0x20}) + Text("list") +
                                            Bytes({0x83, 0x01, 0x38, 0x63, 0xFA, 0x3F, 0xC0, 0x00, 0x00})) +
                                   Bytes({0xFF}));
  const Value v = Decode(msg);
  EXPECT_EQ(v.StringOr("method"), "Target.targetCreated");
  EXPECT_EQ(ToJson(*v.Get("params")), "{\"title\":\"C\xC3\xA9\xE2\x82\xAC\",\"list\":[1,-100,1.5]}");
}

TEST(Cbor, RefusesWhatIsNotWellFormed) {
  const std::string good = Envelope(Bytes({0xBF}) + Text("id") + Bytes({0x01}) + Bytes({0xFF}));
  struct Case { const char* what; std::string bytes; } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"not a map", Envelope(Bytes({0x9F, 0xFF}))},
      {"trailing bytes", good + "x"},
      {"envelope length past the end", Bytes({0xD8, 0x18, 0x5A, 0, 0, 1, 0, 0xBF, 0xFF})},
      {"key not a string", Envelope(Bytes({0xBF, 0x01, 0x01, 0xFF}))},
      {"odd UTF-16", Envelope(Bytes({0xBF}) + Text("s") + Bytes({0x43, 'a', 0, 'b'}) + Bytes({0xFF}))},
      {"string past the end", Envelope(Bytes({0xBF}) + Text("s") + Bytes({0x7A, 0x7F, 0xFF, 0xFF, 0xFF}) + Bytes({0xFF}))},
      {"reserved length", Envelope(Bytes({0xBF}) + Text("s") + Bytes({0x1C}) + Bytes({0xFF}))},
      {"nested too deeply", [] { std::string s; for (int i = 0; i < 400; ++i) s = Envelope(Bytes({0x9F}) + s + Bytes({0xFF})); return Envelope(Bytes({0xBF}) + Text("a") + s + Bytes({0xFF})); }()},
  };
  for (const auto& c : cases) {
    Value v;
    std::string error;
    EXPECT_FALSE(DecodeMessage(c.bytes, v, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  EXPECT_EQ(MessageLength("\xD8\x18"), 0);  // header not there yet
  EXPECT_EQ(MessageLength("{\"id\":1}"), -1);
}

namespace {

// Chromium's reading of a Fetch URL pattern: "*" any run of characters, "?" exactly one, and
// a backslash takes the next character as itself.
bool ChromiumPatternMatches(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') return ChromiumPatternMatches(p.substr(1), s) || (!s.empty() && ChromiumPatternMatches(p, s.substr(1)));
  if (s.empty()) return false;
  if (p[0] == '?') return ChromiumPatternMatches(p.substr(1), s.substr(1));
  if (p[0] == '\\' && p.size() > 1) return p[1] == s[0] && ChromiumPatternMatches(p.substr(2), s.substr(1));
  return p[0] == s[0] && ChromiumPatternMatches(p.substr(1), s.substr(1));
}

}  // namespace

TEST(UrlPattern, AFilterMatchesInChromiumWhatItMatchesInTheTestDouble) {
  EXPECT_EQ(ToUrlPattern(u"*://h/a?b\\c"), "*://h/a\\?b\\\\c");
  struct Case { const char16_t* filter; const char16_t* uri; bool matches; } cases[] = {
      {u"*://belmarrow/*", u"http://belmarrow/", true},
      {u"*://belmarrow/*", u"https://belmarrow/a/b.css?x=1", true},
      {u"*://belmarrow/*", u"http://belmarrow", false},
      {u"*://belmarrow/*", u"http://belmarrow.example/", false},
      {u"*://belmarrow/*", u"http://x/?to=http://belmarrow/", true},  // "*" crosses slashes
      {u"*://belmarrow/*", u"data:text/html,x", false},
      {u"http://belmarrow/", u"http://belmarrow/", true},
      {u"http://belmarrow/", u"http://belmarrow/x", false},
      {u"*", u"", true},
      {u"*", u"about:blank", true},
      {u"**", u"x", true},
      {u"a*b*c", u"abc", true},
      {u"a*b*c", u"axxbyyc", true},
      {u"a*b*c", u"axxbyy", false},
      {u"*a", u"bab", false},
      {u"*ab", u"aab", true},
      {u"http://h/a?b", u"http://h/a?b", true},    // "?" is itself in a filter
      {u"http://h/a?b", u"http://h/axb", false},
      {u"http://h/a\\b", u"http://h/a\\b", true},  // so is a backslash
      {u"http://h/a\\*", u"http://h/a\\zz", true},
      {u"HTTP://belmarrow/*", u"http://belmarrow/", false},  // ordinal, as the web view compares
  };
  for (const auto& c : cases) {
    const std::string where = rtl::StringToUtf8(c.filter) + " ~ " + rtl::StringToUtf8(c.uri);
    EXPECT_EQ(testsupport::MatchesFilter(c.filter, c.uri), c.matches) << where;
    EXPECT_EQ(ChromiumPatternMatches(ToUrlPattern(c.filter), rtl::StringToUtf8(c.uri)), c.matches) << where;
  }
}

TEST(RestartBudget, GivesUpAfterDeathsInARowAndForgivesOneAfterALongRun) {
  using namespace std::chrono_literals;
  const TRestartBudget::Clock::time_point t0{};
  // Each step: the engine came up at `up` (or never did: -1) and died at `died`.
  const struct Step { int upAt, diedAt; bool restarted; } cases[][5] = {
      // Deaths at once after coming up: three restarts, then the fourth death gives up.
      {{0, 1, true}, {2, 3, true}, {4, 5, true}, {6, 7, false}, {-1, 8, false}},
      // Deaths before it ever came up count the same.
      {{0, 1, true}, {-1, 2, true}, {-1, 3, true}, {-1, 4, false}, {-1, 5, false}},
      // A run of the settle time or longer starts the count afresh.
      {{0, 1, true}, {2, 3, true}, {4, 5, true}, {6, 26, true}, {27, 28, true}},
  };
  for (const auto& steps : cases) {
    TRestartBudget budget(3, 20s);
    int i = 0;
    for (const Step& s : steps) {
      if (s.upAt >= 0) budget.Up(t0 + std::chrono::seconds(s.upAt));
      EXPECT_EQ(budget.MayRestart(t0 + std::chrono::seconds(s.diedAt)), s.restarted) << "step " << i;
      ++i;
    }
  }
}
