#include "tmpl/file_cache.hpp"

#include <string_view>
#include <utility>

#include "read_file.hpp"

namespace tmpl {

struct FileCache::Kept {
  std::shared_ptr<const Entry> entry;
  std::shared_ptr<const detail::KeptFile> file;  // null: none to read through
};

FileCache::~FileCache() = default;

void FileCache::keep(std::shared_ptr<const Kept> kept) {
  {
    const std::lock_guard lock(mutex_);
    kept_.swap(kept);
  }
  // What it replaced, a whole parsed set perhaps, goes here, outside the lock.
}

std::shared_ptr<const FileCache::Entry> FileCache::load(const std::string& path) {
  std::shared_ptr<const Kept> kept;
  {
    const std::lock_guard lock(mutex_);
    kept = kept_;
  }
  const Entry* entry = kept && kept->entry->path == path ? kept->entry.get() : nullptr;
  auto read = detail::readKept(path, kept ? kept->file.get() : nullptr, entry ? &entry->text : nullptr);
  if (!read) return std::make_shared<const Entry>(Entry{path, {}, std::unexpected(std::move(read.error()))});
  auto& [text, reopened] = *read;
  if (!reopened && !text) return {std::move(kept), entry};  // the very bytes of the kept entry, through its file
  auto file = reopened ? std::move(reopened) : kept ? kept->file : nullptr;
  if (entry && *text == entry->text) {
    // The same bytes in another file at the path: kept with the file now there.
    std::shared_ptr<const Entry> same = kept->entry;
    keep(std::make_shared<const Kept>(Kept{same, std::move(file)}));
    return same;
  }

  std::string_view fileName = path;  // errors name the file, not its directory
  if (auto slash = fileName.rfind('/'); slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  auto set = Set::parse(mainName_, *text, fileName);
  // The outcome is kept in the set: each execution gives it again.
  if (set) (void)set->escape(mainName_);
  auto made = std::make_shared<const Entry>(Entry{path, std::move(*text), std::move(set)});
  keep(std::make_shared<const Kept>(Kept{made, std::move(file)}));
  return made;
}

}  // namespace tmpl
