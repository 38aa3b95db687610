// The answer a server's response becomes: as built, one byte range read as its own bytes (a seek
// and a read of just its length, in place for a body in memory), and a body that cannot be read
// whole failing the request instead of going short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/chromium/MediaPieces.h"
#include "platform/chromium/WebResourceAdapter.h"
#include "platform/com/Stream.h"

using namespace chromium;
using com::DWORD;
using com::HRESULT;
using com::ULONG;

namespace {

// A body that lies in no one piece, as a stream over an archive entry: it counts what is read
// and fails where it is told to.
class EntryStream : public com::TInterfacedObject<com::IStream, com::IReadFailure> {
 public:
  // By default nothing fails; -1 switches a position fault off. Each fault stands alone, so a case
  // can break one call and leave the others working.
  struct Faults {
    bool seek = false, stat = false;
    std::int64_t readFailsAt = -1;  // the position from which reads fail
    std::int64_t endsAt = -1;       // the position at which it ends, whatever Stat says
    const char16_t* why = u"";      // what it says of a failed read
  };
  // The size is given apart from the bytes and may be far larger. Positions past the bytes read as
  // 'x', so a body of 5 GiB takes no memory.
  EntryStream(std::string bytes, std::uint64_t size, Faults faults) : FBytes(std::move(bytes)), FSize(size), FFaults(faults) {}
  // Adds up the bytes given out over the stream's whole life. Seeking does not reset it, so a test
  // can tell that a later request read nothing more.
  std::uint64_t read = 0;
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    // A read that would reach past the failing position fails as a whole. With readFailsAt 6,
    // reading 6 bytes from position 2 would end at 8, so not even the first four are given.
    if (FFaults.readFailsAt >= 0 && FPos + cb > static_cast<std::uint64_t>(FFaults.readFailsAt)) return com::E_FAIL;
    const std::uint64_t end = FFaults.endsAt >= 0 ? static_cast<std::uint64_t>(FFaults.endsAt) : FSize;
    // The position is compared with the end first: both are unsigned, and past the end the
    // subtraction would wrap to a huge count.
    const ULONG n = static_cast<ULONG>(FPos >= end ? 0 : std::min<std::uint64_t>(cb, end - FPos));
    for (ULONG i = 0; i < n; ++i) static_cast<char*>(pv)[i] = FPos + i < FBytes.size() ? FBytes[FPos + i] : 'x';
    FPos += n;
    read += n;
    *pcbRead = n;
    // A short read is still a success code, so a caller has to look at the count to notice that
    // the body ended early.
    return n < cb ? com::S_FALSE : com::S_OK;
  }
  HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPos) override {
    // Asking for the current position, a move of 0 from where it stands, works even with the fault
    // on; only real moves fail.
    if (FFaults.seek && !(move == 0 && origin == com::STREAM_SEEK_CUR)) return com::E_FAIL;
    // A move counts from the current position for STREAM_SEEK_CUR and from the start for any other
    // origin.
    FPos = static_cast<std::uint64_t>((origin == com::STREAM_SEEK_CUR ? static_cast<std::int64_t>(FPos) : 0) + move);
    if (newPos) *newPos = FPos;
    return com::S_OK;
  }
  rtl::String WhyReadFailed() override { return FFaults.why; }
  HRESULT Stat(com::STATSTG* st, DWORD) override {
    if (FFaults.stat) return com::E_FAIL;
    st->cbSize = FSize;
    return com::S_OK;
  }

 private:
  std::string FBytes;
  std::uint64_t FSize, FPos = 0;
  Faults FFaults;
};

// The adapter owns the memory stream and the returned pointer holds the adapter, so the body lives
// as long as someone keeps the pointer.
com::ComPtr<com::IStream> InMemory(const std::string& body) {
  return com::ComPtr<com::IStream>(new com::TStreamAdapter(new com::TMemoryStream(rtl::TBytes(body.begin(), body.end())), com::soOwned));
}

// A null body stands for a response without content, which is not the same input as an empty
// stream.
webview::TResponseData Response(int status, const char16_t* headers, com::ComPtr<com::IStream> body) {
  webview::TResponseData r;
  r.StatusCode = status;
  r.ReasonPhrase = u"OK";
  r.Headers = headers;
  r.Content = std::move(body);
  return r;
}

