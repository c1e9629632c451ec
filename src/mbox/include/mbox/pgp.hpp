#pragma once
// OpenPGP encryption of message bodies to the operator's armored key(s).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mbox {

// The message encrypted to every key of the first armored key block in keyBytes, armored as a
// "PGP MESSAGE". Thread-safe: each call reads the key ring afresh and keeps nothing.
base::Result<std::string> PGPEncode(std::string_view message, std::string_view keyBytes);

// Whether keyBytes can be encrypted to at all (an empty message is encrypted once); for the
// start-up warning, so an unusable key is noticed before the first message arrives.
base::Result<void> PGPCheckKey(std::string_view keyBytes);

}  // namespace mbox
