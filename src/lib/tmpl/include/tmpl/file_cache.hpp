#pragma once
// A template file read at every use, so that an edit shows at the next one, and
// parsed and escaped only when its bytes differ from those of the last use.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "tmpl/template.hpp"

namespace tmpl {

class FileCache {
 public:
  // What one read of the file made. set is escaped for the main template
  // already, so threads sharing it only ever read it.
  struct Entry {
    std::string path;
    std::string text;
    base::Result<Set> set;  // or why the text did not parse, or the file did not read
  };

  explicit FileCache(std::string mainName) : mainName_(std::move(mainName)) {}
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // Reads the file at path. Bytes equal to those of the kept entry (from the same
  // path) give that entry; others are parsed and escaped now, failures too, and
  // their entry replaces it. A file that does not read gives an entry of its own
  // and leaves the kept one alone.
  std::shared_ptr<const Entry> load(const std::string& path);

 private:
  struct Kept;  // the kept entry and the file it was read from, which stays open between loads

  void keep(std::shared_ptr<const Kept> kept);

  std::string mainName_;
  // Guards kept_, swapped whole: a load copies it once, and what it returns
  // shares that copy, so a visit to an unchanged page touches no other count.
  std::mutex mutex_;
  std::shared_ptr<const Kept> kept_;
};

}  // namespace tmpl
