#pragma once
// Storage for the parse trees of one set. A set is parsed at every page view,
// so its many small nodes, lists and strings are carved from a few large
// blocks and released all at once when the set goes, instead of one by one.
//
// Nothing made here is destroyed: what lives in the arena may hold only
// memory of the arena itself (std::pmr containers built on resource()) or
// views of text that outlives the arena.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string_view>
#include <utility>

namespace tmpl::detail {

class Arena {
 public:
  explicit Arena(std::size_t initialSize = 4096) : blocks_(initialSize) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  template <class T, class... Args>
  T* make(Args&&... args) {
    return ::new (blocks_.take(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // A copy of s that lives as long as the arena.
  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    auto* p = static_cast<char*>(blocks_.take(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  std::pmr::memory_resource* resource() { return &blocks_; }

 private:
  // A bump allocator over blocks that double in size. It does what
  // std::pmr::monotonic_buffer_resource does, with the common case inline:
  // a parse makes about a hundred allocations, and the library's
  // out-of-line allocate cost a third of each node's making.
  class Blocks final : public std::pmr::memory_resource {
   public:
    explicit Blocks(std::size_t firstSize) : nextSize_(std::max(firstSize, sizeof(Block))) {}
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() override {
      while (last_) {
        Block* prev = last_->prev;
        ::operator delete(last_);
        last_ = prev;
      }
    }

    void* take(std::size_t bytes, std::size_t alignment) {
      std::uintptr_t at = (next_ + alignment - 1) & ~(alignment - 1);
      if (at + bytes >= end_ || at < next_) return takeFromNewBlock(bytes, alignment);
      next_ = at + bytes;
      return reinterpret_cast<void*>(at);  // NOLINT(*-reinterpret-cast, *-no-int-to-ptr): an address inside a block
    }

   private:
    // What follows the header is aligned as operator new aligns.
    struct alignas(std::max_align_t) Block {
      Block* prev;
    };

    void* takeFromNewBlock(std::size_t bytes, std::size_t alignment) {
      std::size_t size = nextSize_;
      while (size < sizeof(Block) + bytes + alignment) size *= 2;
      nextSize_ = size * 2;
      last_ = ::new (::operator new(size)) Block{last_};
      next_ = reinterpret_cast<std::uintptr_t>(last_) + sizeof(Block);  // NOLINT(*-reinterpret-cast)
      end_ = reinterpret_cast<std::uintptr_t>(last_) + size;            // NOLINT(*-reinterpret-cast)
      return take(bytes, alignment);
    }

    void* do_allocate(std::size_t bytes, std::size_t alignment) override { return take(bytes, alignment); }
    void do_deallocate(void* /*p*/, std::size_t /*bytes*/, std::size_t /*alignment*/) override {}
    [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }

    Block* last_ = nullptr;
    std::uintptr_t next_ = 0;
    std::uintptr_t end_ = 0;
    std::size_t nextSize_;
  };

  Blocks blocks_;
};

}  // namespace tmpl::detail
