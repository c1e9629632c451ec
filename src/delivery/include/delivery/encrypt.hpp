#pragma once
// Encryption of a message's body to the operator's OpenPGP key(s): its own step between
// parsing a submission and delivering it, so every way of delivering gets the same text.

#include <string_view>

#include "base/error.hpp"
#include "delivery/delivery.hpp"

namespace delivery {

// Replaces the body by its ASCII-armored encryption to every key of the first armored key
// block in publicKey and marks the message encrypted. On failure the message is unchanged.
base::Result<void> encrypt(Message& message, std::string_view publicKey);

}  // namespace delivery
