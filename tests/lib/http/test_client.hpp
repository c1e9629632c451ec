#pragma once
// A blocking client on a plain socket: writes raw request bytes, reads
// responses one at a time.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace testing_http {

using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;

class Client {
 public:
  explicit Client(const std::string& address) : socket_(io_) {
    auto colon = address.rfind(':');
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address.substr(0, colon)),
                                            static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    socket_.connect(endpoint);
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // One response; headOnly for the answer to a HEAD request.
  StringResponse read(bool headOnly = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.skip(headOnly);
    parser.body_limit(64 << 20);
    boost::beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Exactly n raw bytes (for interim responses).
  std::string readRaw(std::size_t n) {
    std::string out;
    auto ready = std::min(n, buffer_.size());
    auto data = static_cast<const char*>(buffer_.data().data());
    out.assign(data, ready);
    buffer_.consume(ready);
    if (out.size() < n) {
      std::string rest(n - out.size(), '\0');
      boost::asio::read(socket_, boost::asio::buffer(rest));
      out += rest;
    }
    return out;
  }

  // True when the server has closed the connection (nothing more to read).
  bool closedByPeer() {
    if (buffer_.size() > 0) return false;
    char byte;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  StringResponse request(std::string_view bytes, bool headOnly = false) {
    send(bytes);
    return read(headOnly);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline std::string headerOf(const StringResponse& response, std::string_view name) {
  auto it = response.find(name);
  return it == response.end() ? std::string() : std::string(it->value());
}

}  // namespace testing_http
