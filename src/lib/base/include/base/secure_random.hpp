#pragma once
// Bytes from the kernel's secure random source (getrandom(2)), for tokens, pads and identifiers.

#include <span>

#include "base/error.hpp"

namespace base {

// Fills out with secure random bytes. Each thread draws from its own block, refilled a few
// kilobytes at a time, so that a page view costs no system call and no lock shared by all
// threads. Bytes are wiped from the block as they are handed out, and a child process made by
// fork(2) starts with an empty block rather than repeating its parent's. Fails only when the
// kernel refuses (the message names the error).
Result<void> secureRandom(std::span<unsigned char> out);

}  // namespace base
