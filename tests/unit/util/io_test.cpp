/*
 * Tests the line reader, string reader and descriptor reader and writer from util/io. ChunkReader
 * is a fake source that hands out its text in small pieces, so each LineReader case runs with
 * chunk sizes 1, 3 and 100000 and must give the same lines whether a line spans many reads or
 * arrives in one. readAll drains a LineReader until it returns a line flagged eof; in every case
 * here that last line holds whatever text followed the final line feed, possibly none. The other
 * tests check that a source's error reaches the caller after the lines already complete, that Read
 * hands out buffered bytes before asking the source, and when UseLineReader reuses a reader or
 * wraps it.
 */
#include "util/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace portvane::util {
namespace {

// Hands out its text in pieces of at most `chunk` bytes, then fails with
// `fail_errno` (when set) instead of reporting the end; counts its reads.
class ChunkReader : public Reader {
 public:
  // With fail_errno left at 0, the reader reports the end by returning 0 once its text is used up,
  // and goes on returning 0.
  ChunkReader(std::string text, size_t chunk, int fail_errno = 0)
      : text_(std::move(text)), chunk_(chunk), fail_errno_(fail_errno) {}

  Result<size_t> Read(std::span<char> buffer) override {
    // Counted before the failure check, so a failing call counts too; the UseLineReader test uses
    // the count to show how many source reads the line reader made.
    ++reads_;
    // The failure only comes once every byte has been handed out, so the complete lines before it
    // are still delivered.
    if (pos_ == text_.size() && fail_errno_ != 0) {
      return Fail(Error::Sys("read", "/dev/stdin", fail_errno_));
    }
    // The smallest of buffer room, chunk and remaining text: "first\nsecond" with chunk 4 and a
    // large buffer gives "firs", "t\nse" and "cond", and the fourth call fails.
    size_t n = std::min({buffer.size(), chunk_, text_.size() - pos_});
    text_.copy(buffer.data(), n, pos_);
    pos_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string text_;
  size_t chunk_;
  int fail_errno_;
  size_t pos_ = 0;
  int reads_ = 0;
};

struct Want {
  std::string text;
  bool eof;
};

// A missing value is recorded as a failure but still ends the loop; stopping at the eof line keeps
// the count comparable with the expected list.
std::vector<Want> readAll(LineReader& reader) {
  std::vector<Want> lines;
  for (;;) {
    auto line = reader.ReadLine();
    EXPECT_TRUE(line.has_value());
    if (!line) break;
    lines.push_back({line->text, line->eof});
    if (line->eof) break;
  }
  return lines;
}

TEST(LineReaderTest, SplitsLines) {
  // A line of 10000 bytes, used both with and without a final line feed.
  const std::string kLong(10000, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<Want> want;
  };
  const std::vector<Case> kCases = {
      {"empty input", "", {{"", true}}},
      {"one line", "80\n", {{"80\n", false}, {"", true}}},
      {"last line without line feed", "a\nb", {{"a\n", false}, {"b", true}}},
      {"empty lines", "\n\n", {{"\n", false}, {"\n", false}, {"", true}}},
      {"carriage return kept", "y\r\nn\r\n", {{"y\r\n", false}, {"n\r\n", false}, {"", true}}},
      {"longer than the buffer",
       kLong + "\nend\n",
       {{kLong + "\n", false}, {"end\n", false}, {"", true}}},
      {"long without line feed", kLong, {{kLong, true}}},
      {"exactly the buffer",
       std::string(4095, 'y') + "\n",
       {{std::string(4095, 'y') + "\n", false}, {"", true}}},
  };
  for (const auto& c : kCases) {
    // Chunk 1 builds every line from one-byte reads, chunk 3 splits line feeds and "\r\n" pairs at
    // varying places, and chunk 100000 returns the whole input in one read.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ChunkReader source(c.input, chunk);
      LineReader reader(source);
      auto lines = readAll(reader);
      // ASSERT ends the whole test on a wrong count, so the indexing below never passes the end of
      // either list.
      ASSERT_EQ(lines.size(), c.want.size());
      for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, c.want[i].text) << "line " << i;
        EXPECT_EQ(lines[i].eof, c.want[i].eof) << "line " << i;
      }
    }
  }
}

TEST(LineReaderTest, ReadErrorSurfaces) {
  // Chunk 4 spreads "first\n" over two reads; "second" has no line feed, so the reader hits the
  // EIO failure while building it, and the error replaces the partial line.
  ChunkReader source("first\nsecond", 4, EIO);
  LineReader reader(source);
  auto first = reader.ReadLine();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "first\n");
  auto second = reader.ReadLine();
  ASSERT_FALSE(second.has_value());
  // The text is the operation, the path given to Error::Sys and the system's message for EIO.
  EXPECT_EQ(second.error().text(), "read /dev/stdin: Input/output error");
}

