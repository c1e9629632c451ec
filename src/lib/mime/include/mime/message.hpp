#pragma once
// A plain-text e-mail as it travels over SMTP (RFC 5322 with MIME): ASCII header lines of at
// most 76 characters where the text allows it, UTF-8 in RFC 2047 encoded words, a body in
// quoted-printable, every line ended by CR LF. Whatever the texts hold, no header line is added
// or ended early: control characters in header texts become spaces.

#include <chrono>
#include <string>
#include <string_view>

namespace mime {

struct Mailbox {
  std::string name;     // display name, any UTF-8; may be empty
  std::string address;  // local-part@domain, as it goes into the angle brackets
};

struct TextMessage {
  Mailbox from;
  Mailbox replyTo;  // left out when its address is empty
  Mailbox to;
  std::string subject;
  std::string body;  // UTF-8 text; LF, CR LF or CR end its lines
  std::chrono::system_clock::time_point date;
  std::string messageId;  // "left@right", written in angle brackets
};

// The whole message: From, Reply-To, To, Subject, Date, Message-ID, MIME-Version, Content-Type
// (text/plain; charset=utf-8), Content-Transfer-Encoding (quoted-printable), a blank line, the body.
std::string compose(const TextMessage& message);

// One header field, "Name: text" folded into lines joined by CR LF (no CR LF at the end). The
// text stays as it is when it is printable ASCII, without "=?" and without white space at
// either end; otherwise it is written as encoded words ("=?utf-8?b?…?=").
std::string unstructuredField(std::string_view name, std::string_view text);

// One address field, "Name: address" or "Name: display-name <address>", the display name as
// atoms, a quoted string or encoded words; folded like unstructuredField.
std::string addressField(std::string_view name, const Mailbox& box);

// The body in quoted-printable (RFC 2045): lines of at most 76 characters, CR LF line breaks,
// with "=2E" for a "." and "=46" for the "F" of "From " at the start of a line, so no line can
// end the SMTP data or be mangled by an mbox reader.
std::string quotedPrintable(std::string_view text);

// "Tue, 01 Dec 2026 09:05:03 +0100", in the process's local time zone.
std::string date(std::chrono::system_clock::time_point when);

}  // namespace mime
