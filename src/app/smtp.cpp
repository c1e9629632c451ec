/*
 * Reads the relay's settings from the environment and sends each message to that relay with
 * libcurl. smtpRelayFromEnvironment validates the variables once and yields an SmtpRelay, from
 * which SmtpDelivery::make builds the sender after reading the destination as an address. deliver
 * then composes the MIME text, feeds it to libcurl through readUpload and collects the relay's
 * replies through onDebug. Those replies, ahead of libcurl's own result code, decide in outcomeOf
 * whether a failure is worth another try.
 */
#include "smtp.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <climits>
#include <memory>
#include <utility>

#include "base/hex.hpp"
#include "base/secure_random.hpp"
#include "libcurl.hpp"
#include "mime/message.hpp"
#include "redis/address.hpp"
#include "sendgrid.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kForms = "smtp://[user[:password]@]host[:port] or smtps://[user[:password]@]host[:port]";
constexpr auto kConnectTimeout = 10s;
// Bounds the whole transfer, connecting included: a connection that takes 9 s leaves 21 s for the
// dialogue and the message.
constexpr auto kTimeout = 30s;

bool isLoopback(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    default: {
      std::string name = url.host_name();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The dot in the suffix matters: "mail.localhost" matches, "notlocalhost" does not.
      return name == "localhost" || name.ends_with(".localhost");
    }
  }
}

// The relay of a TARVO_SMTP value; the error is only the reason, never the value.
base::Result<SmtpRelay> relayOf(std::string_view text) {
  // The parsed URL is a view into text, so whatever is kept from it is copied into the strings of
  // SmtpRelay.
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return base::fail("not a URL");
  const bool implicitTls = url->scheme() == "smtps";
  if (!implicitTls && url->scheme() != "smtp") return base::fail("the scheme is neither smtp nor smtps");
  if (!url->has_authority() || url->encoded_host().empty()) return base::fail("no host");
  if (url->host_type() == boost::urls::host_type::ipvfuture) return base::fail("no host");
  // host_name() is percent-decoded, so "a%20b" is seen here as "a b" and refused.
  if (url->host_type() == boost::urls::host_type::name &&
      url->host_name().find_first_of("%/ \t\r\n") != std::string::npos)
    return base::fail("no host");
  // A lone "/" is accepted and dropped. Any other path is refused because deliver uses the path of
  // the URL for the EHLO name.
  if (url->has_query() || url->has_fragment() || (!url->encoded_path().empty() && url->encoded_path() != "/"))
    return base::fail("a path, query or fragment");
  unsigned port = implicitTls ? 465 : 587;
  if (url->has_port()) {
    const std::string_view digits = url->port();
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Each test catches a different input: "host:" has no digits, "25x" stops before the end, and
    // 70000 fits an unsigned but is no port.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      return base::fail("the port is not 1 to 65535");
  }
  SmtpRelay relay;
  // An IPv6 host gets its brackets back, as in "[::1]:587"; without them the port could not be
  // told from the address.
  const std::string host = url->host_type() == boost::urls::host_type::ipv6
                               ? "[" + url->host_ipv6_address().to_string() + "]"
                               : std::string(url->encoded_host());
  // Rebuilt from its parts without the user and password, because the start-up line prints this
  // URL.
  relay.url = std::string(implicitTls ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
  // Mail to a relay on the same machine may go unencrypted; for any other host deliver insists on
  // TLS.
  relay.requireStartTls = !isLoopback(*url);
  if (url->has_userinfo()) {
    // user() and password() decode percent escapes, so a password written "p%40ss" is kept as
    // "p@ss".
    relay.user = url->user();
    if (url->has_password()) relay.password = url->password();
  }
  return relay;
}

// A PEM file holding at least one certificate that OpenSSL reads.
base::Result<void> checkCertificates(const std::string& path) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!file) {
    // OpenSSL's error queue belongs to the thread and outlives this call; entries left in it could
    // be taken for the failure of a later TLS operation.
    ERR_clear_error();
    return base::fail("cannot be read");
  }
  int count = 0;
  // A null ends the loop both at the end of the file and at a block that does not parse. Reaching
  // the end also queues an error, which is why the queue is cleared even after success.
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    X509_free(certificate);
    ++count;
  }
  ERR_clear_error();
  if (count == 0) return base::fail("holds no PEM certificate");
  return {};
}

