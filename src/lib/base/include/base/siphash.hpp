#pragma once
// SipHash-2-4 (Aumasson and Bernstein): a keyed hash for tables whose keys come from
// clients, so that no one who lacks the key can choose keys that collide.

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

using SipKey = std::array<std::uint64_t, 2>;

std::uint64_t sipHash24(const SipKey& key, std::string_view data);

// A key drawn from the secure random source once per process.
const SipKey& processSipKey();

}  // namespace base
