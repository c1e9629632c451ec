#include "tmpl/template.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/system_error.hpp"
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

namespace {

// Linux reads at most this much in one call, so a shorter read says nothing about the end.
constexpr std::size_t kOneRead = 0x7ffff000;

// The whole file, read with plain system calls: a stream would take the C
// library's global stream lock on every page view.
base::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::pathError("open", path, errno));
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* open) { ::close(*open); });
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // One byte more than the file holds: a regular file read short has ended, so
  // the usual page costs one read and no second one to see the end.
  std::string text(regular ? static_cast<std::size_t>(info.st_size) + 1 : 16384, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::pathError("read", path, errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (regular && length < text.size() && text.size() <= kOneRead) break;
  }
  text.resize(length);
  return text;
}

}  // namespace

base::Result<Set> Set::parseFile(std::string_view mainName, const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  return parse(mainName, *text, base);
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