// The address is fixed because the error texts expected further down contain it. A null range
// leaves the header out.
cdp::Request Request(const char* range) {
  cdp::Request r{"GET", "http://belmarrow/sound.wav", {{"Accept", "*/*"}}};
  if (range) r.headers.emplace_back("Range", range);
  return r;
}

// Names are compared with their case, and a missing header gives an empty string. An empty value
// in the tables below therefore means that the header must not be there.
std::string HeaderOf(const cdp::Answer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return {};
}

}  // namespace

TEST(WebResourceAdapter, TheServersResponseGoesAsItWasBuilt) {
  rtl::String why;
  const auto a = AnswerFor(Request(nullptr), Response(200, u"Content-Type: text/html", InMemory("<p>x</p>")), why);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->phrase, "OK");
  // The response named only its type; the length, 8 for these eight characters, is added from the
  // body.
  EXPECT_EQ(a->headers, (cdp::HeaderList{{"Content-Type", "text/html"}, {"Content-Length", "8"}}));
  EXPECT_EQ(a->body.View(), "<p>x</p>");
  // Lines may end in CRLF or LF and values lose the blanks around them. Lines without a colon or
  // without a name are dropped, and only the first colon divides, so "C: x: y" keeps "x: y".
  EXPECT_EQ(ParseHeaders(u"A: 1\r\nB:two \n\nbad line\n: no name\nC: x: y"), (cdp::HeaderList{{"A", "1"}, {"B", "two"}, {"C", "x: y"}}));

  // The other direction: a browser request wrapped as the arguments a WebView2 handler reads. The
  // escaped %20 has to arrive as it was sent.
  const auto request = RequestArgs({"POST", "http://belmarrow/a?b=%20", {}});
  com::ComPtr<webview::ICoreWebView2WebResourceRequest> req;
  ASSERT_EQ(request->Get_Request(req.put()), com::S_OK);
  // Both getters hand over strings the caller owns, hence the CoTaskMemFree calls once they have
  // been compared.
  webview::LPWSTR uri = nullptr, method = nullptr;
  req->Get_uri(&uri);
  req->Get_Method(&method);
  EXPECT_EQ(rtl::String(uri), u"http://belmarrow/a?b=%20");
  EXPECT_EQ(rtl::String(method), u"POST");
  com::CoTaskMemFree(uri);
  com::CoTaskMemFree(method);
  // No handler has set a response yet.
  EXPECT_EQ(request->Response(), nullptr);
}

