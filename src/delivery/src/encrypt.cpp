/*
 * Swaps a message's body for its armored OpenPGP encryption, touching the message only once the
 * encoding has succeeded.
 */
#include "delivery/encrypt.hpp"

#include <utility>

#include "mbox/pgp.hpp"

namespace delivery {

base::Result<void> encrypt(Message& message, std::string_view publicKey) {
  auto armored = mbox::PGPEncode(message.body, publicKey);
  if (!armored) return std::unexpected(std::move(armored.error()));
  message.body = std::move(*armored);
  message.encrypted = true;
  return {};
}

}  // namespace delivery
