#include "tmpl/template.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "escaper.hpp"
#include "exec.hpp"
#include "parser.hpp"
#include "read_file.hpp"

namespace tmpl {

struct Set::Impl {
  // The arena's first block is sized from the text: the trees take a few
  // times its size.
  explicit Impl(std::string text) : source(std::move(text)), arena(4 * source.size() + 1024), escaper(trees, arena) {}

  const std::string source;  // the trees view it
  detail::Arena arena;       // and live in it
  detail::TreeMap trees;
  detail::Escaper escaper;
  // Escaping results per executed name: nullopt once escaped cleanly.
  std::map<std::string, std::optional<base::Error>, std::less<>> escaped;
  // Escaping rewrites the trees; executions read them.
  std::shared_mutex mutex;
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
  auto text = detail::readFile(path);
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
  std::shared_lock lock(impl_->mutex);  // a first execution may be adding derived trees
  return impl_->trees.contains(name);
}

namespace {

base::Result<void> undefined(std::string_view name) {
  return base::fail("html/template: \"" + std::string(name) + "\" is undefined");
}

// The outcome of escaping the named template, which the first call for a name
// works out and every later one finds; null when the set has no such template.
// Entries are never changed or removed once made, so the pointer stays valid.
const std::optional<base::Error>* escapeOnce(Set::Impl& impl, std::string_view name) {
  std::unique_lock lock(impl.mutex);
  if (!impl.trees.contains(name)) return nullptr;
  auto it = impl.escaped.find(name);
  if (it == impl.escaped.end()) {
    std::string key(name);
    auto r = impl.escaper.escapeTemplate(key);
    it = impl.escaped.emplace(std::move(key), r ? std::nullopt : std::optional(r.error())).first;
  }
  return &it->second;
}

}  // namespace

base::Result<void> Set::escape(std::string_view name) const {
  const auto* outcome = impl_ ? escapeOnce(*impl_, name) : nullptr;
  if (outcome == nullptr) return undefined(name);
  if (*outcome) return std::unexpected(**outcome);
  return {};
}

base::Result<void> Set::execute(std::string_view name, const Value& data, std::string& out) const {
  if (!impl_) return undefined(name);
  Impl& impl = *impl_;
  // Once a name is escaped its trees are only read; escaping another name may add trees meanwhile.
  {
    std::shared_lock lock(impl.mutex);
    if (auto it = impl.escaped.find(name); it != impl.escaped.end()) {
      if (it->second) return std::unexpected(*it->second);
      return detail::executeTree(impl.trees, *impl.trees.find(name)->second, data, out);
    }
  }
  if (auto escaped = escape(name); !escaped) return escaped;
  std::shared_lock lock(impl.mutex);
  return detail::executeTree(impl.trees, *impl.trees.find(name)->second, data, out);
}

}  // namespace tmpl