// Each case over a body in memory and over one read from a stream: the same answer, and the
// stream read for just the bytes that are sent.
TEST(WebResourceAdapter, ARangeRequestGetsExactlyTheBytesAskedForAndReadsNoOthers) {
  // Three outcomes: a range that can be met gives 206, one that begins at or past the end, or asks
  // for the last 0 bytes, gives 416 with no body, and a header of another form is ignored and
  // gives 200. "bytes=-30" asks for more than the 10 bytes there are and gets them all, still as
  // 206.
  struct Case { const char* range; int status; std::string contentRange; std::string body; } cases[] = {
      {nullptr, 200, "", "0123456789"},
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=4-", 206, "bytes 4-9/10", "456789"},
      {"bytes=4-5", 206, "bytes 4-5/10", "45"},
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"bytes=7-100", 206, "bytes 7-9/10", "789"},     // the end clamped to the last byte
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"BYTES = 9-", 200, "", "0123456789"},           // not the form media elements send: untouched
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=10-12", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=0-1,4-5", 200, "", "0123456789"},        // several ranges: the whole body
      {"bytes=x-", 200, "", "0123456789"},
      {"bytes=4-x", 200, "", "0123456789"},
      {"bytes=-", 200, "", "0123456789"},
      {"bytes=5-2", 200, "", "0123456789"},
  };
  const std::string body = "0123456789";
  for (const auto& c : cases) {
    const std::string what = c.range ? c.range : "(no range)";
    // The plain pointers are kept to look inside the streams after the call. The ComPtrs in the
    // array own the objects, so the pointers are good until the end of this pass.
    auto* memory = new com::TMemoryStream(rtl::TBytes(body.begin(), body.end()));
    auto* entry = new EntryStream(body, body.size(), {});
    const com::ComPtr<com::IStream> streams[] = {com::ComPtr<com::IStream>(new com::TStreamAdapter(memory, com::soOwned)), com::ComPtr<com::IStream>(entry)};
    for (const auto& stream : streams) {
      rtl::String why;
      const auto a = AnswerFor(Request(c.range), Response(200, u"Content-Type: audio/x-wav", stream), why);
      ASSERT_TRUE(a) << what;
      EXPECT_EQ(a->status, c.status) << what;
      EXPECT_EQ(a->body.View(), c.body) << what;
      EXPECT_EQ(HeaderOf(*a, "Content-Range"), c.contentRange) << what;
      // Sent with 416 as well as 206; a plain 200 goes without it.
      EXPECT_EQ(HeaderOf(*a, "Accept-Ranges"), c.status == 200 ? "" : "bytes") << what;
      EXPECT_EQ(HeaderOf(*a, "Content-Length"), std::to_string(c.body.size())) << what;
      // In memory the body is sent from where it lies.
      if (stream.get() != entry && !c.body.empty()) {
        // The view has to begin and end within the memory stream's own buffer, which a copy would
        // not.
        EXPECT_GE(a->body.data, memory->Memory().data()) << what;
        EXPECT_LE(a->body.data + a->body.size, memory->Memory().data() + memory->Memory().size()) << what;
      }
    }
    // From the stream only the bytes sent are read.
    EXPECT_EQ(entry->read, c.body.size()) << what;
  }
  // Another status than 200 is never cut.
  rtl::String why;
  // The range is ignored for a 404: the error page goes whole, and Content-Length is the only
  // header, with neither Content-Range nor Accept-Ranges beside it.
  const auto a = AnswerFor(Request("bytes=4-"), Response(404, u"", InMemory(body)), why);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(a->body.View(), body);
  EXPECT_EQ(a->headers, (cdp::HeaderList{{"Content-Length", "10"}}));
}

// The length of the body that goes, once, whatever the response said of it.
TEST(WebResourceAdapter, EveryAnswerSaysTheLengthOfItsBody) {
  // The status and body are what the handler gives, sent and length what must go out. A null body
  // and an empty one both say 0, and the handler's own 99 gives way to the real 10.
  struct Case { const char* what; int status; const char16_t* headers; const char* body; const char* range; int sent; std::string length; } cases[] = {
      {"a whole body", 200, u"Content-Type: text/plain", "0123456789", nullptr, 200, "10"},
      {"a range", 200, u"Content-Type: text/plain", "0123456789", "bytes=2-4", 206, "3"},
      {"a range past the end", 200, u"Content-Type: text/plain", "0123456789", "bytes=10-", 416, "0"},
      {"an empty body", 200, u"Content-Type: text/plain", "", nullptr, 200, "0"},
      {"no body at all", 301, u"Location: http://belmarrow/docs/", nullptr, nullptr, 301, "0"},
      {"a page for what is missing", 404, u"Content-Type: text/html; charset=utf-8", "<p>none</p>", nullptr, 404, "11"},
      {"a length of the handler's own", 200, u"content-length: 99\nContent-Type: text/plain", "0123456789", nullptr, 200, "10"},
  };
  for (const auto& c : cases) {
    rtl::String why;
    const auto a = AnswerFor(Request(c.range), Response(c.status, c.headers, c.body ? InMemory(c.body) : com::ComPtr<com::IStream>()), why);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.sent) << c.what;
    // Counts both spellings, so a handler's lower-case header left beside the added one would make
    // 2 and fail here.
    EXPECT_EQ(std::count_if(a->headers.begin(), a->headers.end(), [](const auto& h) { return h.first == "Content-Length" || h.first == "content-length"; }), 1) << c.what;
    EXPECT_EQ(HeaderOf(*a, "Content-Length"), c.length) << c.what;
    EXPECT_EQ(std::to_string(a->body.size), c.length) << c.what;
  }
}

