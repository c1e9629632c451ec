#pragma once
// ASCII armor (RFC 4880 section 6): reading the first armored block of a text and writing one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mbox::armor {

// An armored block found in a text: its type and what follows its header lines.
struct Block {
  std::string_view type;  // "PGP PUBLIC KEY BLOCK"
  std::string_view body;  // base64 lines, checksum line, end line and anything after
};

// The first block of text with a well-formed begin line and header section, if any.
std::optional<Block> find(std::string_view text);

// The bytes of a found block; its base64, checksum and end line are checked.
base::Result<std::string> decode(const Block& block);

// The CRC-24 of RFC 4880 section 6.1.
std::uint32_t crc24(std::string_view data);

// data armored as type, with one "Version: OpenPGP" header and no line feed after the end line.
std::string encode(std::string_view type, std::string_view data);

}  // namespace mbox::armor
