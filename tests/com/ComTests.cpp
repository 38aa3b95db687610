#include <thread>

#include <gtest/gtest.h>

#include "platform/com/HResult.h"
#include "platform/com/Stream.h"
#include "platform/rtl/Exceptions.h"

using namespace com;

namespace {

// Counts how many streams are alive, to see when an adapter frees what it owns.
class CountedStream : public TMemoryStream {
 public:
  static inline std::atomic<int> alive{0};
  explicit CountedStream(rtl::TBytes b) : TMemoryStream(std::move(b)) { ++alive; }
  ~CountedStream() override { --alive; }
};

rtl::TBytes Bytes(const std::string& s) { return rtl::TBytes(s.begin(), s.end()); }

}  // namespace

TEST(OleCheck, RaisesTheCodeWithItsTextOrTheGenericOne) {
  EXPECT_NO_THROW(OleCheck(S_OK));
  EXPECT_NO_THROW(OleCheck(S_FALSE));
  struct Case { HRESULT hr; const char16_t* message; } cases[] = {
      {E_FAIL, u"Unspecified error"},
      {E_INVALIDARG, u"The parameter is incorrect"},
      {E_ACCESSDENIED, u"Access is denied"},
      {MakeHResult(0x8ABC0001), u"OLE error 8ABC0001"},
  };
  for (const auto& c : cases) {
    try {
      OleCheck(c.hr);
      ADD_FAILURE() << c.hr;
    } catch (const rtl::EOleSysError& e) {
      EXPECT_EQ(e.ErrorCode(), c.hr);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(StreamAdapter, ReadsSeeksAndFreesWhatItOwnsWithTheLastReference) {
  CountedStream::alive = 0;
  {
    ComPtr<IStream> s(new TStreamAdapter(new CountedStream(Bytes("hello world")), soOwned));
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize, 11u);
    char buf[8];
    ULONG got = 0;
    EXPECT_EQ(s->Read(buf, 5, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "hello");
    std::uint64_t pos = 0;
    EXPECT_EQ(s->Seek(-2, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos, 9u);
    EXPECT_EQ(s->Read(buf, 8, &got), S_FALSE);  // fewer than asked
    EXPECT_EQ(std::string(buf, got), "ld");
    EXPECT_NE(s->Seek(-1, STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    const auto all = ReadAll(s.get());
    EXPECT_EQ(std::string(all.begin(), all.end()), "hello world");
    EXPECT_EQ(CountedStream::alive, 1);
  }
  EXPECT_EQ(CountedStream::alive, 0);

  auto* borrowed = new CountedStream(Bytes("x"));
  { ComPtr<IStream> s(new TStreamAdapter(borrowed, soReference)); }
  EXPECT_EQ(CountedStream::alive, 1);  // a borrowed stream stays
  delete borrowed;
}

TEST(StreamAdapter, IsReleasedSafelyFromOtherThreads) {
  CountedStream::alive = 0;
  for (int round = 0; round < 50; ++round) {
    auto* adapter = new TStreamAdapter(new CountedStream(Bytes("body")), soOwned);
    ComPtr<IStream> keep(adapter);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copy = keep]() mutable {
        for (int i = 0; i < 200; ++i) { ComPtr<IStream> more = copy; }
      });
    }
    keep.Reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(CountedStream::alive, 0);
  }
}

TEST(StreamAdapter, LendsTheRestOfAMemoryStreamInPlaceAndOfNoOtherStream) {
  auto* memory = new TMemoryStream(Bytes("0123456789"));
  ComPtr<IStream> s(new TStreamAdapter(memory, soOwned));
  auto* contiguous = Supports<IContiguousStream>(s.get());
  ASSERT_NE(contiguous, nullptr);
  std::size_t size = 0;
  EXPECT_EQ(contiguous->ViewRest(size), memory->Memory().data());
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(s->Seek(4, STREAM_SEEK_SET, nullptr), S_OK);
  const std::uint8_t* rest = contiguous->ViewRest(size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest), size), "456789");
  ASSERT_EQ(s->Seek(20, STREAM_SEEK_SET, nullptr), S_OK);  // past the end: nothing is left
  EXPECT_NE(contiguous->ViewRest(size), nullptr);
  EXPECT_EQ(size, 0u);

  // A stream that holds its bytes some other way is read, not lent.
  struct Generated : TStream {
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t, DWORD) override { return 0; }
    std::uint64_t Size() const override { return 3; }
  };
  ComPtr<IStream> g(new TStreamAdapter(new Generated, soOwned));
  size = 99;
  EXPECT_EQ(Supports<IContiguousStream>(g.get())->ViewRest(size), nullptr);
}
