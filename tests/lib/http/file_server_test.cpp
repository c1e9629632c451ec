/*
 * Exercises http::fileServer, http::stripPrefix and http::serveContent by calling them directly
 * with a filled-in request, with no socket in between. The fixture lays out a temporary tree whose
 * files carry one known modification time, so that dates in headers can be compared as fixed
 * strings. Answers arrive either as a body or as a file descriptor with optional pieces, and
 * content() turns both into the bytes a client would get. The parameterised tests run tables of
 * content types and ranges through the same path. The tests at the end leave the file system out
 * and give serveContent its data from memory.
 */
#include "http/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Header = std::pair<std::string, std::string>;

// Mon, 02 Jan 2023 03:04:05 GMT
constexpr std::time_t kModTime = 1672628645;
// The same instant as kModTime, in the form the headers use; the two have to be changed together.
constexpr const char* kModDate = "Mon, 02 Jan 2023 03:04:05 GMT";
// The range tables count on these exact bytes: "world" is at 6-10 and the last five bytes are
// 28-32.
constexpr const char* kText = "hello world, this is a test file\n";  // 33 bytes

// Gives each test its own directory with root_ inside it. A secret file lies beside root_, within
// top_, so a request that climbed out of the root would have something to find.
class FileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the buffer it is given, so the string must be writable
    // and top_ can be set only afterwards.
    std::string pattern = (fs::path(testing::TempDir()) / "file_server_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    root_ = top_ / "root";
    fs::create_directory(root_);
    write("../secret.txt", "top secret\n");
    write("a.txt", kText);
  }
  void TearDown() override {
    std::error_code ignored;
    // Undoes the mode that the unreadable file test sets. In the other tests the file does not
    // exist, and the error code keeps that from throwing.
    fs::permissions(root_ / "locked.txt", fs::perms::owner_all, ignored);
    fs::remove_all(top_, ignored);
  }

  // A file below root with a known modification time.
  void write(const std::string& name, std::string_view content, long nanoseconds = 0) {
    fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement. Were it still open at the
    // next one, a late flush would move the modification time again.
    std::ofstream(path, std::ios::binary) << content;
    setTime(path, nanoseconds);
  }
  // Entries added afterwards change the directory's time, so a test that needs a known one must
  // call setTime again once the directory is filled.
  void mkdir(const std::string& name) {
    fs::create_directories(root_ / name);
    setTime(root_ / name, 0);
  }
  static void setTime(const fs::path& path, long nanoseconds) {
    // The first element is the access time, the second the modification time.
    timespec times[2] = {{kModTime, nanoseconds}, {kModTime, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Makes a new file server for each request, so nothing is kept open from one get() to the next.
  // Tests about kept files hold on to one handler and use call().
  http::Response get(std::string path, std::initializer_list<Header> headers = {}, std::string method = "GET",
                     std::string rawQuery = "") const {
    return call(http::fileServer(root_.string()), std::move(path), headers, std::move(method), std::move(rawQuery));
  }

  // Sets the path on the request as given, with no parsing or decoding, so tests can pass names
  // that no URL could carry literally.
  static http::Response call(const http::Handler& handler, std::string path, std::initializer_list<Header> headers,
                             std::string method = "GET", std::string rawQuery = "") {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.rawQuery = std::move(rawQuery);
    for (const auto& [name, value] : headers) request.headers.set(name, value);
    http::Response response;
    handler(request, response);
    return response;
  }

  // The bytes the server would send: the streamed file or the body.
  static std::string content(const http::Response& response) {
    if (!response.file) return response.body;
    // Reads at an explicit offset, which leaves the descriptor's own position alone. A short read
    // counts as a failure.
    auto read = [&](std::uint64_t offset, std::uint64_t length) {
      std::string data(length, '\0');
      EXPECT_EQ(::pread(response.file->fd.get(), data.data(), length, static_cast<off_t>(offset)),
                static_cast<ssize_t>(length));
      return data;
    };
    // Without pieces the file goes out from its start; a range therefore has to come with a piece
    // that holds its offset.
    if (response.file->pieces.empty()) return read(0, response.file->size);
    std::string data;
    // Each piece is some literal text, such as the headers of a part, followed by a stretch of the
    // file. The size of the answer counts both.
    for (const auto& piece : response.file->pieces) data += piece.text + read(piece.offset, piece.length);
    EXPECT_EQ(data.size(), response.file->size);
    return data;
  }

  // Tells an absent header from one that is present but empty.
  static std::string header(const http::Response& response, std::string_view name) {
    return response.headers.has(name) ? std::string(response.headers.get(name)) : "<none>";
  }

  fs::path top_;
  fs::path root_;
};

TEST_F(FileServerTest, AnswersAWholeFileWithItsHeaders) {
  auto response = get("/a.txt");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(content(response), kText);
  EXPECT_EQ(header(response, "Last-Modified"), kModDate);
  EXPECT_EQ(header(response, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(response, "Content-Length"), "33");
}

TEST_F(FileServerTest, StreamsALargeFileFromItsDescriptor) {
  const std::string big(100 * 1024, 'b');
  write("big.txt", big);
  auto response = get("/big.txt");
  EXPECT_EQ(response.status, 200u);
  // Stops the test here if there is no file, since the next lines dereference it.
  ASSERT_TRUE(response.file.has_value());
  EXPECT_EQ(response.file->size, big.size());
  EXPECT_EQ(content(response), big);
  EXPECT_EQ(header(response, "Content-Length"), std::to_string(big.size()));
}

// Small files stay open between requests; whatever happens at the path must show at the next one.
TEST_F(FileServerTest, AFileKeptOpenShowsEditsReplacementsAndRemoval) {
  // One handler serves the whole sequence; get() would start afresh each time and could never show
  // a stale file.
  const http::Handler handler = http::fileServer(root_.string());
  auto fetch = [&handler] { return call(handler, "/a.txt", {}); };
  EXPECT_EQ(content(fetch()), kText);
  // The second request is the first that can meet a file already open.
  EXPECT_EQ(content(fetch()), kText);

  // Rewrites the same file, with a time that differs by 7 nanoseconds within the same second. The
  // length changes too, from 33 bytes to 16.
  write("a.txt", "edited in place\n", 7);
  auto edited = fetch();
  EXPECT_EQ(content(edited), "edited in place\n");
  EXPECT_EQ(header(edited, "Content-Length"), "16");

  // The rename puts a different file at the path, while its modification time is the usual one,
  // equal to that of the original a.txt.
  write("new.txt", "put there by rename\n");
  fs::rename(root_ / "new.txt", root_ / "a.txt");
  EXPECT_EQ(content(fetch()), "put there by rename\n");

  fs::remove(root_ / "a.txt");
  EXPECT_EQ(fetch().status, 404u);
  // The name now belongs to a directory, which has to be noticed as well: the answer is a redirect
  // to the name with a slash.
  fs::create_directory(root_ / "a.txt");
  EXPECT_EQ(header(fetch(), "Location"), "a.txt/");
  fs::remove(root_ / "a.txt");
  write("a.txt", kText);
  EXPECT_EQ(content(fetch()), kText);
}

TEST_F(FileServerTest, ThreadsShareTheKeptFilesWhileOneIsReplaced) {
  write("b.txt", "bee\n");
  const http::Handler handler = http::fileServer(root_.string());
  // One counter for each thread, and the vector does not grow, so no two threads write to the same
  // element.
  std::vector<int> wrong(8);
  {
    // The threads join when this vector goes out of scope at the end of the block, before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (t == 0) {  // one thread keeps putting a new b.txt in place, the others read both
            // Written under another name first, because writing over b.txt would truncate it and
            // readers could see it empty. The rename swaps it in one step, and old and new hold
            // the same text, so a reader has one right answer throughout.
            write("b.new", "bee\n");
            fs::rename(root_ / "b.new", root_ / "b.txt");
          }
          if (content(call(handler, "/a.txt", {})) != kText) ++wrong[t];
          if (content(call(handler, "/b.txt", {})) != "bee\n") ++wrong[t];
        }
      });
  }
  for (const int w : wrong) EXPECT_EQ(w, 0);
}

