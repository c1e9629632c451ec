/*
 * Answers questions about a received request and splits its target into path, query, scheme and
 * authority. fillTarget must run before the host and form methods can see what the target carries.
 * The forms are parsed on first use and kept in forms_, from which the form accessors hand out
 * references.
 */
#include "http/request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <cctype>

#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "target.hpp"

namespace http {

std::string_view Request::header(std::string_view name) const { return headers.get(name); }

std::string_view Request::host() const {
  // An absolute target's authority takes precedence over the Host header.
  if (!authority.empty()) return authority;
  return header("Host");
}

const FormValues& Request::form() const {
  const Forms& parsed = forms();
  return parsed.allIsPost ? parsed.post : parsed.all;
}

const FormValues& Request::multipartForm() const { return forms().multipart; }

const FormValues& Request::postForm() const { return forms().post; }

// The body's url-encoded values come first, then the query's, then the
// multipart values; a part that does not parse is simply missing. Without
// query values the whole form is the body's, kept once. The url-encoded
// values view the body and the query rather than copy them.
const Request::Forms& Request::forms() const {
  if (forms_.forms) return *forms_.forms;
  // Later calls return this result, so body and rawQuery must not change after the first one: the
  // values kept here view them.
  Forms& parsed = forms_.forms.emplace();
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string_view contentType = header("Content-Type");
    if (contentType.empty()) contentType = "application/octet-stream";
    if (auto media = parseMediaType(contentType); media && media->type == "application/x-www-form-urlencoded")
      parsed.post = viewQuery(body).values;
  }
  FormValues query = viewQuery(rawQuery).values;
  if (auto boundary = multipartBoundary(header("Content-Type"))) {
    if (auto values = parseMultipartForm(body, *boundary)) parsed.multipart = std::move(*values);
  }
  parsed.allIsPost = query.empty();
  if (!parsed.allIsPost) {
    // The order matters: all takes post while it still lacks the multipart values. Merging those
    // into post first would put them ahead of the query's and count them twice.
    parsed.all = parsed.post;
    parsed.all.merge(query);
    parsed.all.merge(parsed.multipart);
  }
  parsed.post.merge(parsed.multipart);
  return parsed;
}

namespace {

base::Result<std::string> decodePath(std::string_view encoded) {
  auto pct = boost::urls::make_pct_string_view(encoded);
  if (!pct) return base::fail("invalid URL escape");
  return pct->decode();
}

}  // namespace

// Takes "*", a path with an optional query, or an absolute URI. "/a%20b?x=1" gives the path "/a b"
// and the query "x=1", which stays encoded for forms to decode.
base::Result<void> fillTarget(Request& request) {
  std::string_view target = request.target;
  if (target == "*") {
    request.path = "*";
    return {};
  }
  if (target.starts_with('/')) {
    // The split comes before decoding, so an escaped question mark (%3F) stays part of the path.
    auto question = target.find('?');
    if (question != std::string_view::npos) request.rawQuery = std::string(target.substr(question + 1));
    auto path = decodePath(target.substr(0, question));
    if (!path) return std::unexpected(path.error());
    request.path = std::move(*path);
    return {};
  }
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return base::fail("invalid URI for request");
  request.scheme = url->scheme();
  for (auto& c : request.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  request.authority = url->encoded_host_and_port();
  auto path = decodePath(url->encoded_path());
  if (!path) return std::unexpected(path.error());
  request.path = std::move(*path);
  request.rawQuery = url->encoded_query();
  return {};
}

}  // namespace http
