#include "tmpl/template.hpp"

#include <atomic>
#include <forward_list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/file_io.hpp"
#include "escaper.hpp"
#include "exec.hpp"
#include "parser.hpp"

namespace tmpl {

namespace detail {

// A name escaped once and for all: the outcome, and the trees its executions
// read, copied from the set's map when it escaped. Nothing changes them later:
// escaping another name adds trees to the set's map, and edits only trees that
// no escaped name reaches, since every template is escaped once per start
// context, by the first escape that reaches it. So executions read them
// without a lock.
struct Escaped {
  std::string name;
  std::optional<base::Error> error;  // nullopt: escaped cleanly
  detail::TreeMap trees;
  const Escaped* next = nullptr;  // the one escaped before
};

}  // namespace detail

using detail::Escaped;

struct Set::Impl {
  // The arena's first block is sized from the text: the trees take a few
  // times its size.
  explicit Impl(std::string text) : source(std::move(text)), arena(4 * source.size() + 1024), escaper(trees, arena) {}

  // The escaped name, or null; a plain load that takes no lock and writes nothing shared.
  const Escaped* findEscaped(std::string_view name) const {
    for (const Escaped* e = lastEscaped.load(std::memory_order_acquire); e != nullptr; e = e->next)
      if (e->name == name) return e;
    return nullptr;
  }

  const std::string source;  // the trees view it
  detail::Arena arena;       // and live in it
  detail::TreeMap trees;
  detail::Escaper escaper;
  // Escaping rewrites the trees and adds to them, one name at a time.
  std::mutex mutex;
  std::forward_list<Escaped> escaped;                // under mutex; nodes never move, and live as long as the set
  std::atomic<const Escaped*> lastEscaped{nullptr};  // the front of escaped, published once it is whole
};

namespace {

// A file's text is moved into the set rather than copied.
base::Result<std::shared_ptr<Set::Impl>> parseText(std::string_view mainName, std::string text,
                                                   std::string_view fileName) {
  auto impl = std::make_shared<Set::Impl>(std::move(text));
  auto trees = detail::parseTemplates(mainName, impl->source, fileName.empty() ? mainName : fileName, impl->arena);
  if (!trees) return std::unexpected(trees.error());
  impl->trees = std::move(*trees);
  return impl;
}

}  // namespace

base::Result<Set> Set::parse(std::string_view mainName, std::string_view text, std::string_view fileName) {
  auto impl = parseText(mainName, std::string(text), fileName);
  if (!impl) return std::unexpected(impl.error());
  Set set;
  set.impl_ = std::move(*impl);
  return set;
}

base::Result<Set> Set::parseFile(std::string_view mainName, const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return std::unexpected(text.error());
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  auto impl = parseText(mainName, std::move(*text), base);
  if (!impl) return std::unexpected(impl.error());
  Set set;
  set.impl_ = std::move(*impl);
  return set;
}

bool Set::defines(std::string_view name) const {
  if (!impl_) return false;
  const std::lock_guard lock(impl_->mutex);  // a first execution may be adding derived trees
  return impl_->trees.contains(name);
}

namespace {

base::Result<void> undefined(std::string_view name) {
  return base::fail("html/template: \"" + std::string(name) + "\" is undefined");
}

// The escaped name, which the first call for it escapes and every later one
// finds; null when the set has no such template.
const Escaped* escapeOnce(Set::Impl& impl, std::string_view name) {
  const std::lock_guard lock(impl.mutex);
  if (const Escaped* e = impl.findEscaped(name)) return e;
  if (!impl.trees.contains(name)) return nullptr;
  std::string key(name);
  auto r = impl.escaper.escapeTemplate(key);
  Escaped& e = impl.escaped.emplace_front(Escaped{std::move(key), r ? std::nullopt : std::optional(r.error()),
                                                  r ? impl.trees : detail::TreeMap{}, impl.lastEscaped.load()});
  impl.lastEscaped.store(&e, std::memory_order_release);
  return &e;
}

base::Result<void> run(const Escaped& e, const Value& data, std::string& out) {
  if (e.error) return std::unexpected(*e.error);
  return detail::executeTree(e.trees, *e.trees.find(e.name)->second, data, out);
}

}  // namespace

base::Result<void> Set::escape(std::string_view name) const {
  const Escaped* e = impl_ ? escapeOnce(*impl_, name) : nullptr;
  if (e == nullptr) return undefined(name);
  if (e->error) return std::unexpected(*e->error);
  return {};
}

base::Result<void> Set::execute(std::string_view name, const Value& data, std::string& out) const {
  if (!impl_) return undefined(name);
  const Escaped* e = impl_->findEscaped(name);
  if (e == nullptr) e = escapeOnce(*impl_, name);
  if (e == nullptr) return undefined(name);
  return run(*e, data, out);
}

}  // namespace tmpl