TEST_F(FileServerTest, HeadAnswersLikeGet) {
  auto response = get("/a.txt", {}, "HEAD");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(header(response, "Content-Length"), "33");
  EXPECT_EQ(header(response, "Last-Modified"), kModDate);
}

// A file to create and request by name, and the Content-Type it should get.
struct TypeCase {
  std::string name;
  std::string content;
  std::string type;
};
// GoogleTest finds this by argument type and uses it to label a case; otherwise it would print the
// raw bytes of the struct.
void PrintTo(const TypeCase& c, std::ostream* out) { *out << c.name; }

// Combining the fixture with the parameter interface gives each case a fresh tree.
class ContentTypes : public FileServerTest, public testing::WithParamInterface<TypeCase> {};

TEST_P(ContentTypes, ComeFromTheExtensionElseFromTheContent) {
  const auto& c = GetParam();
  write(c.name, c.content);
  auto response = get("/" + c.name);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(header(response, "Content-Type"), c.type);
}

// Most contents are a bare "x", which could not be sniffed as an image or a stylesheet, so those
// types must come from the extension. S.CSS shows that its case does not matter, and "note." that
// a trailing dot counts as no known extension. The binary sample needs its explicit length, since
// it starts with a NUL that would otherwise end the string.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentTypes,
    testing::Values(
        TypeCase{"s.css", "body{}", "text/css; charset=utf-8"}, TypeCase{"S.CSS", "body{}", "text/css; charset=utf-8"},
        TypeCase{"p.html", "x", "text/html; charset=utf-8"}, TypeCase{"p.htm", "x", "text/html; charset=utf-8"},
        TypeCase{"app.min.js", "x", "text/javascript; charset=utf-8"},
        TypeCase{"m.mjs", "x", "text/javascript; charset=utf-8"}, TypeCase{"d.json", "{}", "application/json"},
        TypeCase{"i.png", "x", "image/png"}, TypeCase{"i.jpg", "x", "image/jpeg"},
        TypeCase{"i.jpeg", "x", "image/jpeg"}, TypeCase{"i.gif", "x", "image/gif"},
        TypeCase{"i.svg", "x", "image/svg+xml"}, TypeCase{"i.webp", "x", "image/webp"},
        TypeCase{"i.avif", "x", "image/avif"}, TypeCase{"w.wasm", "x", "application/wasm"},
        TypeCase{"d.pdf", "x", "application/pdf"}, TypeCase{"f.xml", "x", "text/xml; charset=utf-8"},
        // No extension, or one nobody knows: sniffed from the first bytes.
        TypeCase{"page", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
        TypeCase{"blob.zzunknown", std::string("\x00\x01\x02", 3), "application/octet-stream"},
        TypeCase{"note.", "plain words", "text/plain; charset=utf-8"}));