TEST(WebResourceAdapter, ARangeToTheEndIsCutToThePieceGivenAndEveryOtherRangeIsWhatWasAskedFor) {
  // 20 MiB over a stream that counts what is read.
  constexpr std::uint64_t kSize = 20u << 20, kPiece = 256u << 10;
  // Only a range with an open end is cut to atMost, and 0 means no limit. The body has 20971520
  // bytes, so from 20905984 there are 65536 left, less than a piece of 262144, and the answer
  // stops at the last byte. The range "bytes=0-10485759" names its end and gets all 10 MiB.
  struct Case { const char* what; const char* range; std::uint64_t atMost, first, last; } cases[] = {
      {"a piece from the start", "bytes=0-", kPiece, 0, kPiece - 1},
      {"a piece after a seek", "bytes=5000000-", kPiece, 5000000, 5000000 + kPiece - 1},
      {"a piece near the end, cut at the end", "bytes=20905984-", kPiece, 20905984, kSize - 1},
      {"a range with an end", "bytes=0-10485759", kPiece, 0, 10485759},
      {"the last bytes", "bytes=-10485760", kPiece, kSize - 10485760, kSize - 1},
      {"no piece: to the end", "bytes=1048576-", 0, 1048576, kSize - 1},
  };
  for (const auto& c : cases) {
    // No real bytes are needed, since only counts and positions are compared.
    auto* entry = new EntryStream("", kSize, {});
    const com::ComPtr<com::IStream> stream(entry);
    rtl::String why;
    const auto a = AnswerFor(Request(c.range), Response(200, u"Content-Type: video/mp4", stream), why, c.atMost);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, 206) << c.what;
    EXPECT_EQ(HeaderOf(*a, "Content-Range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(kSize)) << c.what;
    EXPECT_EQ(a->body.size, c.last - c.first + 1) << c.what;
    EXPECT_EQ(HeaderOf(*a, "Content-Length"), std::to_string(c.last - c.first + 1)) << c.what;
    // The cut has to come before reading; a body read to its end and then shortened would give a
    // larger count.
    EXPECT_EQ(entry->read, c.last - c.first + 1) << c.what;
  }
  // Only a range to the end is one.
  EXPECT_EQ(RangeToTheEnd(Request("bytes=5000000-")), 5000000u);
  // A range with an end, a suffix, several ranges, another unit and a start that is no number:
  // none of them may be taken for reading on, or it would be cut short.
  for (const char* other : {"bytes=0-99", "bytes=-100", "bytes=0-,5-", "items=0-", "bytes=x-"}) EXPECT_FALSE(RangeToTheEnd(Request(other))) << other;
  EXPECT_FALSE(RangeToTheEnd(Request(nullptr)));
}

TEST(WebResourceAdapter, AMediaElementReadingOnFromASeekGetsPiecesThatGrowToTheLargestAndCoverTheBody) {
  // As an element that plays on asks: each request where the last answer ended.
  constexpr std::uint64_t kSize = 40u << 20;
  const TMediaPieceSizes sizes;
  MediaPieces given;
  std::vector<std::uint64_t> pieces;
  // Each round begins where the last answer ended, so the pieces join without gap or overlap, and
  // the loop ends only once they reach the end of the body.
  for (std::uint64_t at = 3342336; at < kSize;) {
    auto* entry = new EntryStream("", kSize, {});
    const com::ComPtr<com::IStream> stream(entry);
    const cdp::Request request = Request(("bytes=" + std::to_string(at) + "-").c_str());
    rtl::String why;
    // RangeToTheEnd can be dereferenced without a check because the request built above has the
    // form "bytes=N-". The same MediaPieces serves every round, as it has to remember where the
    // last piece ended.
    const auto a = AnswerFor(request, Response(200, u"", stream), why, given.Next(request.url, *RangeToTheEnd(request), sizes));
    ASSERT_TRUE(a);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix: the answer begins at the byte asked for.
    ASSERT_EQ(HeaderOf(*a, "Content-Range").rfind("bytes " + std::to_string(at) + "-", 0), 0u) << at;
    pieces.push_back(a->body.size);
    at += a->body.size;
    // Stops the loop if an answer were empty and the position stood still.
    ASSERT_LT(pieces.size(), 100u) << "no end in sight";
  }
  EXPECT_EQ(pieces.front(), sizes.First);
  // The last piece is left out because the end of the body cuts it, so it may be smaller than the
  // one before.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i], pieces[i - 1]) << i;
    EXPECT_LE(pieces[i], sizes.Largest) << i;
  }
  // The largest within a few requests, and kept from there.
  ASSERT_GT(pieces.size(), 8u);
  // With the default sizes the pieces are 128, 256, 512 and then 928 KiB, so the fourth is the
  // first of the largest size.
  EXPECT_EQ(pieces[3], sizes.Largest);
}

