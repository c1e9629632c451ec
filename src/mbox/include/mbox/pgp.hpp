#pragma once
// OpenPGP encryption of message bodies to the operator's armored key(s).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mbox {

// The message encrypted to every key of the first armored key block in keyBytes, armored as a
// "PGP MESSAGE". Thread-safe: each call reads the key ring afresh and keeps nothing.
base::Result<std::string> PGPEncode(std::string_view message, std::string_view keyBytes);

// Whether keyBytes is a public key that messages can be encrypted to (an empty message is
// encrypted once), so that an unusable key ends start-up before any message arrives. The
// reason names an empty file, a binary export, a secret key ("give the public key"), or
// why the key cannot encrypt.
base::Result<void> PGPCheckKey(std::string_view keyBytes);

}  // namespace mbox
