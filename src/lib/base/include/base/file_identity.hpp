#pragma once
// Which file a path named, and with which rights, as stat(2) saw it: a server
// that keeps a file open between uses compares this with a fresh stat to learn
// whether the path still names that very file. An edit in place keeps it; a
// file put there by rename, or a change of owner or mode, does not.

#include <sys/stat.h>

namespace base {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;

  static FileIdentity of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_mode, info.st_uid, info.st_gid};
  }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace base