// The host's own name for EHLO, when it is one a relay can take; else libcurl's default.
std::string heloName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string if the
  // name is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const std::string_view text = name;
  // The name becomes part of a URL in deliver, so only letters, digits, dots and hyphens pass;
  // "web_1" gives an empty result.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789.-") == std::string_view::npos;
  return plain ? std::string(text) : std::string();
}

std::string domainOf(std::string_view address) {
  // Searched from the right, since a quoted local part may itself contain "@": "a@b"@example.org
  // gives example.org.
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string("localhost") : std::string(address.substr(at + 1));
}

// "<hex>.<seconds>@domain": unique without a counter shared by the threads or the instances.
std::string messageId(const std::string& domain, std::chrono::system_clock::time_point date) {
  // Twelve bytes become 24 hex digits; the seconds after them are those of the message's own date,
  // not of the sending.
  std::array<unsigned char, 12> random{};
  if (!base::secureRandom(random)) random = {};
  const std::string id = base::hexEncode(random);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  return id + "." + std::to_string(seconds) + "@" + domain;
}

// The visitor as Reply-To: the address read as RFC 5322 when it can be, else as typed.
mime::Mailbox visitor(const delivery::Message& message) {
  auto parsed = rfc5322::parseAddress(message.senderAddress);
  std::string address = parsed ? parsed->address : message.senderAddress;
  // Trims both ends: in "  a b " the first kept position is 2 and the last is 4, so three
  // characters remain. A blank address becomes empty, as substr would throw if given npos.
  const auto first = address.find_first_not_of(" \t\r\n");
  address = first == std::string::npos ? std::string()
                                       : address.substr(first, address.find_last_not_of(" \t\r\n") - first + 1);
  return {message.senderName, std::move(address)};
}

// The relay's replies as libcurl reads them: the last one of 400 or more is the failure's.
struct Transcript {
  std::string reply;  // the reply being read, its lines joined by spaces
  // Starts true so that the first line received begins a new reply.
  bool complete = true;
  std::string failure;
};

// Gives 550 for "550 No such user", and 0 for text that is too short or does not start with a
// three-character number; outcomeOf takes 0 as no verdict from the relay.
int replyCode(std::string_view reply) {
  int code = 0;
  if (reply.size() < 3 || std::from_chars(reply.data(), reply.data() + 3, code).ptr != reply.data() + 3) return 0;
  return code;
}

int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  // Only what the relay sends is kept. The outgoing commands and data, which include the login and
  // the message, also come through this callback and are dropped here.
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* transcript = static_cast<Transcript*>(user);
  std::string_view text(data, size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // A line that follows a finished reply starts afresh, others are joined: "550-No such" and
    // then "550 user" become "550-No such 550 user".
    if (transcript->complete) transcript->reply.clear();
    if (!transcript->reply.empty()) transcript->reply += ' ';
    transcript->reply += line;
    transcript->complete = line.size() < 4 || line[3] != '-';  // "250-..." continues, "250 ..." ends
    // A later failure replaces an earlier one. One may be left over from a step that libcurl got
    // past, so deliver looks at it only when the transfer failed.
    if (transcript->complete && replyCode(transcript->reply) >= 400) transcript->failure = transcript->reply;
  }
  return 0;
}

// The part of the message not yet handed to libcurl; a view, so the composed text must stay alive
// and unchanged during the transfer.
struct Upload {
  std::string_view rest;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // Hands over at most one buffer per call: 40000 bytes through a 16384-byte buffer go as 16384,
  // 16384 and 7232. After that it returns 0, which libcurl takes as the end of the data.
  const std::size_t n = std::min(size * count, upload->rest.size());
  upload->rest.copy(buffer, n);
  upload->rest.remove_prefix(n);
  return n;
}

