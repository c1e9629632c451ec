#pragma once
// Storage for the parse trees of one set. A set is parsed at every page view,
// so its many small nodes, lists and strings are carved from a few large
// blocks and released all at once when the set goes, instead of one by one.
//
// Nothing made here is destroyed: what lives in the arena may hold only
// memory of the arena itself (std::pmr containers built on resource()) or
// views of text that outlives the arena.

#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string_view>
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

}  // namespace tmpl::detail
