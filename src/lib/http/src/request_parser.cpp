#include "request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include "http/headers.hpp"
#include "http/media_type.hpp"

namespace http {

namespace bhttp = boost::beast::http;

namespace {

constexpr Refusal kBadRequest{400, "400 Bad Request"};
constexpr Refusal kHeaderTooLarge{431, "431 Request Header Fields Too Large"};
constexpr Refusal kBodyTooLarge{413, "413 Request Entity Too Large"};

// The one transfer coding we decode, alone and without parameters (chunked has
// none); anything else, or chunked applied twice, is refused.
bool onlyChunked(const Headers& headers) {
  std::size_t codings = 0;
  bool chunked = false;
  for (std::string_view value : headers.values("Transfer-Encoding")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      auto element = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      auto first = element.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;  // an empty list element
      element = element.substr(first, element.find_last_not_of(" \t") + 1 - first);
      ++codings;
      chunked = equalsIgnoreCase(element, "chunked");
    }
  }
  return codings == 1 && chunked;
}

// A Host is host[:port] in the URI syntax, or empty: anything else ("a, b", "a b",
// "a/../<x>") would reach redirects and log lines as a name no client can have meant.
bool validHost(std::string_view host) {
  if (host.empty()) return true;
  auto authority = boost::urls::parse_authority(host);
  return authority && !authority->has_userinfo();
}

}  // namespace

RequestParser::RequestParser(const RequestLimits& limits) : limits_(limits) {
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
  // The limit depends on the body's type, known only with the header; it is kept here.
  body_limit(boost::none);
}

void RequestParser::refuse(unsigned status, std::string_view text, error_code& ec) {
  refusal_ = Refusal{status, text};
  ec = bhttp::error::bad_value;
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                                    int version, error_code&) {
  request_.method = method;
  request_.target = target;
  request_.version = static_cast<unsigned>(version);
  headBytes_ = method.size() + target.size() + 11;
}

void RequestParser::on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                                  error_code& ec) {
  headBytes_ += name.size() + value.size() + 4;
  if (headerDone_) {
    // Trailers are read and dropped: a field the head did not carry may not
    // reach a handler after the body, where no layer in front has seen it.
    if (headBytes_ > limits_.maxHeaderBytes) ec = bhttp::error::header_limit;
    return;
  }
  request_.headers.add(name, value);
}

void RequestParser::on_header_impl(error_code& ec) {
  headerDone_ = true;
  const auto& headers = request_.headers;
  if (request_.version / 10 != 1) return refuse(505, "505 HTTP Version Not Supported", ec);
  if (headers.has("Transfer-Encoding") && !onlyChunked(headers))
    return refuse(501, "Unsupported transfer encoding", ec);
  if (request_.version >= 11 && request_.method != "CONNECT") {
    auto hosts = headers.count("Host");
    if (hosts == 0) return refuse(400, "400 Bad Request: missing required Host header", ec);
    if (hosts > 1) return refuse(400, "400 Bad Request: too many Host headers", ec);
  }
  if (!validHost(headers.get("Host"))) return refuse(400, "400 Bad Request: malformed Host header", ec);

  auto media = parseMediaType(headers.get("Content-Type"));
  bodyLimit_ = media && media->type == "multipart/form-data" ? limits_.maxMultipartBody : limits_.maxUrlEncodedBody;
  if (auto length = content_length(); length && *length > bodyLimit_) {
    ec = bhttp::error::body_limit;
    return;
  }

  auto expect = headers.get("Expect");
  if (equalsIgnoreCase(expect, "100-continue")) {
    expectsContinue_ = request_.version >= 11;
  } else if (!expect.empty()) {
    return refuse(417, "417 Expectation Failed", ec);
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code&) {
  request_.body.append(body);
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) {
  // Extensions are dropped, but what they cost counts against the body's limit.
  const std::uint64_t charge = extensions.size() + 2;
  if (size > bodyLimit_ || charge > bodyLimit_ - size || size + charge > bodyLimit_ - bodyCharged_) {
    ec = bhttp::error::body_limit;
    return;
  }
  bodyCharged_ += size + charge;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) {
  request_.body.append(body);
  return body.size();
}

Refusal RequestParser::refusal(const error_code& ec) const {
  if (refusal_) return *refusal_;
  if (ec == bhttp::error::header_limit) return kHeaderTooLarge;
  if (ec == bhttp::error::body_limit) return kBodyTooLarge;
  // Conflicting framing (Content-Length with Transfer-Encoding, chunked twice) is malformed too.
  return kBadRequest;
}

Refusal RequestParser::overflowRefusal(std::string_view pending) const {
  if (!headerDone_) return kHeaderTooLarge;
  // Past the head only a chunk's size line can grow so long: the last one,
  // "0" and its trailers, counts against the header limit; any other against the body's.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  auto zeros = pending.find_first_not_of('0');
  const bool lastChunk =
      zeros != 0 && zeros != std::string_view::npos &&
      (pending[zeros] == ';' || pending[zeros] == '\r' || pending[zeros] == ' ' || pending[zeros] == '\t');
  return lastChunk ? kHeaderTooLarge : kBodyTooLarge;
}

}  // namespace http