TEST_F(FileServerTest, ModifiedSinceAnswers304WithoutRepresentationHeaders) {
  // The first three are one instant in the three date forms HTTP accepts; the fourth is a later
  // day, which also means not modified since.
  for (const char* since :
       {kModDate, "Monday, 02-Jan-23 03:04:05 GMT", "Mon Jan  2 03:04:05 2023", "Tue, 03 Jan 2023 00:00:00 GMT"}) {
    auto response = get("/a.txt", {{"If-Modified-Since", since}});
    EXPECT_EQ(response.status, 304u) << since;
    EXPECT_EQ(content(response), "");
    EXPECT_EQ(header(response, "Content-Type"), "<none>");
    EXPECT_EQ(header(response, "Content-Length"), "<none>");
    EXPECT_EQ(header(response, "Last-Modified"), kModDate);
  }
}

TEST_F(FileServerTest, ModifiedSinceComparesWholeSeconds) {
  // The file is 0.9 seconds newer than the date in the request. The header cannot express
  // fractions, so an exact comparison would send the file again each time.
  write("late.txt", "x", 900'000'000);
  EXPECT_EQ(get("/late.txt", {{"If-Modified-Since", kModDate}}).status, 304u);
}

TEST_F(FileServerTest, ModifiedSinceIsIgnoredWhenOlderInvalidOrNotAGet) {
  // One second before the file's time, so the file counts as modified.
  EXPECT_EQ(get("/a.txt", {{"If-Modified-Since", "Mon, 02 Jan 2023 03:04:04 GMT"}}).status, 200u);
  EXPECT_EQ(get("/a.txt", {{"If-Modified-Since", "yesterday"}}).status, 200u);
  EXPECT_EQ(get("/a.txt", {{"If-Modified-Since", kModDate}}, "POST").status, 200u);
  // An entity-tag condition takes precedence; we have no tags, so it never matches.
  EXPECT_EQ(get("/a.txt", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModDate}}).status, 200u);
  // The star stands for any existing representation, so it matches even without tags.
  EXPECT_EQ(get("/a.txt", {{"If-None-Match", "*"}}).status, 304u);
}

TEST_F(FileServerTest, FailedPreconditionsAnswer412) {
  // With no tags to compare, a named tag cannot match and the precondition fails; the star further
  // down passes because the file exists.
  EXPECT_EQ(get("/a.txt", {{"If-Match", "\"x\""}}).status, 412u);
  // One second too early fails, while a date equal to the file's own passes.
  EXPECT_EQ(get("/a.txt", {{"If-Unmodified-Since", "Mon, 02 Jan 2023 03:04:04 GMT"}}).status, 412u);
  EXPECT_EQ(get("/a.txt", {{"If-Unmodified-Since", kModDate}}).status, 200u);
  EXPECT_EQ(get("/a.txt", {{"If-Match", "*"}}).status, 200u);
}