delivery::Outcome outcomeOf(CURLcode code, int relayCode) {
  // The relay's code is tested before libcurl's: a login refused with 454 is reported as
  // CURLE_LOGIN_DENIED, yet stays a failure for now because the relay called it temporary.
  if (relayCode >= 500) return delivery::Outcome::failedForGood;
  if (relayCode >= 400) return delivery::Outcome::failedForNow;
  // A relay without STARTTLS, or with no way to log in that libcurl knows, stays so.
  if (code == CURLE_USE_SSL_FAILED || code == CURLE_LOGIN_DENIED) return delivery::Outcome::failedForGood;
  return delivery::Outcome::failedForNow;  // no connection, TLS, a timeout: the relay may come back
}

}  // namespace

base::Result<std::optional<SmtpRelay>> smtpRelayFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto value = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    // A variable set to the empty string counts as unset.
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto url = value("TARVO_SMTP");
  const auto password = value("TARVO_SMTP_PASSWORD");
  const auto from = value("TARVO_SMTP_FROM");
  const auto ca = value("TARVO_SMTP_CA");
  if (!url) {
    // A companion without TARVO_SMTP is an error, so that a forgotten URL does not silently leave
    // mail going another way.
    if (password || from || ca)
      return base::fail("TARVO_SMTP_PASSWORD, TARVO_SMTP_FROM and TARVO_SMTP_CA need TARVO_SMTP");
    return std::nullopt;
  }
  auto relay = relayOf(*url);
  if (!relay)
    return base::fail("TARVO_SMTP must be " + std::string(kForms) + " (" + relay.error().message +
                      "): " + redis::redacted(*url));
  // The variable wins over a password in the URL. The check for a missing user comes after this
  // line so that it covers both sources.
  if (password) relay->password = *password;
  if (!relay->password.empty() && relay->user.empty())
    return base::fail("TARVO_SMTP needs a user for its password (smtp://user@host): " + redis::redacted(*url));
  if (from) {
    auto address = rfc5322::parseAddress(*from);
    if (!address) return base::fail("TARVO_SMTP_FROM must be an address (as form@example.org): " + *from);
    relay->from = std::move(*address);
  }
  if (ca) {
    // Read once here so that a wrong path is reported with the settings; only the path is kept,
    // and libcurl gets it at each delivery.
    if (auto readable = checkCertificates(*ca); !readable)
      return base::fail("TARVO_SMTP_CA must be a PEM file of CA certificates: " + *ca + " " + readable.error().message);
    relay->caFile = *ca;
  }
  return relay;
}

base::Result<rfc5322::Address> smtpRecipient(const std::string& destination) {
  auto to = rfc5322::parseAddress(destination);
  if (!to) return base::fail("-to must be an address to send to through TARVO_SMTP: " + destination);
  return std::move(*to);
}

// Builds the object only once the destination has parsed, so an SmtpDelivery always has a
// recipient address.
base::Result<SmtpDelivery> SmtpDelivery::make(SmtpRelay relay, std::string destination) {
  auto to = smtpRecipient(destination);
  if (!to) return std::unexpected(to.error());
  return SmtpDelivery(std::move(relay), std::move(destination), std::move(*to));
}

// from_ is initialised from the members relay_ and to_, as the parameters have been moved from by
// then. This relies on both being declared before from_ in the class. Without a configured sender,
// the recipient's address is used as the sender too.
SmtpDelivery::SmtpDelivery(SmtpRelay relay, std::string destination, rfc5322::Address to)
    : relay_(std::move(relay)),
      destination_(std::move(destination)),
      to_(std::move(to)),
      from_(relay_.from.value_or(to_)),
      heloName_(heloName()) {}

