#pragma once
// A strict reader of one RFC 5322 mailbox: "Name <a@b>", "\"Quoted\" <a@b>", "a@b (comment)".
// Comments and folding white space are skipped wherever the grammar allows them;
// comments never become the display name. UTF-8 is accepted in atoms and quoted
// strings (RFC 6532); encoded words (RFC 2047) are kept as written. Groups are
// not mailboxes and are refused.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rfc5322 {

struct Address {
  std::string name;     // display name: its words decoded and joined by single spaces; may be empty
  std::string address;  // local-part@domain, a quoted local part decoded
  friend bool operator==(const Address&, const Address&) = default;
};

// Error texts in the style of the reference platform: "mail: no address",
// "mail: unclosed angle-addr", "mail: expected single address, got \"x\"".
base::Result<Address> parseAddress(std::string_view text);

}  // namespace rfc5322