TEST(WebResourceAdapter, ARangeOfABodyTooLargeToSendIsReadAndTheWholeBodyIsRefusedUnread) {
  const std::uint64_t huge = std::uint64_t{5} << 30;  // more than one message can carry
  rtl::String why;
  auto* entry = new EntryStream({}, huge, {});
  com::ComPtr<com::IStream> keep(entry);
  // The range begins at 4294967296, which is 2 to the 32nd, so a position kept in 32 bits would
  // wrap to 0 and Content-Range would show it.
  const auto part = AnswerFor(Request("bytes=4294967296-4294967395"), Response(200, u"", keep), why);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size, 100u);
  EXPECT_EQ(HeaderOf(*part, "Content-Range"), "bytes 4294967296-4294967395/5368709120");
  EXPECT_EQ(entry->read, 100u);

  // Back to the start, so that the refusal comes from the size and not from where the first
  // request left the stream.
  keep->Seek(0, com::STREAM_SEEK_SET, nullptr);
  EXPECT_FALSE(AnswerFor(Request(nullptr), Response(200, u"", keep), why));
  EXPECT_EQ(why, u"The response for http://belmarrow/sound.wav is too large for the browser engine");
  EXPECT_EQ(entry->read, 100u);  // nothing read for it
}

TEST(WebResourceAdapter, ABodyThatCannotBeReadWholeFailsTheRequest) {
  // Cases without a text of their own expect the general message. With readFailsAt 6, "bytes=2-7"
  // needs bytes up to position 8 and fails. With endsAt 8, "bytes=-3" starts at 7 and finds one
  // byte of three. When the stream gives a reason, that text replaces the general one.
  struct Case { const char* what; const char* range; EntryStream::Faults faults; const char16_t* why = u"The response for http://belmarrow/sound.wav could not be read"; } cases[] = {
      {"its size is unknown", nullptr, {.stat = true}},
      {"a seek to the range fails", "bytes=4-", {.seek = true}},
      {"a read fails", nullptr, {.readFailsAt = 6}},
      {"a read of the range fails", "bytes=2-7", {.readFailsAt = 6}},
      {"it ends before its size", nullptr, {.endsAt = 9}},
      {"it ends inside the range", "bytes=-3", {.endsAt = 8}},
      {"a read fails and the stream says why", "bytes=2-7", {.readFailsAt = 6, .why = u"The zip entry \"sound.wav\" fails its CRC-32 check"},
       u"The zip entry \"sound.wav\" fails its CRC-32 check"},
  };
  for (const auto& c : cases) {
    rtl::String why;
    // The stream says it has 10 bytes in each case except the one where Stat fails, so an early
    // end shows only while reading.
    EXPECT_FALSE(AnswerFor(Request(c.range), Response(200, u"", com::ComPtr<com::IStream>(new EntryStream("0123456789", 10, c.faults))), why)) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
  // Without faults, and without a body at all, the same requests are answered.
  rtl::String why;
  // The same kind of stream and range without faults is answered, so the failures above come from
  // the faults alone.
  EXPECT_TRUE(AnswerFor(Request("bytes=2-7"), Response(200, u"", com::ComPtr<com::IStream>(new EntryStream("0123456789", 10, {}))), why));
  const auto none = AnswerFor(Request(nullptr), Response(204, u"", {}), why);
  ASSERT_TRUE(none);
  // Having no body is not a failure to read one: the 204 is answered with a size of 0.
  EXPECT_EQ(none->body.size, 0u);
}