delivery::Result SmtpDelivery::deliver(const delivery::Message& message) {
  auto fail = [this](delivery::Outcome outcome, const std::string& text) {
    // The text may quote the relay's reply, so each failure goes through redactKey with the
    // relay's password before it is returned.
    return delivery::Result{outcome, redactKey("SMTP Error: " + text, relay_.password)};
  };
  const auto& shared = CurlShare::get();
  if (!shared) return fail(delivery::Outcome::failedForNow, shared.error().message);
  const Libcurl& curl = (*shared)->curl();
  EasyHandle easy = shareEasy(**shared);
  const std::array<std::string, 1> recipients{"<" + to_.address + ">"};
  CurlList rcpt = curlList(curl, recipients);
  if (!easy || !rcpt) return fail(delivery::Outcome::failedForNow, "cannot set up the SMTP client");

  // The relay's configured sender goes in From and the visitor only in Reply-To, so the header
  // agrees with the envelope sender set below.
  const std::string data = mime::compose({
      .from = {from_.name, from_.address},
      .replyTo = visitor(message),
      .to = {to_.name, to_.address},
      .subject = message.subject,
      .body = message.body,
      .date = message.date,
      .messageId = messageId(domainOf(from_.address), message.date),
  });
  const std::string url = heloName_.empty() ? relay_.url : relay_.url + "/" + heloName_;
  const std::string mailFrom = "<" + from_.address + ">";
  // libcurl keeps plain pointers to upload, transcript and errorText, so all three must live until
  // easy_perform returns.
  Upload upload{data};
  Transcript transcript;
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with many
  // threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTimeout).count()));
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // CURLUSESSL_ALL ends the transfer with CURLE_USE_SSL_FAILED when the relay offers no STARTTLS,
  // which outcomeOf counts as final; CURLUSESSL_TRY goes on without encryption.
  curl.easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(relay_.requireStartTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host that was connected to.
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!relay_.caFile.empty()) curl.easy_setopt(h, CURLOPT_CAINFO, relay_.caFile.c_str());
  // Without a user, libcurl is given no credentials and does not log in.
  if (!relay_.user.empty()) {
    curl.easy_setopt(h, CURLOPT_USERNAME, relay_.user.c_str());
    curl.easy_setopt(h, CURLOPT_PASSWORD, relay_.password.c_str());
  }
  curl.easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl.easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  // Upload mode is what makes libcurl send a mail, with MAIL, RCPT and DATA, instead of a plain
  // SMTP command.
  curl.easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl.easy_setopt(h, CURLOPT_READFUNCTION, &readUpload);
  curl.easy_setopt(h, CURLOPT_READDATA, &upload);
  curl.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  // The relay's replies reach the log only through the transcript; nothing is printed.
  curl.easy_setopt(h, CURLOPT_DEBUGFUNCTION, &onDebug);
  curl.easy_setopt(h, CURLOPT_DEBUGDATA, &transcript);
  // libcurl calls the debug function only in verbose mode. Without this the transcript would stay
  // empty, and a 550 would be judged by libcurl's code alone and tried again.
  curl.easy_setopt(h, CURLOPT_VERBOSE, 1L);

  const CURLcode code = curl.easy_perform(h);
  if (code == CURLE_OK) return {delivery::Outcome::delivered, "SMTP: Email sent to " + destination_};
  // The relay's reply says most; libcurl's own text adds the step that failed when it has one.
  std::string text = transcript.failure;
  // With both texts the result reads like "550 No such user (RCPT failed: 550)". With no reply, as
  // when connecting fails, the error buffer is used, or the generic text of the code if that is
  // empty.
  if (text.empty())
    text = errorText[0] ? errorText : curl.easy_strerror(code);
  else if (errorText[0])
    text += std::string(" (") + errorText + ")";
  // An empty failure gives the code 0, which leaves the decision to libcurl's result.
  return fail(outcomeOf(code, replyCode(transcript.failure)), text);
}

}  // namespace app
