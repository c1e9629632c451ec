#include "tmpl/template.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "escaper.hpp"
#include "exec.hpp"
#include "parser.hpp"

namespace tmpl {

struct Set::Impl {
  // The arena's first block is sized from the text: the trees take a few
  // times its size.
  explicit Impl(std::string_view text) : source(text), arena(4 * text.size() + 1024), escaper(trees, arena) {}

  const std::string source;  // the trees view it
  detail::Arena arena;       // and live in it
  detail::TreeMap trees;
  detail::Escaper escaper;
  // Escaping results per executed name: nullopt once escaped cleanly.
  std::map<std::string, std::optional<base::Error>, std::less<>> escaped;
  // Escaping rewrites the trees; executions read them.
  std::shared_mutex mutex;
};

base::Result<Set> Set::parse(std::string_view mainName, std::string_view text, std::string_view fileName) {
  auto impl = std::make_shared<Impl>(text);
  auto trees = detail::parseTemplates(mainName, impl->source, fileName.empty() ? mainName : fileName, impl->arena);
  if (!trees) return std::unexpected(trees.error());
  impl->trees = std::move(*trees);
  Set set;
  set.impl_ = std::move(impl);
  return set;
}

base::Result<Set> Set::parseFile(std::string_view mainName, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::fail("read " + path + ": " + std::strerror(errno));
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  return parse(mainName, buf.str(), base);
}

bool Set::defines(std::string_view name) const { return impl_ && impl_->trees.contains(name); }

base::Result<void> Set::execute(std::string_view name, const Value& data, std::string& out) const {
  if (!defines(name)) return base::fail("html/template: \"" + std::string(name) + "\" is undefined");
  Impl& impl = *impl_;
  {
    std::unique_lock lock(impl.mutex);
    auto it = impl.escaped.find(name);
    if (it == impl.escaped.end()) {
      auto r = impl.escaper.escapeTemplate(std::string(name));
      it = impl.escaped.emplace(std::string(name), r ? std::nullopt : std::optional(r.error())).first;
    }
    if (it->second) return std::unexpected(*it->second);
  }
  std::shared_lock lock(impl.mutex);
  const auto& tree = *impl.trees.find(name)->second;
  return detail::executeTree(impl.trees, tree, data, out);
}

}  // namespace tmpl
