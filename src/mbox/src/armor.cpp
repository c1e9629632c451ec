// ASCII armor of OpenPGP data.
#include "armor.hpp"

#include <algorithm>
#include <array>

namespace mbox::armor {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// One full line of 64 characters carries 48 bytes.
constexpr std::size_t kLineLength = 64;

base::Error invalidData(std::string_view reason) {
  return base::Error("openpgp: invalid data: " + std::string(reason));
}

// Takes the next line off rest, without its line feed and trailing white space (CR included).
std::optional<std::string_view> nextLine(std::string_view& rest) {
  // nullopt means the text has run out; a blank line comes back as an empty view instead, and
  // skipHeaders relies on the difference.
  if (rest.empty()) return std::nullopt;
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  const auto last = line.find_last_not_of(" \t\r");
  return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

bool isBeginLine(std::string_view line) {
  // The strict size test demands a type of at least one character between the markers.
  return line.size() > kBegin.size() + kDashes.size() && line.starts_with(kBegin) && line.ends_with(kDashes);
}

// Skips "Key: value" lines up to the empty line that ends them; false when a line is neither.
bool skipHeaders(std::string_view& rest) {
  while (auto line = nextLine(rest)) {
    if (line->empty()) return true;
    if (line->find(": ") == std::string_view::npos) return false;
  }
  // The text ended before an empty line closed the headers, so this is no block.
  return false;
}

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> table{};
  // -1 marks characters outside the alphabet. "=" is one of them, so base64Decode fails on padding
  // that is out of place.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}

// Standard base64 with "=" padding; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr auto kTable = decodeTable();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only at the end of the last group: "QQ==" has two, "QUI=" one. In "QQ=A" it
    // is zero, and the stray "=" then fails the table lookup.
    const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Padding adds zero bits, so a group is 24 bits wide in each case. "QQ==" gives 16, 16, 0,
      // 0, whose top byte is 65, an "A"; the padding count then says how many of the lower bytes
      // to leave out.
      const int value = j >= 4 - padding ? 0 : kTable[static_cast<unsigned char>(text[i + j])];
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  // Filled with "=" beforehand, so the tail below writes just the characters that carry data and
  // the padding is already in place.
  std::string out((data.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const auto put = [&out](std::size_t at, std::uint32_t sextet) { out[at] = kAlphabet[sextet & 0x3F]; };
  std::size_t i = 0, o = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    put(o, group >> 18), put(o + 1, group >> 12), put(o + 2, group >> 6), put(o + 3, group);
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    // One leftover byte takes two characters, two bytes take three; the missing low bits are zero.
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    put(o, group >> 18), put(o + 1, group >> 12);
    if (rest == 2) put(o + 2, group >> 6);
  }
  return out;
}

constexpr std::uint32_t kCrc24Init = 0xB704CE;
constexpr std::uint32_t kCrc24Poly = 0x1864CFB;

// The CRC of each byte value shifted into the top of the register, so a byte costs one lookup.
constexpr std::array<std::uint32_t, 256> crc24Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte << 16;
    for (int bit = 0; bit < 8; ++bit) {
      crc <<= 1;
      // The polynomial includes bit 24, so the XOR also clears the bit just shifted out and crc
      // stays within 24 bits.
      if (crc & 0x1000000) crc ^= kCrc24Poly;
    }
    table[byte] = crc & 0xFFFFFF;
  }
  return table;
}

// The checksum is stored high byte first. Three bytes encode to exactly four base64 characters,
// without padding.
std::string crcBytes(std::uint32_t crc) {
  return {static_cast<char>(crc >> 16 & 0xFF), static_cast<char>(crc >> 8 & 0xFF), static_cast<char>(crc & 0xFF)};
}

}  // namespace

// The returned views point into text, which must outlive the block.
std::optional<Block> find(std::string_view text) {
  std::string_view rest = text;
  while (auto line = nextLine(rest)) {
    if (!isBeginLine(*line)) continue;
    // Headers are read from a copy of the position: if they turn out malformed, the search resumes
    // right after this begin line and can still find a later block.
    std::string_view body = rest;
    if (skipHeaders(body))
      return Block{line->substr(kBegin.size(), line->size() - kBegin.size() - kDashes.size()), body};
  }
  return std::nullopt;
}

base::Result<std::string> decode(const Block& block) {
  std::string base64;
  std::optional<std::string_view> checksum;
  std::string_view rest = block.body;
  for (;;) {
    const auto line = nextLine(rest);
    if (!line) return std::unexpected(invalidData("armor ends without its end line"));
    if (line->starts_with(kEnd)) {
      // The end line must repeat the type of the begin line exactly; nextLine has already removed
      // trailing white space.
      if (line->substr(kEnd.size()) != std::string(block.type) + std::string(kDashes))
        return std::unexpected(invalidData("armor end line does not match its begin line"));
      break;
    }
    // Once the checksum is read, even a blank line before the end line is an error.
    if (checksum) return std::unexpected(invalidData("armor checksum is not followed by the end line"));
    // A leading "=" marks the checksum line. Other lines are joined before decoding, so a group of
    // four may span two lines and blank lines add nothing.
    if (line->starts_with('='))
      checksum = line->substr(1);
    else
      base64 += *line;
  }
  auto data = base64Decode(base64);
  if (!data) return std::unexpected(invalidData("armor body is not valid base64"));
  // The checksum is optional: without one the data is accepted on its base64 and end line alone.
  if (checksum) {
    const auto crc = checksum->size() == 4 ? base64Decode(*checksum) : std::nullopt;
    if (!crc) return std::unexpected(invalidData("malformed armor checksum"));
    if (*crc != crcBytes(crc24(*data))) return std::unexpected(invalidData("armor checksum mismatch"));
  }
  return std::move(*data);
}

std::uint32_t crc24(std::string_view data) {
  static constexpr auto kTable = crc24Table();
  std::uint32_t crc = kCrc24Init;
  // The register's top byte, mixed with the next input byte, picks the table entry; the other two
  // bytes move up and the mask drops what leaves the 24 bits. Empty data yields kCrc24Init.
  for (const char c : data) crc = (crc << 8 ^ kTable[(crc >> 16 ^ static_cast<unsigned char>(c)) & 0xFF]) & 0xFFFFFF;
  return crc;
}

std::string encode(std::string_view type, std::string_view data) {
  const std::string base64 = base64Encode(data);
  std::string out;
  out.reserve(base64.size() + base64.size() / kLineLength + 2 * type.size() + 64);
  out.append(kBegin).append(type).append(kDashes).append("\nVersion: OpenPGP\n\n");
  for (std::size_t i = 0; i < base64.size(); i += kLineLength) {
    // Line feeds go between lines, not after them, so 48 bytes of data make one line and no blank
    // one; the line feed before the checksum ends the last line.
    if (i != 0) out.push_back('\n');
    out.append(base64, i, kLineLength);
  }
  // The checksum covers the raw data, not its base64 text, just as decode verifies it.
  out.append("\n=").append(base64Encode(crcBytes(crc24(data)))).append("\n");
  out.append(kEnd).append(type).append(kDashes);
  return out;
}

}  // namespace mbox::armor
