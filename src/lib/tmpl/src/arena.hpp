#pragma once
// Storage for the parse trees of one set. A set is parsed at every page view,
// so its many small nodes, lists and strings are carved from a few large
// blocks and released all at once when the set goes, instead of one by one.
//
// Nothing made here is destroyed: what lives in the arena may hold only
// memory of the arena itself (std::pmr containers built on resource()) or
// views of text that outlives the arena.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tmpl::detail {

class Arena {
 public:
  explicit Arena(std::size_t initialSize = 4096) : resource_(initialSize) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  template <class T, class... Args>
  T* make(Args&&... args) {
    return ::new (resource_.allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // Room for n values of T, left uninitialised. T is often a pointer, whose
  // own size is meant.
  template <class T>
  T* allocate(std::size_t n) {
    return static_cast<T*>(resource_.allocate(n * sizeof(T), alignof(T)));  // NOLINT(bugprone-sizeof-expression)
  }

  // A copy of s that lives as long as the arena.
  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    auto* p = static_cast<char*>(resource_.allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  std::pmr::memory_resource* resource() { return &resource_; }

 private:
  std::pmr::monotonic_buffer_resource resource_;
};

// A list of a parse tree. Most hold one or two values (a pipeline's commands,
// a command's arguments, a field's names), so the first N are kept inline and
// cost no allocation; a longer list moves to the arena, which is passed to
// whatever may grow it. The arena never frees, hence plain values only.
template <class T, std::size_t N>
class ArenaList {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  ArenaList() = default;
  ArenaList(const ArenaList&) = delete;  // it would point into the original
  ArenaList& operator=(const ArenaList&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void push_back(Arena& arena, T v) {
    if (size_ == capacity_) grow(arena, size_ + 1);
    data()[size_++] = v;
  }
  void append(Arena& arena, std::span<const T> from) {
    if (size_ + from.size() > capacity_) grow(arena, size_ + from.size());
    std::ranges::copy(from, data() + size_);
    size_ += static_cast<std::uint32_t>(from.size());
  }
  void assign(Arena& arena, std::span<const T> from) {
    size_ = 0;
    append(arena, from);
  }
  // Room for n values in all, allocated once.
  void reserve(Arena& arena, std::size_t n) {
    if (n > capacity_) grow(arena, n);
  }
  // Keeps the first n values.
  void truncate(std::size_t n) { size_ = static_cast<std::uint32_t>(std::min<std::size_t>(n, size_)); }

 private:
  void grow(Arena& arena, std::size_t atLeast) {
    const std::size_t capacity = std::max<std::size_t>(atLeast, 2 * std::size_t{capacity_});
    T* to = arena.allocate<T>(capacity);
    std::ranges::copy(std::span<const T>(data(), size_), to);
    data_ = to;
    capacity_ = static_cast<std::uint32_t>(capacity);
  }

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
  std::array<T, N> inline_;
  T* data_ = inline_.data();  // inline_ until the values outgrow it
};

}  // namespace tmpl::detail
