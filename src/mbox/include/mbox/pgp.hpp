#pragma once
// OpenPGP encryption of message bodies to the operator's armored key(s).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mbox {

base::Result<std::string> PGPEncode(std::string_view message, std::string_view keyBytes);

}  // namespace mbox
