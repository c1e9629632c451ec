#pragma once
// The files the program carries inside itself: the default templates and icons.

#include <chrono>
#include <cstdint>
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

base::Result<std::string> Asset(std::string_view name);
base::Result<bindataFileInfo> AssetInfo(std::string_view name);
base::Result<std::vector<std::string>> AssetDir(std::string_view name);
base::Result<void> RestoreAsset(std::string_view dir, std::string_view name);
base::Result<void> RestoreAssets(std::string_view dir, std::string_view name);

}  // namespace assets