TEST(LineReaderTest, ReadServesBufferedBytesFirst) {
  // Chunk 100 brings the whole input in with the first read, so after "one\n" the text
  // "two\nthree" is already buffered and the source has only its end left to report.
  ChunkReader source("one\ntwo\nthree", 100);
  LineReader reader(source);
  auto line = reader.ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "one\n");
  std::string rest;
  // A 3-byte buffer forces several Read calls, so the buffered bytes are handed out across calls.
  char buf[3];
  for (;;) {
    auto n = reader.Read(buf);
    ASSERT_TRUE(n.has_value());
    // 0 means the input has ended.
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, "two\nthree");
}

TEST(LineReaderTest, UseLineReaderReusesASharedReader) {
  // Chunk 100 is larger than the whole input, so one source read fetches all three lines.
  ChunkReader source("8080\nexample.org\n80\n", 100);
  LineReader shared(source);
  std::unique_ptr<LineReader> owned;
  LineReader& first = UseLineReader(shared, owned);
  EXPECT_EQ(&first, &shared);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(first.ReadLine()->text, "8080\n");  // reads all three lines ahead
  // One source read shows that the shared reader holds the rest of the input; a fresh reader on
  // source would find nothing left.
  EXPECT_EQ(source.reads(), 1);

  // A second user of the same input still sees what was read ahead.
  std::unique_ptr<LineReader> owned2;
  // The same shared reader comes back again and owned2 stays empty, so its buffered lines are not
  // lost.
  LineReader& second = UseLineReader(shared, owned2);
  EXPECT_EQ(&second, &shared);
  EXPECT_EQ(second.ReadLine()->text, "example.org\n");
  EXPECT_EQ(second.ReadLine()->text, "80\n");
}

TEST(LineReaderTest, UseLineReaderWrapsOtherReaders) {
  ChunkReader source("a\nb\n", 100);
  std::unique_ptr<LineReader> owned;
  LineReader& reader = UseLineReader(source, owned);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(&reader, owned.get());
  // A plain Reader is wrapped in a new LineReader with the default buffer size, owned through
  // owned.
  EXPECT_EQ(reader.BufferSize(), LineReader::kDefaultSize);

  // A line reader with a small buffer is wrapped too, and its read-ahead is
  // served through the new reader.
  ChunkReader source2("x\ny\nz\n", 100);
  // A buffer of 16 bytes: UseLineReader does not hand this reader back itself but wraps it.
  LineReader small(source2, 16);
  EXPECT_EQ(small.ReadLine()->text, "x\n");
  std::unique_ptr<LineReader> owned2;
  LineReader& wrapper = UseLineReader(small, owned2);
  ASSERT_NE(owned2, nullptr);
  EXPECT_NE(&wrapper, &small);
  // "y\n" and "z\n" sit in small's buffer after its first read; the wrapper reads through small,
  // which serves those bytes before its source.
  EXPECT_EQ(wrapper.ReadLine()->text, "y\n");
  EXPECT_EQ(wrapper.ReadLine()->text, "z\n");
  EXPECT_TRUE(wrapper.ReadLine()->eof);
}

TEST(StringReaderTest, ReadsThenEnds) {
  // Five bytes through a 3-byte buffer: 3, then 2, then 0 for the end.
  StringReader reader("hello");
  char buf[3];
  EXPECT_EQ(*reader.Read(buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(*reader.Read(buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(*reader.Read(buf), 0u);
}

TEST(FdTest, PipeRoundTripAndErrors) {
  int fds[2];
  // A pipe gives real descriptors for FdWriter and FdReader.
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter writer(fds[1]);
  ASSERT_TRUE(writer.Write("line one\nline two").has_value());
  ::close(fds[1]);
  FdReader reader(fds[0]);
  LineReader lines(reader);
  EXPECT_EQ(lines.ReadLine()->text, "line one\n");
  auto last = lines.ReadLine();
  EXPECT_EQ(last->text, "line two");
  EXPECT_TRUE(last->eof);
  ::close(fds[0]);

  // Closed descriptors report the system's error with the descriptor's name.
  auto r = FdReader(fds[0]).Read(std::span<char>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read /dev/fd/" + std::to_string(fds[0]) + ": Bad file descriptor");
  auto w = FdWriter(fds[1]).Write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "write /dev/fd/" + std::to_string(fds[1]) + ": Bad file descriptor");
}

TEST(FdTest, IsTerminal) {
  StringWriter text;
  // A StringWriter has no descriptor and counts as no terminal.
  EXPECT_FALSE(IsTerminal(text));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(FdWriter(fds[1])));
  ::close(fds[0]);
  ::close(fds[1]);

  // A pseudo-terminal pair gives a terminal without one attached to the test; when the system
  // cannot provide one, the rest of the test is skipped.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  // The slave side is the terminal device whose descriptor IsTerminal must recognise.
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(IsTerminal(FdWriter(slave)));
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace portvane::util