// One Range header for the 33 bytes of a.txt and the answer it should get.
struct RangeCase {
  std::string range;
  unsigned status;
  std::string body;          // for 200 the whole file
  std::string contentRange;  // "<none>" when absent
};
void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.range; }

class Ranges : public FileServerTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, AnswerPartsOrTheirFailure) {
  const auto& c = GetParam();
  auto response = get("/a.txt", {{"Range", c.range}});
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(content(response), c.body);
  EXPECT_EQ(header(response, "Content-Range"), c.contentRange);
  // A 416 carries an error message in place of the file, so its type is that of the message.
  if (c.status == 416) {
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
  } else {
    EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(header(response, "Accept-Ranges"), "bytes");
  }
}

// A suffix counts from the end: -5 starts at 33 - 5 = 28. An end past the file is cut to 32, and a
// suffix longer than the file begins at 0, still as a 206. A well-formed range that selects
// nothing, such as 33- or -0, gets a 416 whose Content-Range gives the size. One that cannot be
// parsed, or whose end comes before its start, gets a 416 without it.
INSTANTIATE_TEST_SUITE_P(
    Table, Ranges,
    testing::Values(
        RangeCase{"bytes=0-4", 206, "hello", "bytes 0-4/33"}, RangeCase{"bytes=6-10", 206, "world", "bytes 6-10/33"},
        RangeCase{"bytes=-5", 206, "file\n", "bytes 28-32/33"}, RangeCase{"bytes=28-", 206, "file\n", "bytes 28-32/33"},
        RangeCase{"bytes=28-1000", 206, "file\n", "bytes 28-32/33"},
        RangeCase{"bytes=-1000", 206, kText, "bytes 0-32/33"}, RangeCase{"bytes=0-", 206, kText, "bytes 0-32/33"},
        RangeCase{"bytes= 0 - 4 ,", 206, "hello", "bytes 0-4/33"},
        // Overlapping parts larger than the file: the whole file, once.
        RangeCase{"bytes=0-,0-", 200, kText, "<none>"},
        RangeCase{"bytes=33-", 416, "invalid range: failed to overlap\n", "bytes */33"},
        RangeCase{"bytes=50-60,40-", 416, "invalid range: failed to overlap\n", "bytes */33"},
        RangeCase{"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */33"},
        RangeCase{"bytes=5-2", 416, "invalid range\n", "<none>"},
        RangeCase{"bytes=x", 416, "invalid range\n", "<none>"},
        RangeCase{"bytes=--5", 416, "invalid range\n", "<none>"},
        RangeCase{"items=0-4", 416, "invalid range\n", "<none>"}));

// A text file of n bytes whose every line tells its place.
std::string numbered(std::size_t n) {
  // Each line holds the offset at which it starts: 0, 2, 4, 6, 8, 10, 13, 16 and so on. A slice
  // taken from the wrong place therefore differs from the right one.
  std::string text;
  while (text.size() < n) text += std::to_string(text.size()) + "\n";
  // The last number may run past n, so the text is cut to the exact length.
  text.resize(n);
  return text;
}

