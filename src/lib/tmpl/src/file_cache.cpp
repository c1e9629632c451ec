#include "tmpl/file_cache.hpp"

#include <string_view>

#include "read_file.hpp"

namespace tmpl {

FileCache::FileCache(std::string mainName)
    : mainName_(std::move(mainName)), file_(std::make_unique<detail::KeptFile>()) {}

FileCache::~FileCache() = default;

std::shared_ptr<const FileCache::Entry> FileCache::load(const std::string& path) {
  auto text = file_->read(path);
  if (!text) return std::make_shared<const Entry>(Entry{path, {}, std::unexpected(std::move(text.error()))});
  std::shared_ptr<const Entry> kept;
  {
    const std::lock_guard lock(mutex_);
    kept = kept_;
  }
  if (kept && kept->path == path && kept->text == *text) return kept;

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
