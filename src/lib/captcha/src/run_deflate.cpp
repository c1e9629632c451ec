#include "run_deflate.hpp"

#include <libdeflate.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace captcha {
namespace {

// A Huffman code as the bit writer sends it: first bit lowest, then any extra bits above it.
struct Code {
  std::uint32_t bits;
  std::uint32_t count;
};

constexpr std::uint32_t reversed(std::uint32_t code, std::uint32_t count) {
  std::uint32_t out = 0;
  for (std::uint32_t i = 0; i < count; ++i) out |= (code >> i & 1) << (count - 1 - i);
  return out;
}

// The fixed literal/length code of DEFLATE (RFC 1951, 3.2.6).
constexpr Code fixedCode(unsigned symbol) {
  if (symbol < 144) return {reversed(0x30 + symbol, 8), 8};
  if (symbol < 256) return {reversed(0x190 + symbol - 144, 9), 9};
  if (symbol < 280) return {reversed(symbol - 256, 7), 7};
  return {reversed(0xC0 + symbol - 280, 8), 8};
}

constexpr unsigned kMinRun = 3, kMaxRun = 258;

// Every run length's symbol and extra bits, with the 5-bit code of distance 1 (all zeros) after them.
constexpr std::array<Code, kMaxRun + 1> runCodes() {
  constexpr unsigned base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr unsigned extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<Code, kMaxRun + 1> codes{};
  for (unsigned length = kMinRun; length <= kMaxRun; ++length) {
    unsigned i = 28;
    while (base[i] > length) --i;
    const Code symbol = fixedCode(257 + i);
    codes[length] = {symbol.bits | (length - base[i]) << symbol.count, symbol.count + extra[i] + 5};
  }
  return codes;
}

constexpr auto kLiterals = [] {
  std::array<Code, 257> codes{};
  for (unsigned s = 0; s < codes.size(); ++s) codes[s] = fixedCode(s);
  return codes;
}();
constexpr auto kRuns = runCodes();

// Bits first-lowest into bytes; stops writing (and says so) at the end of its room.
class BitWriter {
 public:
  BitWriter(unsigned char* out, std::size_t capacity) : at_(out), end_(out + capacity) {}

  void put(Code code) {
    pending_ |= std::uint64_t(code.bits) << count_;
    count_ += code.count;
    if (count_ >= 32) {
      if (end_ - at_ < 4) return fail();
      const auto word = std::uint32_t(pending_);
      std::memcpy(at_, &word, 4);
      at_ += 4;
      pending_ >>= 32;
      count_ -= 32;
    }
  }

  // Pads the last byte with zeros; the number of bytes written, or 0 when they did not fit.
  std::size_t finish(const unsigned char* begin) {
    for (; count_ > 0 && !failed_; pending_ >>= 8, count_ = count_ > 8 ? count_ - 8 : 0) {
      if (at_ == end_) return 0;
      *at_++ = static_cast<unsigned char>(pending_);
    }
    return failed_ ? 0 : std::size_t(at_ - begin);
  }

  bool failed() const { return failed_; }

 private:
  void fail() {
    failed_ = true;
    count_ = 0;
    pending_ = 0;
  }
  unsigned char* at_;
  unsigned char* end_;
  std::uint64_t pending_ = 0;
  unsigned count_ = 0;
  bool failed_ = false;
};

std::uint32_t word(const unsigned char* at) {
  std::uint32_t four;
  std::memcpy(&four, at, 4);
  return four;
}

// How many bytes from at on equal the one before at, up to limit.
std::size_t runLength(const unsigned char* at, std::size_t limit) {
  const unsigned char value = at[-1];
  const std::uint64_t pattern = 0x0101010101010101u * value;
  std::size_t n = 0;
  while (n + 8 <= limit) {
    std::uint64_t word;
    std::memcpy(&word, at + n, 8);
    if (const std::uint64_t differ = word ^ pattern) return n + std::size_t(std::countr_zero(differ) / 8);
    n += 8;
  }
  while (n < limit && at[n] == value) ++n;
  return n;
}

}  // namespace

std::size_t runDeflate(std::span<const unsigned char> data, unsigned char* out, std::size_t capacity) {
  static_assert(std::endian::native == std::endian::little, "runLength reads words low byte first");
  if (capacity < 6) return 0;
  out[0] = 0x78;  // deflate, 32 KiB window
  out[1] = 0x01;  // no dictionary, fastest; the check bits make 0x7801 a multiple of 31
  BitWriter bits(out + 2, capacity - 6);
  bits.put({0b011, 3});  // the final block, fixed codes
  const unsigned char* at = data.data();
  const unsigned char* const end = at + data.size();
  if (at != end) bits.put(kLiterals[*at++]);
  while (at != end && !bits.failed()) {
    // Most bytes that start no run differ from the one before: no need to measure.
    // One comparison: the byte before and the next three as one word.
    if (end - at >= kMinRun && word(at - 1) == 0x01010101u * at[-1]) {
      const std::size_t run = runLength(at, std::min<std::size_t>(kMaxRun, std::size_t(end - at)));
      bits.put(kRuns[run]);
      at += run;
    } else {
      bits.put(kLiterals[*at++]);
    }
  }
  bits.put(kLiterals[256]);  // end of block
  const std::size_t size = bits.finish(out + 2);
  if (size == 0) return 0;
  const std::uint32_t check = libdeflate_adler32(1, data.data(), data.size());
  unsigned char* tail = out + 2 + size;
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<unsigned char>(check >> (24 - 8 * i));
  return 2 + size + 4;
}

}  // namespace captcha