// The multipart/byteranges body of these ranges ("a-b") of text, for the answer's boundary.
std::string multipart(const http::Response& response, const std::string& text,
                      const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  // The boundary is taken from the answer itself and the expected body is then built around it, so
  // the comparison does not depend on its value.
  const std::string type(response.headers.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  EXPECT_TRUE(type.starts_with(prefix)) << type;
  // The smaller of the two lengths keeps substr from throwing when the type is shorter than the
  // prefix; the expectation above has already failed by then.
  const std::string boundary = type.substr(std::min(prefix.size(), type.size()));
  EXPECT_EQ(boundary.size(), 60u);
  std::string body;
  for (auto [first, last] : ranges) {
    // The first delimiter opens the body without a line break before it; later ones need one to
    // end the previous part. Both ends of a range are inclusive, so 3-4 takes 4 - 3 + 1 = 2 bytes.
    body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
            std::to_string(last) + "/" + std::to_string(text.size()) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text.substr(first, last - first + 1);
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

TEST_F(FileServerTest, SeveralRangesMakeAMultipartAnswer) {
  const std::string text = numbered(4096);
  write("n.txt", text);
  // Byte 2 lies between the ranges and belongs to neither, which keeps them from being joined into
  // one.
  auto response = get("/n.txt", {{"Range", "bytes=0-1,3-4"}});
  ASSERT_EQ(response.status, 206u);
  EXPECT_EQ(response.body, multipart(response, text, {{0, 1}, {3, 4}}));
  EXPECT_EQ(header(response, "Content-Length"), std::to_string(response.body.size()));
  // An answer this small is put together in the body, not streamed in pieces.
  EXPECT_FALSE(response.file.has_value());
}

// One Range header for a 4096-byte file, with the ranges expected once the server has sorted and
// joined them.
struct MultiRangeCase {
  std::string range;
  unsigned status;
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // one: a single-range answer; none: the whole
};
// Cut to 80 characters because the generated headers are long.
void PrintTo(const MultiRangeCase& c, std::ostream* out) { *out << c.range.substr(0, 80); }

// Builds ranges of five bytes with gaps of five between them, so none can be joined: a count of 2
// gives bytes=0-4,10-14.
std::string disjoint(int count) {
  std::string ranges = "bytes=";
  for (int i = 0; i < count; ++i) ranges += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 4);
  return ranges;
}

class MultiRanges : public FileServerTest, public testing::WithParamInterface<MultiRangeCase> {};

TEST_P(MultiRanges, AreJoinedSortedAndBounded) {
  const std::string text = numbered(4096);
  write("n.txt", text);
  const auto& c = GetParam();
  auto response = get("/n.txt", {{"Range", c.range}});
  ASSERT_EQ(response.status, c.status);
  const std::string body = content(response);
  // The number of expected parts decides the form of the answer: none means the plain file, one a
  // single range with its own Content-Range header, and more a multipart body.
  if (c.parts.empty()) {
    EXPECT_EQ(body, text);
    EXPECT_EQ(header(response, "Content-Range"), "<none>");
  } else if (c.parts.size() == 1) {
    auto [first, last] = c.parts[0];
    EXPECT_EQ(body, text.substr(first, last - first + 1));
    EXPECT_EQ(header(response, "Content-Range"),
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/4096");
  } else {
    EXPECT_EQ(body, multipart(response, text, c.parts));
  }
  EXPECT_EQ(header(response, "Content-Length"), std::to_string(body.size()));
}

// The parts that disjoint(count) asks for; the two must use the same step and length.
std::vector<std::pair<std::size_t, std::size_t>> disjointParts(int count) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  for (int i = 0; i < count; ++i) parts.emplace_back(i * 10, i * 10 + 4);
  return parts;
}

// Ranges that overlap or merely touch become one: 0-9 with 10-19 is 0-19. They come out in file
// order even when asked for in another. The suffix -10 means 4086-4095 here and overlaps
// 4000-4089, which gives 4000-4095. Sixteen separate ranges are still answered in parts, while
// seventeen get the whole file.
INSTANTIATE_TEST_SUITE_P(Table, MultiRanges,
                         testing::Values(MultiRangeCase{"bytes=0-9,5-14", 206, {{0, 14}}},
                                         MultiRangeCase{"bytes=0-9,10-19", 206, {{0, 19}}},
                                         MultiRangeCase{"bytes=100-199,0-9,150-299", 206, {{0, 9}, {100, 299}}},
                                         MultiRangeCase{"bytes=20-29,0-9", 206, {{0, 9}, {20, 29}}},
                                         MultiRangeCase{"bytes=-10,4000-4089", 206, {{4000, 4095}}},
                                         MultiRangeCase{disjoint(16), 206, disjointParts(16)},
                                         MultiRangeCase{disjoint(17), 200, {}},
                                         // Each part's headers cost more than its five bytes: the whole is smaller.
                                         MultiRangeCase{disjoint(16) + ",3000-3099", 200, {}}));

TEST_F(FileServerTest, PartsThatWouldOutgrowTheWholeGetTheWhole) {
  // Four bytes in two parts, but with their headers longer than the 33 of the file.
  auto response = get("/a.txt", {{"Range", "bytes=0-1,3-4"}});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(content(response), kText);
  EXPECT_EQ(header(response, "Content-Range"), "<none>");
}

TEST_F(FileServerTest, RangesOfALargeFileAreStreamedFromIt) {
  const std::string text = numbered(1 << 20);
  write("big.txt", text);
  // The second and third overlap and join to 0-100001, which is sent first although the range at
  // 200000 was asked for first.
  auto several = get("/big.txt", {{"Range", "bytes=200000-299999,0-99999,50000-100001"}});
  ASSERT_EQ(several.status, 206u);
  ASSERT_TRUE(several.file.has_value());
  EXPECT_EQ(several.body, "");
  EXPECT_EQ(content(several), multipart(several, text, {{0, 100001}, {200000, 299999}}));
  // The size counts the boundaries and part headers as well as the bytes from the file.
  EXPECT_EQ(header(several, "Content-Length"), std::to_string(several.file->size));

  auto one = get("/big.txt", {{"Range", "bytes=100000-399999"}});
  ASSERT_EQ(one.status, 206u);
  ASSERT_TRUE(one.file.has_value());
  // content() would read from offset 0 if there were no piece, so this also shows that the answer
  // carries its starting offset.
  EXPECT_EQ(content(one), text.substr(100000, 300000));
  EXPECT_EQ(header(one, "Content-Range"), "bytes 100000-399999/1048576");
  EXPECT_EQ(header(one, "Content-Length"), "300000");
}

TEST_F(FileServerTest, IfRangeHonoursTheRangeOnlyForTheCurrentDate) {
  EXPECT_EQ(get("/a.txt", {{"Range", "bytes=0-4"}, {"If-Range", kModDate}}).status, 206u);
  // Any date other than the file's own, even an earlier one, drops the range and sends the whole
  // file. So does a tag, as there is none to match.
  EXPECT_EQ(get("/a.txt", {{"Range", "bytes=0-4"}, {"If-Range", "Sun, 01 Jan 2023 00:00:00 GMT"}}).status, 200u);
  EXPECT_EQ(get("/a.txt", {{"Range", "bytes=0-4"}, {"If-Range", "\"tag\""}}).status, 200u);
}

TEST_F(FileServerTest, EmptyFileIgnoresRanges) {
  write("empty.txt", "");
  // No range can overlap an empty file, yet the answer is a 200 rather than a 416.
  auto response = get("/empty.txt", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(header(response, "Content-Length"), "0");
}

TEST_F(FileServerTest, HugeRangesGetTheWholeFileStreamed) {
  // Sparse: large on paper, nothing on disk.
  const fs::path big = root_ / "big.bin";
  std::ofstream(big, std::ios::binary).close();
  // Grows the empty file to 64 MiB by setting its length, without writing the data.
  fs::resize_file(big, 64u << 20);
  // The same header on the 33-byte file is answered with a 206; here the answer is a plain 200
  // with the file attached.
  auto whole = get("/big.bin", {{"Range", "bytes=0-"}});
  EXPECT_EQ(whole.status, 200u);
  ASSERT_TRUE(whole.file.has_value());
  EXPECT_EQ(whole.file->size, 64u << 20);
  EXPECT_EQ(whole.body, "");

  auto part = get("/big.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206u);
  // A hundred bytes are few enough to arrive in the body even from a file this large. The
  // unwritten stretch reads as zeros.
  EXPECT_EQ(part.body, std::string(100, '\0'));
}

TEST_F(FileServerTest, SpecialFilesAreNotServed) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(get("/pipe").status, 404u);  // and it does not block waiting for a writer
}

TEST_F(FileServerTest, DirectoriesRedirectRelativeToTheRequest) {
  mkdir("sub");
  // The line break in the query must come out percent-encoded, or it would end the Location header
  // early.
  auto response = get("/sub", {}, "GET", "x=1&y=\r\n");
  EXPECT_EQ(response.status, 301u);
  EXPECT_EQ(header(response, "Location"), "sub/?x=1&y=%0D%0A");
  EXPECT_EQ(response.body, "");

  // A question mark in a directory's name has to be encoded, since a client would otherwise take
  // the rest as a query.
  mkdir("a b?c");
  EXPECT_EQ(header(get("/a b?c"), "Location"), "a%20b%3Fc/");
  // A file asked for with a trailing slash is sent back to its plain name. From /a.txt/ the target
  // ../a.txt resolves to /a.txt.
  EXPECT_EQ(header(get("/a.txt/"), "Location"), "../a.txt");
}

TEST_F(FileServerTest, IndexHtmlIsTheDirectoryAndRedirectsToIt) {
  write("sub/index.html", "<p>index</p>");
  auto response = get("/sub/");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(content(response), "<p>index</p>");
  EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");

  // Just the first of these exists. The redirect follows from the last part of the path, whether
  // or not there is such a file.
  for (const char* path : {"/sub/index.html", "/index.html", "/missing/index.html"}) {
    auto redirect = get(path, {}, "GET", "q=1");
    EXPECT_EQ(redirect.status, 301u) << path;
    EXPECT_EQ(header(redirect, "Location"), "./?q=1") << path;
  }
}

TEST_F(FileServerTest, ListsADirectoryEscapingNamesAndLinks) {
  mkdir("list");
  // These names hold characters with a meaning in HTML, in URLs or in both.
  for (const char* name : {"b.txt", "a&b<i>\"'.txt", "q?x#y", "c:d", "*", "sp ace"})
    write(std::string("list/") + name, "");
  mkdir("list/dir");
  mkdir("list/a");
  // Creating the entries has moved the directory's own time, so it is set again for the
  // Last-Modified check.
  setTime(root_ / "list", 0);
  auto response = get("/list/");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(response, "Last-Modified"), kModDate);
  // Links are percent-encoded, while the visible names are escaped for HTML. A colon would make
  // "c:d" look like a URL scheme, hence the ./ in front. Order goes by the bare name, before the
  // slash is added: "a" precedes "a&b" although / sorts after &.
  EXPECT_EQ(response.body,
            "<pre>\n"
            "<a href=\"*\">*</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a&b%3Ci%3E%22%27.txt\">a&amp;b&lt;i&gt;&#34;&#39;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"q%3Fx%23y\">q?x#y</a>\n"
            "<a href=\"sp%20ace\">sp ace</a>\n"
            "</pre>\n");
  EXPECT_EQ(get("/list/", {{"If-Modified-Since", kModDate}}).status, 304u);
}

TEST_F(FileServerTest, MissingFilesAnswer404) {
  // A missing name, a path that goes on below a regular file, and a missing directory must look
  // the same to the client.
  for (const char* path : {"/nope", "/a.txt/more", "/no/such/dir/"}) {
    auto response = get(path);
    EXPECT_EQ(response.status, 404u) << path;
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(FileServerTest, UnreadableFileAnswers403) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: file permissions do not stop root";
  write("locked.txt", "x");
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  auto response = get("/locked.txt");
  EXPECT_EQ(response.status, 403u);
  EXPECT_EQ(response.body, "403 Forbidden\n");
}

TEST_F(FileServerTest, OtherOpenFailuresAnswer500) {
  // A name longer than any file system allows fails neither as missing nor as forbidden.
  auto response = get("/" + std::string(5000, 'n'));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "500 Internal Server Error\n");
}

TEST_F(FileServerTest, NothingOutsideTheRootCanBeNamed) {
  const std::string outside = (top_ / "secret.txt").string();
  // Paths as the server hands them over: already percent-decoded once.
  const std::vector<std::string> paths = {"/../secret.txt",
                                          "../secret.txt",
                                          "/a/../../secret.txt",
                                          "/./../../../secret.txt",
                                          "/%2e%2e/secret.txt",
                                          "/%252e%252e/secret.txt",
                                          "/..%2fsecret.txt",
                                          "/..\\secret.txt",
                                          "\\..\\secret.txt",
                                          std::string("/\0/../../secret.txt", 19),
                                          std::string("/secret.txt\0.png", 16),
                                          outside,
                                          "/" + outside,
                                          "//../secret.txt"};
  for (const auto& path : paths) {
    auto response = get(path);
    EXPECT_EQ(response.status, 404u) << testing::PrintToString(path);
    EXPECT_EQ(content(response).find("top secret"), std::string::npos) << testing::PrintToString(path);
  }
}

TEST_F(FileServerTest, FollowsSymlinksInsideTheRoot) {
  fs::create_symlink("a.txt", root_ / "link.txt");
  EXPECT_EQ(content(get("/link.txt")), kText);
}

TEST_F(FileServerTest, StripPrefixRemovesThePrefixOrAnswers404) {
  write("css/site.css", "body{}");
  // Taking the prefix off leaves css/site.css, without a leading slash, and the file server has to
  // accept that.
  auto handler = http::stripPrefix("/static/", http::fileServer(root_.string()));
  auto response = call(handler, "/static/css/site.css", {});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(content(response), "body{}");

  // The file exists under the root, but a path without the prefix does not get through to it.
  auto missing = call(handler, "/css/site.css", {});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // The request is kept here, unlike in call(), to see that the caller's path is unchanged once
  // the handler returns.
  http::Request request;
  request.method = "GET";
  request.path = "/static/css/site.css";
  http::Response ignored;
  handler(request, ignored);
  EXPECT_EQ(request.path, "/static/css/site.css");
}

TEST_F(FileServerTest, RootWithTrailingSlashServesTheSame) {
  EXPECT_EQ(content(call(http::fileServer(root_.string() + "/"), "/a.txt", {})), kText);
  // With / as the root, the full path of the file is also its request path.
  EXPECT_EQ(content(call(http::fileServer("/"), (root_ / "a.txt").string(), {})), kText);
}

// ---- serveContent ----

http::Response serve(std::string_view name, std::optional<std::chrono::system_clock::time_point> modTime,
                     std::string_view data, std::initializer_list<Header> headers = {}, std::string presetType = "") {
  http::Request request;
  request.method = "GET";
  for (const auto& [key, value] : headers) request.headers.set(key, value);
  http::Response response;
  // Has to be set before serveContent runs, which is where a preset type is kept or a missing one
  // is worked out.
  if (!presetType.empty()) response.set("Content-Type", presetType);
  http::serveContent(request, response, name, modTime, data);
  return response;
}

// Does for the tests without a fixture what FileServerTest::header does for the others.
std::string headerOf(const http::Response& response, std::string_view name) {
  return response.headers.has(name) ? std::string(response.headers.get(name)) : "<none>";
}

TEST(ServeContent, WithoutModTimeHasNoLastModified) {
  // With no name to go by, the type comes from the PNG signature. Its eight bytes and the four
  // dots make the length of 12.
  auto response = serve("", std::nullopt, "\x89PNG\r\n\x1a\n....");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "\x89PNG\r\n\x1a\n....");
  EXPECT_EQ(headerOf(response, "Content-Type"), "image/png");
  EXPECT_EQ(headerOf(response, "Content-Length"), "12");
  EXPECT_EQ(headerOf(response, "Last-Modified"), "<none>");
  // Without a time to compare, the condition cannot hold and the content is sent.
  EXPECT_EQ(serve("", std::nullopt, "abc", {{"If-Modified-Since", kModDate}}).status, 200u);
}

TEST(ServeContent, KeepsAPresetTypeAndUsesTheNameBeforeSniffing) {
  // The order of preference is a type already set, then the name's extension, then the content.
  // Empty content without a name ends up as plain text.
  EXPECT_EQ(headerOf(serve("x.wav", std::nullopt, "RIFF", {}, "audio/x-wav"), "Content-Type"), "audio/x-wav");
  EXPECT_EQ(headerOf(serve("x.css", std::nullopt, "<html>"), "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(headerOf(serve("", std::nullopt, ""), "Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServeContent, EmptyContentIsA200WhateverTheRange) {
  // A range beginning at 0 would lie outside zero bytes, but empty content is answered before that
  // can become a 416.
  auto response = serve("", std::nullopt, "", {{"Range", "bytes=0-99"}}, "image/png");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(headerOf(response, "Content-Length"), "0");
}

TEST(ServeContent, HonoursRangesAndModTime) {
  // The extra 250 milliseconds do not show in Last-Modified, and a client that sends that date
  // back must still get a 304.
  const auto modTime = std::chrono::system_clock::from_time_t(kModTime) + std::chrono::milliseconds(250);
  auto part = serve("a.txt", modTime, kText, {{"Range", "bytes=-5"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "file\n");
  EXPECT_EQ(headerOf(part, "Content-Range"), "bytes 28-32/33");
  EXPECT_EQ(headerOf(part, "Last-Modified"), kModDate);

  EXPECT_EQ(serve("a.txt", modTime, kText, {{"If-Modified-Since", kModDate}}).status, 304u);
  auto unsatisfiable = serve("a.txt", modTime, kText, {{"Range", "bytes=40-"}});
  EXPECT_EQ(unsatisfiable.status, 416u);
  EXPECT_EQ(headerOf(unsatisfiable, "Content-Range"), "bytes */33");
}

TEST(ServeContent, ContentTakenWholeAnswersAsACopyDoes) {
  const auto modTime = std::chrono::system_clock::from_time_t(kModTime);
  // One request for each kind of answer: the whole, a part, a range out of reach and not modified.
  const std::vector<std::vector<Header>> requests = {
      {}, {{"Range", "bytes=-5"}}, {{"Range", "bytes=40-"}}, {{"If-Modified-Since", kModDate}}};
  // Copies the fields into a list, so the comparison covers their order as well as names and
  // values.
  const auto fields = [](const http::Response& response) {
    std::vector<Header> out;
    for (const auto& field : response.headers) out.emplace_back(field.name, field.value);
    return out;
  };
  for (const auto& headers : requests) {
    http::Request request;
    request.method = "GET";
    for (const auto& [key, value] : headers) request.headers.set(key, value);
    http::Response copied, taken;
    // The string_view call leaves the data with the caller, while the std::string call below hands
    // over a string of its own. The client must not see a difference.
    http::serveContent(request, copied, "a.txt", modTime, std::string_view(kText));
    http::serveContent(request, taken, "a.txt", modTime, std::string(kText));
    EXPECT_EQ(taken.status, copied.status);
    EXPECT_EQ(taken.body, copied.body);
    EXPECT_EQ(fields(taken), fields(copied));
  }
}

TEST(ServeContent, EpochModTimeCountsAsUnknown) {
  // A time of zero is treated as no time given, so no 1970 date is sent.
  auto response = serve("a.txt", std::chrono::system_clock::from_time_t(0), kText);
  EXPECT_EQ(headerOf(response, "Last-Modified"), "<none>");
}

}  // namespace
