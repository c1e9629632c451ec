#include "tmpl/file_cache.hpp"

#include <string_view>

#include "read_file.hpp"

namespace tmpl {

FileCache::FileCache(std::string mainName)
    : mainName_(std::move(mainName)), file_(std::make_unique<detail::KeptFile>()) {}

FileCache::~FileCache() = default;

std::shared_ptr<const FileCache::Entry> FileCache::load(const std::string& path) {
  std::shared_ptr<const Entry> kept;
  {
    const std::lock_guard lock(mutex_);
    kept = kept_;
  }
  if (kept && kept->path != path) kept.reset();
  auto read = file_->read(path, kept ? &kept->text : nullptr);
  if (!read) return std::make_shared<const Entry>(Entry{path, {}, std::unexpected(std::move(read.error()))});
  if (!*read) return kept;  // the very bytes of the kept entry
  auto& text = *read;
  if (kept && kept->text == *text) return kept;  // the same bytes in another file at the path

  std::string_view fileName = path;  // errors name the file, not its directory
  if (auto slash = fileName.rfind('/'); slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  auto set = Set::parse(mainName_, *text, fileName);
  // The outcome is kept in the set: each execution gives it again.
  if (set) (void)set->escape(mainName_);
  auto made = std::make_shared<const Entry>(Entry{path, std::move(*text), std::move(set)});
  const std::lock_guard lock(mutex_);
  kept_ = made;
  return made;
}

}  // namespace tmpl
