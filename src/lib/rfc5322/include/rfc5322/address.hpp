#pragma once
// A strict reader of one RFC 5322 mailbox: "Name <a@b>", "\"Quoted\" <a@b>", "a@b (comment)".

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rfc5322 {

struct Address {
  std::string name;     // display name, decoded; may be empty
  std::string address;  // local-part@domain
  friend bool operator==(const Address&, const Address&) = default;
};

base::Result<Address> parseAddress(std::string_view text);

}  // namespace rfc5322
