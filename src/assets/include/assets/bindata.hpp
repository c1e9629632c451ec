#pragma once
// The files the program carries inside itself: the default templates and icons.
// Each is kept gzip-compressed and decompressed anew on every read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace assets {

class bindataFileInfo {
 public:
  bindataFileInfo(std::string name, std::int64_t size, std::uint32_t mode, std::chrono::sys_seconds modTime)
      : name_(std::move(name)), size_(size), mode_(mode), modTime_(modTime) {}
  const std::string& Name() const { return name_; }
  std::int64_t Size() const { return size_; }
  std::uint32_t Mode() const { return mode_; }
  std::chrono::sys_seconds ModTime() const { return modTime_; }
  bool IsDir() const { return false; }
  std::nullptr_t Sys() const { return nullptr; }

 private:
  std::string name_;
  std::int64_t size_;
  std::uint32_t mode_;
  std::chrono::sys_seconds modTime_;
};

// One loaded file: its uncompressed content and its recorded information.
struct asset {
  std::string bytes;
  bindataFileInfo info;
};

using Loader = base::Result<asset> (*)();

// A node of the directory tree: a file has a loader and no children.
struct bintree {
  Loader Func = nullptr;
  std::map<std::string, bintree, std::less<>> Children;
};

// The compressed content, one complete gzip stream per file (generated at build time).
extern const std::span<const unsigned char> _staticFaviconIco;
extern const std::span<const unsigned char> _staticFaviconIcoGif;
extern const std::span<const unsigned char> _templatesErrorHtml;
extern const std::span<const unsigned char> _templatesFormHtml;
extern const std::span<const unsigned char> _templatesIndexHtml;

// Each file's decompressing loader and its record-building loader.
base::Result<std::string> staticFaviconIcoBytes();
base::Result<asset> staticFaviconIco();
base::Result<std::string> staticFaviconIcoGifBytes();
base::Result<asset> staticFaviconIcoGif();
base::Result<std::string> templatesErrorHtmlBytes();
base::Result<asset> templatesErrorHtml();
base::Result<std::string> templatesFormHtmlBytes();
base::Result<asset> templatesFormHtml();
base::Result<std::string> templatesIndexHtmlBytes();
base::Result<asset> templatesIndexHtml();

// Full path -> loader, and the same files as a tree rooted at "static" and "templates".
extern const std::map<std::string, Loader, std::less<>> _bindata;
extern const bintree _bintree;

// Decompresses one gzip stream; name only appears in the error ("Read \"x\": ...").
base::Result<std::string> bindataRead(std::span<const unsigned char> data, std::string_view name);

base::Result<std::string> Asset(std::string_view name);
base::Result<bindataFileInfo> AssetInfo(std::string_view name);
// The names below a directory of the tree ("" is the root), in no promised order.
base::Result<std::vector<std::string>> AssetDir(std::string_view name);
// Writes one file below dir with its recorded mode and modification time.
base::Result<void> RestoreAsset(std::string_view dir, std::string_view name);
// Writes one file, or every file of a subtree, below dir; stops at the first error.
base::Result<void> RestoreAssets(std::string_view dir, std::string_view name);
// Where name lands below dir: the segments joined and cleaned lexically.
std::string _filePath(std::string_view dir, std::string_view name);

}  // namespace assets
