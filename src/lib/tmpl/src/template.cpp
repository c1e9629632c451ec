#include "tmpl/template.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  explicit Impl(std::string text) : source(std::move(text)), arena(4 * source.size() + 1024), escaper(trees, arena) {}

  const std::string source;  // the trees view it
  detail::Arena arena;       // and live in it
  detail::TreeMap trees;
  detail::Escaper escaper;
  // Escaping results per executed name: nullopt once escaped cleanly.
  std::map<std::string, std::optional<base::Error>, std::less<>> escaped;
  // Escaping rewrites the trees; executions read them.
  std::shared_mutex mutex;
  // Set once a name is escaped: until then the shared lock would find nothing.
  std::atomic<bool> anyEscaped = false;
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

base::Result<Set> Set::parse(std::string_view mainName, std::string_view text, std::string_view fileName) {
  auto impl = parseText(mainName, std::string(text), fileName);
  if (!impl) return std::unexpected(impl.error());
  Set set;
  set.impl_ = std::move(*impl);
  return set;
}

base::Result<Set> Set::parseFile(std::string_view mainName, const std::string& path) {
  auto text = readFile(path);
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

base::Result<void> Set::execute(std::string_view name, const Value& data, std::string& out) const {
  const auto undefined = [&] { return base::fail("html/template: \"" + std::string(name) + "\" is undefined"); };
  if (!impl_) return undefined();
  Impl& impl = *impl_;
  // Escaping rewrites the trees; once a name is escaped, executions share them.
  const auto run = [&](const std::optional<base::Error>& escapeError) -> base::Result<void> {
    if (escapeError) return std::unexpected(*escapeError);
    return detail::executeTree(impl.trees, *impl.trees.find(name)->second, data, out);
  };
  if (impl.anyEscaped.load(std::memory_order_relaxed)) {  // the lock orders what the map holds
    std::shared_lock lock(impl.mutex);
    if (auto it = impl.escaped.find(name); it != impl.escaped.end()) return run(it->second);
  }
  // The first execution of a name escapes it and runs under the same lock.
  std::unique_lock lock(impl.mutex);
  if (!impl.trees.contains(name)) return undefined();
  auto it = impl.escaped.find(name);
  if (it == impl.escaped.end()) {
    std::string key(name);
    auto r = impl.escaper.escapeTemplate(key);
    it = impl.escaped.emplace(std::move(key), r ? std::nullopt : std::optional(r.error())).first;
    impl.anyEscaped.store(true, std::memory_order_relaxed);
  }
  return run(it->second);
}

}  // namespace tmpl
