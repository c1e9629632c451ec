#pragma once
// One shard's table of stored CAPTCHAs, identifier -> digits, and the compact forms both are kept in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "captcha/store.hpp"
#include "rules.hpp"

namespace captcha {

// An identifier's characters at six bits each, ten to a word: 16 bytes instead of 20, so an entry
// with its digits takes 24. No character codes as 0, so the all-zero key is no identifier and can
// mark an empty slot.
struct IdKey {
  std::uint64_t first = 0;   // characters 0..9
  std::uint64_t second = 0;  // characters 10..19
  friend bool operator==(IdKey, IdKey) = default;
};

// The key of an identifier, or nothing when the text is not 20 letters and digits (no such text
// is ever stored).
inline std::optional<IdKey> toKey(std::string_view id) {
  static constexpr auto kCodes = [] {
    std::array<unsigned char, 256> codes{};
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) codes[static_cast<unsigned char>(kAlphabet[i])] = i + 1;
    return codes;
  }();
  if (id.size() != kIdLength) return std::nullopt;
  constexpr std::size_t kHalf = kIdLength / 2;
  IdKey key;
  bool valid = true;
  for (std::size_t i = 0; i < kHalf; ++i) {  // both words at once: two short chains of shifts
    const unsigned first = kCodes[static_cast<unsigned char>(id[i])];
    const unsigned second = kCodes[static_cast<unsigned char>(id[kHalf + i])];
    valid &= first != 0 && second != 0;
    key.first = key.first << 6 | first;
    key.second = key.second << 6 | second;
  }
  if (!valid) return std::nullopt;
  return key;
}

// Identifiers are random; the mixing spreads all their bits over the low ones (the slot) and the
// high ones (the shard).
inline std::uint64_t hashOf(IdKey key) {
  std::uint64_t h = key.first * 0x9E3779B97F4A7C15u ^ key.second;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93u;
  return h ^ (h >> 32);
}

// Up to 15 digits, four bits each from the low end, and the count in the top four bits.
class Packed {
 public:
  Packed() = default;
  explicit Packed(std::span<const unsigned char> digits) {
    for (unsigned char d : digits) push(d);
  }
  void push(unsigned char digit) {
    bits_ |= std::uint64_t(digit) << (4 * size());
    bits_ += std::uint64_t(1) << 60;
  }
  std::size_t size() const { return bits_ >> 60; }
  Digits unpack() const {
    Digits digits(size());
    for (std::size_t i = 0; i < digits.size(); ++i) digits[i] = (bits_ >> (4 * i)) & 0xF;
    return digits;
  }
  friend bool operator==(Packed, Packed) = default;

 private:
  std::uint64_t bits_ = 0;
};

// Open addressing with linear probing, the entries inline in one array: a lookup reads a few
// neighbouring slots, about one cache miss where a table of nodes takes one for the bucket and one
// per node, and storing a CAPTCHA allocates nothing beyond a doubling of the array now and then.
// Taking an entry shifts the rest of its probe run back, so no tombstones pile up in a table whose
// every entry is taken sooner or later; the array halves when it is less than an eighth full.
// Not thread-safe.
class IdTable {
 public:
  IdTable() : slots_(kMinCapacity) {}

  // Stores the digits under the key, replacing any stored before; whether the key is new.
  // The key is never all zero.
  bool put(IdKey key, Packed digits) {
    std::size_t i = indexOf(key);
    if (slots_[i].key == key) {
      slots_[i].digits = digits;
      return false;
    }
    if (4 * (size_ + 1) > 3 * slots_.size()) {
      grow();
      i = indexOf(key);
    }
    slots_[i] = {key, digits};
    ++size_;
    return true;
  }

  std::optional<Packed> get(IdKey key) const {
    const Slot& slot = slots_[indexOf(key)];
    if (isEmpty(slot)) return std::nullopt;
    return slot.digits;
  }

  std::optional<Packed> take(IdKey key) {
    const std::size_t i = indexOf(key);
    if (isEmpty(slots_[i])) return std::nullopt;
    const Packed digits = slots_[i].digits;
    eraseAt(i);
    // A flood of page views grows the array; once its CAPTCHAs are swept, the memory goes back.
    if (slots_.size() > kMinCapacity && 8 * size_ < slots_.size()) resize(slots_.size() / 2);
    return digits;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }

 private:
  static constexpr std::size_t kMinCapacity = 16;  // a power of two, as every capacity is
  struct Slot {
    IdKey key;  // all zero: empty
    Packed digits;
  };
  static bool isEmpty(const Slot& slot) { return slot.key == IdKey{}; }

  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  std::size_t homeOf(IdKey key) const { return hashOf(key) & (slots_.size() - 1); }
  // How far the slot lies past the home, around the end of the array.
  std::size_t distance(std::size_t home, std::size_t slot) const { return (slot - home) & (slots_.size() - 1); }

  // Where the key is, or the empty slot that ends its probe run. At most three quarters of the
  // slots are used, so every run ends.
  std::size_t indexOf(IdKey key) const {
    std::size_t i = homeOf(key);
    while (!isEmpty(slots_[i]) && !(slots_[i].key == key)) i = next(i);
    return i;
  }

  // Each later entry of the run moves into the hole unless that would put it before its home.
  void eraseAt(std::size_t hole) {
    for (std::size_t i = next(hole); !isEmpty(slots_[i]); i = next(i)) {
      if (distance(homeOf(slots_[i].key), i) >= distance(hole, i)) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  void grow() { resize(2 * slots_.size()); }

  void resize(std::size_t capacity) {
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    for (const Slot& slot : old)
      if (!isEmpty(slot)) slots_[indexOf(slot.key)] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace captcha
