#pragma once
// Reads one request with Beast's parser into a Request of our own, so that no
// field is too large to hold, and judges what Beast leaves to its caller: the
// limits of the head, the trailers and the body, the transfer coding, the Host.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/request.hpp"

namespace http {

struct RequestLimits {
  std::size_t maxHeaderBytes = 1 << 20;  // the head, and its trailers with it
  std::uint64_t maxUrlEncodedBody = 10 << 20;
  std::uint64_t maxMultipartBody = 32 << 20;
};

// The answer to a request that cannot be served; the connection closes after it.
struct Refusal {
  unsigned status;
  std::string_view text;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  explicit RequestParser(const RequestLimits& limits);

  // Valid once the header is done; the body is complete once is_done().
  Request& request() { return request_; }
  bool expectsContinue() const { return expectsContinue_; }

  // What to answer after put() failed with ec.
  Refusal refusal(const error_code& ec) const;
  // The answer when the unparsed input outgrew the read buffer; pending is that input.
  Refusal overflowRefusal(std::string_view pending) const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  void refuse(unsigned status, std::string_view text, error_code& ec);

  RequestLimits limits_;
  Request request_;
  std::optional<Refusal> refusal_;
  std::uint64_t bodyLimit_ = 0;
  std::uint64_t bodyCharged_ = 0;  // declared chunk sizes and extensions so far
  std::size_t headBytes_ = 0;      // request line, fields and trailers so far
  bool headerDone_ = false;
  bool expectsContinue_ = false;
};

}  // namespace http
