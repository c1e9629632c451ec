#pragma once
// A vector whose greatest size is known when it is made, held inline when that
// is small: the argument lists of template function calls, which are built at
// every call and rarely hold more than a few values.

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tmpl::detail {

template <class T, std::size_t N>
class FixedVector {
 public:
  explicit FixedVector(std::size_t capacity) : heap_(capacity > N ? capacity : 0) {}
  FixedVector(const FixedVector&) = delete;
  FixedVector& operator=(const FixedVector&) = delete;

  // At most the capacity given at construction.
  void push_back(T v) { data()[size_++] = std::move(v); }
  T& front() { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  std::span<T> span() { return {data(), size_}; }
  std::span<const T> span() const { return {data(), size_}; }

 private:
  T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }

  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace tmpl::detail
