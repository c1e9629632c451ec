/*
 * Turns handler responses into finished answers and checks the header text, the body, the file to
 * send and whether the connection stays open. The Exchange stands for what the request
 * contributes: version, HEAD and keep-alive. Headers are compared whole in one test and by single
 * lines in the others, where the Date line does no harm.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "answer.hpp"

namespace {

using http::Exchange;
using http::finishAnswer;
using http::Response;

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The header without its Date line, which changes every second.
std::string withoutDate(std::string header) {
  // The search for the end starts past the line's own leading break, so the erased part stops
  // before the break that begins the next line.
  auto at = header.find("\r\nDate: ");
  if (at != std::string::npos) header.erase(at, header.find("\r\n", at + 2) - at);
  return header;
}

TEST(FinishAnswer, FillsTypeLengthAndConnectionByVersion) {
  struct Case {
    unsigned version;
    bool keepAlive;
    std::string want;
  };
  // A Connection line is expected only where the wish differs from the version's default: "close"
  // for 1.1, "keep-alive" for 1.0.
  for (const auto& c : {
           Case{11, true, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 7\r\n\r\n"},
           Case{11, false,
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                "Content-Length: 7\r\n\r\n"},
           Case{10, true,
                "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: keep-alive\r\n"
                "Content-Length: 7\r\n\r\n"},
           Case{10, false, "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 7\r\n\r\n"},
       }) {
    auto answer = finishAnswer(text(200, "<html>x"), Exchange{.version = c.version, .keepAlive = c.keepAlive});
    EXPECT_EQ(withoutDate(answer.header), c.want) << c.version << c.keepAlive;
    EXPECT_EQ(answer.body, "<html>x");
    EXPECT_EQ(answer.keepAlive, c.keepAlive);
  }
}

TEST(FinishAnswer, AHandlersCloseEndsTheConnectionAndLineBreaksCannotSplitTheHeader) {
  auto response = text(200, "hi");
  response.set("Content-Type", "text/plain");
  response.set("Connection", "close");
  // Carriage return and line feed each become a space, hence the two spaces expected below and no
  // second header line.
  response.set("X-Injected", "a\r\nSet-Cookie: evil=1");
  auto answer = finishAnswer(std::move(response), Exchange{.version = 11, .keepAlive = true});
  EXPECT_FALSE(answer.keepAlive);
  EXPECT_NE(answer.header.find("X-Injected: a  Set-Cookie: evil=1\r\n"), std::string::npos) << answer.header;
  EXPECT_NE(answer.header.find("Connection: close\r\n"), std::string::npos);
}

TEST(FinishAnswer, HeadAndBodilessStatusesSendNoBody) {
  auto head = finishAnswer(text(200, "<p>page</p>"), Exchange{.version = 11, .head = true, .keepAlive = true});
  EXPECT_EQ(head.body, "");
  // The length is still that of the page a GET would send, 11 bytes, although none are sent.
  EXPECT_NE(head.header.find("Content-Length: 11\r\n"), std::string::npos) << head.header;

  // These two statuses drop the type and length lines along with the body.
  for (unsigned status : {204u, 304u}) {
    auto answer = finishAnswer(text(status, "ignored"), Exchange{.version = 11, .keepAlive = true});
    EXPECT_EQ(answer.body, "") << status;
    EXPECT_EQ(answer.header.find("Content-Length"), std::string::npos) << answer.header;
    EXPECT_EQ(answer.header.find("Content-Type"), std::string::npos) << answer.header;
  }
}

TEST(FinishAnswer, SmallFilesAreReadInLargeOnesFollowTheHeader) {
  char path[] = "/tmp/tarvo-answer-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The file has lost its name but lives on while a descriptor to it is open.
  const std::string small = "GIF89a tiny";
  ASSERT_EQ(::write(fd, small.data(), small.size()), static_cast<ssize_t>(small.size()));

  Response response;
  // The duplicate is given away so that fd remains for the second half. Both share one file
  // offset, left at the end by the write, so the read must not start from the current position.
  response.file = http::FileBody{base::UniqueFd(::dup(fd)), small.size()};
  auto answer = finishAnswer(std::move(response), Exchange{.version = 11, .keepAlive = true});
  EXPECT_EQ(answer.body, small);
  EXPECT_EQ(answer.file, nullptr);
  // No type or file name was given, so the type comes from the leading GIF89a bytes.
  EXPECT_NE(answer.header.find("Content-Type: image/gif\r\n"), std::string::npos) << answer.header;

  Response large;
  // One byte over the limit of 65536. The stated size decides, not the 12 bytes really in the
  // file, and this guard takes over fd.
  large.file = http::FileBody{base::UniqueFd(fd), http::kSmallFile + 1};
  answer = finishAnswer(std::move(large), Exchange{.version = 11, .keepAlive = true});
  ASSERT_NE(answer.file, nullptr);
  EXPECT_EQ(answer.body, "");
  EXPECT_NE(answer.header.find("Content-Length: 65537\r\n"), std::string::npos) << answer.header;
}

TEST(FinishAnswer, StatusWithoutAReasonOfItsOwn) {
  auto answer = finishAnswer(text(299, ""), Exchange{.version = 11, .keepAlive = true});
  EXPECT_TRUE(answer.header.starts_with("HTTP/1.1 299 status code 299\r\n")) << answer.header;
  // The refusal text supplies both the reason in the status line and the body, and the connection
  // is closed afterwards.
  auto refusal = http::refusalAnswer(431, "431 Request Header Fields Too Large");
  EXPECT_TRUE(refusal.header.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_FALSE(refusal.keepAlive);
  EXPECT_EQ(refusal.body, "431 Request Header Fields Too Large");
}

}  // namespace
