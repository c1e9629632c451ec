/*
 * Reads the address an operator wrote into an Address, and writes addresses back as text that
 * hides the password. parseAddress lets Boost.URL split the text, then tcpAddress or localAddress
 * checks the parts by scheme, both using passwordOf and number. Their errors are empty because
 * parseAddress replaces any of them with one message that lists the accepted forms. That message
 * shows the input through redacted, which works on raw text since the input may not be a URL at
 * all, while describe starts from a parsed Address.
 */
#include "redis/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <limits>

namespace redis {
namespace {

constexpr std::string_view kForms = "redis://[:password@]host[:port][/db] or unix://[:password@]/path/to/socket[?db=N]";

base::Result<int> number(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end is checked too: "12x" is
  // refused, not read as 12. A number too large for an int sets error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return base::fail("");
  return value;
}

// ":password@" (no user name), or no userinfo at all: empty.
base::Result<std::string> passwordOf(const boost::urls::url_view& url) {
  if (!url.has_userinfo()) return std::string();
  // A user name is refused rather than ignored, and so is an "@" with no password before it.
  if (!url.encoded_user().empty() || !url.has_password() || url.encoded_password().empty()) return base::fail("");
  // Percent escapes are decoded here, so a password with "@" in it can be written with "%40".
  return std::string(url.password());
}

base::Result<Address> tcpAddress(const boost::urls::url_view& url) {
  Address address;
  if (!url.has_authority() || url.encoded_host().empty() || url.has_query() || url.has_fragment())
    return base::fail("");
  if (auto password = passwordOf(url); !password)
    return std::unexpected(password.error());
  else
    address.password = std::move(*password);
  // An IPv6 host comes without its brackets; describe puts them back.
  address.host = url.host_address();
  // "host:" has a port, an empty one, which number refuses; 6379 stays only when the colon is
  // missing too.
  if (url.has_port()) {
    auto port = number(url.port(), 1, 65535);
    if (!port) return std::unexpected(port.error());
    address.port = *port;
  }
  std::string_view path = url.encoded_path();
  // "/2" selects database 2, while "/" alone leaves nothing to read and keeps database 0.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.empty()) {
    auto db = number(path, 0, std::numeric_limits<int>::max());
    if (!db) return std::unexpected(db.error());
    address.db = *db;
  }
  return address;
}

// "unix://[:password@]/path[?db=N]": the authority is empty, or a password alone.
base::Result<Address> localAddress(const boost::urls::url_view& url) {
  Address address;
  if (!url.has_authority() || !url.encoded_host().empty() || url.has_port() || url.has_fragment())
    return base::fail("");
  if (auto password = passwordOf(url); !password)
    return std::unexpected(password.error());
  else
    address.password = std::move(*password);
  address.socketPath = url.path();
  if (!address.socketPath.starts_with('/') || address.socketPath.size() < 2) return base::fail("");
  if (url.has_query()) {
    const auto params = url.params();
    // Exactly one parameter, db with a value, may follow: "?db" and "?db=1&x=2" are both refused.
    if (params.size() != 1 || (*params.begin()).key != "db" || !(*params.begin()).has_value) return base::fail("");
    auto db = number((*params.begin()).value, 0, std::numeric_limits<int>::max());
    if (!db) return std::unexpected(db.error());
    address.db = *db;
  }
  return address;
}

}  // namespace

base::Result<Address> parseAddress(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  // Starts as a failure, so text that does not parse and a scheme that is neither of the two end
  // in the same error.
  base::Result<Address> address = base::fail("");
  if (url && url->scheme() == "redis") address = tcpAddress(*url);
  if (url && url->scheme() == "unix") address = localAddress(*url);
  if (!address) return base::fail("must be " + std::string(kForms) + ": " + redacted(text));
  return address;
}

std::string describe(const Address& address) {
  std::string text;
  if (address.local()) {
    text = "unix://" + std::string(address.password.empty() ? "" : ":***@") + address.socketPath;
    if (address.db != 0) text += "?db=" + std::to_string(address.db);
    return text;
  }
  text = "redis://";
  if (!address.password.empty()) text += ":***@";
  text += address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
  text += ":" + std::to_string(address.port);
  if (address.db != 0) text += "/" + std::to_string(address.db);
  return text;
}

std::string redacted(std::string_view text) {
  const auto scheme = text.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string out(text.substr(0, authority));
  std::string_view rest = text.substr(authority);
  // A password may hold "/", "?", "#" or "@" itself: a userinfo runs to the last "@". An
  // authority that is empty ("unix:///path") has none, and its "@" may be a query's.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos && !rest.starts_with('/')) {
    out += "***";
    rest.remove_prefix(at);
  }
  const auto query = rest.find('?');
  out += rest.substr(0, query);
  if (query == std::string_view::npos) return out;
  // A query may carry a password too ("?password=..."): only the database's value shows.
  std::string_view params = rest.substr(query + 1);
  out += '?';
  for (;;) {
    const auto end = params.find('&');
    const std::string_view param = params.substr(0, end);
    const auto equals = param.find('=');
    if (param.starts_with("db="))
      out += param;
    else
      out.append(param.substr(0, equals == std::string_view::npos ? 0 : equals + 1)).append("***");
    // Must return before the step below: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last parameter forever.
    if (end == std::string_view::npos) return out;
    out += '&';
    params.remove_prefix(end + 1);
  }
}

}  // namespace redis
