/*
 * Checks the files built into the program from lookup to disk: finding them by name, their
 * recorded size, mode and time, the directory listings, the unpacking of the stored gzip streams,
 * and writing them out again. Lookup and unpacking work in memory; the restoring tests use
 * RestoreTest, which gives each a directory of its own and a fixed umask so that permission bits
 * can be predicted. Restored files are compared with what Asset() and AssetInfo() report. Errors
 * are compared by their exact text, which makes the wording part of what is tested.
 */
#include "assets/bindata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. The stream is a temporary, so the content is flushed and the file
// closed when the statement ends.
void writeFile(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

// Turns success into a text as well, so a single comparison covers both outcomes and a failed one
// prints the message.
std::string errorOf(const base::Result<void>& result) { return result ? "(no error)" : result.error().message; }

// A fresh directory and a known umask, both put back afterwards.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/assets_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The umask belongs to the whole process. With 027, a mode of 0755 becomes 0750 on disk.
    oldMask_ = ::umask(027);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }

  // Permission bits, access and modification time of a file below the directory.
  struct Stamp {
    mode_t mode;
    time_t atime;
    time_t mtime;
  };
  Stamp stamp(const std::string& name) const {
    struct stat info {};
    EXPECT_EQ(::stat((dir_ / name).c_str(), &info), 0) << name;
    // The mask drops the file type and keeps the permission, set-id and sticky bits. Times are cut
    // to whole seconds, the precision the assets record.
    return {static_cast<mode_t>(info.st_mode & 07777), info.st_atim.tv_sec, info.st_mtim.tv_sec};
  }
  // Lists directories as well as files, in no fixed order, so callers compare without regard to
  // order.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      names.push_back(entry.path().lexically_relative(dir_).string());
    }
    return names;
  }

  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST(Asset, BackslashesActAsSlashes) {
  auto plain = assets::Asset("templates/index.html");
  auto backslashed = assets::Asset("templates\\index.html");
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  ASSERT_TRUE(backslashed.has_value()) << backslashed.error().message;
  EXPECT_EQ(*plain, *backslashed);
}

TEST(Asset, NamesAreTakenLiterally) {
  // Nothing is cleaned up before the lookup: the last name would lead to a real file if its ".."
  // were resolved, yet it is not found. "templates" and the empty name are directories, which have
  // no content.
  for (const std::string name : {"/templates/index.html", "templates", "", "Templates/index.html",
                                 "templates//index.html", "./templates/index.html", "static/../templates/index.html"}) {
    auto data = assets::Asset(name);
    ASSERT_FALSE(data.has_value()) << name;
    EXPECT_EQ(data.error().message, "Asset " + name + " not found");
    auto info = assets::AssetInfo(name);
    ASSERT_FALSE(info.has_value()) << name;
    EXPECT_EQ(info.error().message, "AssetInfo " + name + " not found");
  }
}

TEST(Asset, ContentIsWhatTheFilesHold) {
  auto icon = assets::Asset("static/favicon.ico");
  auto animation = assets::Asset("static/favicon.ico.gif");
  auto index = assets::Asset("templates/index.html");
  // Guards the dereferences below.
  ASSERT_TRUE(icon && animation && index);
  // Despite its name, the icon holds PNG data; the check goes by the signature at the start.
  EXPECT_TRUE(icon->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_TRUE(animation->starts_with("GIF89a"));
  EXPECT_TRUE(index->starts_with("{{define \"Index\"}}<!DOCTYPE html>"));
  // The build puts the configured source address in place of the placeholder.
  EXPECT_EQ(index->find("@TARVO_SOURCE_URL@"), std::string::npos);
}

TEST(AssetInfo, RecordsEachFile) {
  struct Case {
    std::string name;
    std::int64_t modTime;
  };
  for (const auto& [name, modTime] : std::vector<Case>{{"static/favicon.ico", 1465284480},
                                                       {"static/favicon.ico.gif", 1465284480},
                                                       {"templates/error.html", 1465284476},
                                                       {"templates/form.html", 1465284476},
                                                       {"templates/index.html", 1465285662}}) {
    auto info = assets::AssetInfo(name);
    auto data = assets::Asset(name);
    ASSERT_TRUE(info && data) << name;
    EXPECT_EQ(info->Name(), name);
    // The size is that of the unpacked content, not of the stored stream.
    EXPECT_EQ(info->Size(), static_cast<std::int64_t>(data->size())) << name;
    EXPECT_EQ(info->Mode(), 0755u);
    // Compared as whole seconds since the Unix epoch.
    EXPECT_EQ(info->ModTime().time_since_epoch().count(), modTime) << name;
    EXPECT_FALSE(info->IsDir());
    EXPECT_EQ(info->Sys(), nullptr);
  }
}

TEST(AssetDir, ListsChildren) {
  // The empty name stands for the root here, though Asset("") finds nothing.
  auto root = assets::AssetDir("");
  auto icons = assets::AssetDir("static");
  auto pages = assets::AssetDir("templates");
  ASSERT_TRUE(root && icons && pages);
  // Children are listed by their bare names, without the path to them.
  EXPECT_THAT(*root, UnorderedElementsAre("static", "templates"));
  EXPECT_THAT(*icons, UnorderedElementsAre("favicon.ico", "favicon.ico.gif"));
  EXPECT_THAT(*pages, UnorderedElementsAre("error.html", "form.html", "index.html"));
}

TEST(AssetDir, FilesAndUnknownNodesAreNotFound) {
  for (const std::string name : {"templates/", "templates/index.html", "/static", "nope", "static/x"}) {
    auto listing = assets::AssetDir(name);
    ASSERT_FALSE(listing.has_value()) << name;
    EXPECT_EQ(listing.error().message, "Asset " + name + " not found");
  }
  // The backslash acts as a slash in the lookup, so this fails as "templates/" does, but the
  // message keeps the name as it was given.
  EXPECT_TRUE(assets::AssetDir("templates\\").error().message == "Asset templates\\ not found");
}

TEST(FilePath, JoinsAndCleans) {
  struct Case {
    std::string dir, name, expected;
  };
  // Cleaning works on the text alone. "a" with "../b" gives "a/../b" and so "b"; one ".." more has
  // nothing left to cancel and stays, as in "../b", except at the root, where it is dropped. Two
  // empty parts give an empty path and not ".".
  for (const auto& [dir, name, expected] : std::vector<Case>{
           {".", "templates/index.html", "templates/index.html"},
           {"/srv", "static/favicon.ico", "/srv/static/favicon.ico"},
           {"a/", "b\\c", "a/b/c"},
           {"", "x", "x"},
           {"a", "../b", "b"},
           {"a", "../../b", "../b"},
           {"/", "../x", "/x"},
           {"a//b/.", "./c/", "a/b/c"},
           {"a", "", "a"},
           {"", "", ""},
       }) {
    EXPECT_EQ(assets::_filePath(dir, name), expected) << dir << " + " << name;
  }
}

TEST(BindataRead, DecompressesTheStoredStream) {
  // Unpacks the stored stream directly; the name serves only for error messages.
  auto data = assets::bindataRead(assets::_templatesErrorHtml, "templates/error.html");
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_EQ(*data, *assets::Asset("templates/error.html"));
}

TEST(BindataRead, DamagedStreamsFail) {
  const std::span<const unsigned char> good = assets::_templatesIndexHtml;
  const std::vector<unsigned char> empty;
  const std::vector<unsigned char> notGzip = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  const std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<unsigned char> badChecksum(good.begin(), good.end());
  // The trailer is eight bytes, the checksum in the first four and the length in the last four.
  // The sixth byte from the end is in the checksum, so the length stays right and the checksum is
  // what fails.
  badChecksum[badChecksum.size() - 6] ^= 0xff;  // inside the CRC-32 of the trailer
  std::vector<unsigned char> trailingJunk(good.begin(), good.end());
  // A gzip file may hold several members in a row, so bytes after the first are read as the next
  // header. That is why the error is the same as for data that was never gzip.
  trailingJunk.insert(trailingJunk.end(), {'j', 'u', 'n', 'k'});

  struct Case {
    const std::vector<unsigned char>* data;
    std::string expected;
  };
  for (const auto& [data, expected] : std::vector<Case>{
           {&empty, "Read \"x\": EOF"},
           {&notGzip, "Read \"x\": gzip: invalid header"},
           {&truncated, "Read \"x\": unexpected EOF"},
           {&badChecksum, "Read \"x\": gzip: invalid checksum"},
           {&trailingJunk, "Read \"x\": gzip: invalid header"},
       }) {
    auto result = assets::bindataRead(*data, "x");
    ASSERT_FALSE(result.has_value()) << expected;
    EXPECT_EQ(result.error().message, expected);
  }
}

TEST(BindataRead, QuotesTheName) {
  // An empty stream fails at once, which brings the name into the message: its quote and line
  // break must come out escaped.
  auto result = assets::bindataRead(std::vector<unsigned char>{}, "a\"b\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Read \"a\\\"b\\n\": EOF");
}

TEST_F(RestoreTest, TemplatesIntoAnEmptyDirectory) {
  ASSERT_EQ(errorOf(assets::RestoreAssets(dir_.string(), "templates")), "(no error)");
  EXPECT_THAT(tree(),
              UnorderedElementsAre("templates", "templates/error.html", "templates/form.html", "templates/index.html"));
  // The directory was created on the way and is subject to the umask too.
  EXPECT_EQ(stamp("templates").mode, 0750u);
  for (const std::string name : {"templates/error.html", "templates/form.html", "templates/index.html"}) {
    const auto info = assets::AssetInfo(name);
    ASSERT_TRUE(info.has_value());
    const auto [mode, atime, mtime] = stamp(name);  // before reading, which may move the access time
    EXPECT_EQ(mode, 0750u) << name;
    EXPECT_EQ(atime, info->ModTime().time_since_epoch().count()) << name;
    EXPECT_EQ(mtime, info->ModTime().time_since_epoch().count()) << name;
    EXPECT_EQ(readFile(dir_ / name), *assets::Asset(name));
  }
}

TEST_F(RestoreTest, OverAnExistingFileKeepsItsBits) {
  fs::create_directory(dir_ / "templates");
  writeFile(dir_ / "templates/index.html", "an operator's page that is longer than nothing at all");
  // chmod() ignores the umask, so the file has exactly these bits. They differ from the 0750 a new
  // file would get, so a changed mode would show.
  ASSERT_EQ(::chmod((dir_ / "templates/index.html").c_str(), 0604), 0);

  ASSERT_EQ(errorOf(assets::RestoreAsset(dir_.string(), "templates/index.html")), "(no error)");
  // Times first: reading the file may move its access time.
  const auto [mode, atime, mtime] = stamp("templates/index.html");
  EXPECT_EQ(mode, 0604u);
  // The recorded time of this asset; the operator's file has its times replaced even though it
  // keeps its bits.
  EXPECT_EQ(atime, 1465285662);
  EXPECT_EQ(mtime, 1465285662);
  // Compares the whole file, so nothing of the old page may remain.
  EXPECT_EQ(readFile(dir_ / "templates/index.html"), *assets::Asset("templates/index.html"));
}

TEST_F(RestoreTest, EmptyNameWritesEverything) {
  // Starts the walk at the root and so restores both directories.
  ASSERT_EQ(errorOf(assets::RestoreAssets(dir_.string(), "")), "(no error)");
  EXPECT_THAT(tree(), UnorderedElementsAre("static", "static/favicon.ico", "static/favicon.ico.gif", "templates",
                                           "templates/error.html", "templates/form.html", "templates/index.html"));
  EXPECT_EQ(stamp("static/favicon.ico.gif").mtime, 1465284480);
}

TEST_F(RestoreTest, BackslashNameLandsInItsDirectory) {
  ASSERT_EQ(errorOf(assets::RestoreAsset(dir_.string(), "static\\favicon.ico")), "(no error)");
  // A directory is made for the file, not a file with a backslash in its name, and the
  // neighbouring icon is not written.
  EXPECT_THAT(tree(), UnorderedElementsAre("static", "static/favicon.ico"));
}

TEST_F(RestoreTest, UnknownNameWritesNothing) {
  EXPECT_EQ(errorOf(assets::RestoreAssets(dir_.string(), "nope")), "Asset nope not found");
  // RestoreAsset() takes single files, so a directory that RestoreAssets() would accept is unknown
  // to it.
  EXPECT_EQ(errorOf(assets::RestoreAsset(dir_.string(), "static")), "Asset static not found");
  // The lookup fails before a directory is made.
  EXPECT_TRUE(tree().empty());
}

TEST_F(RestoreTest, FileSystemErrorsArePassedBack) {
  writeFile(dir_ / "plain", "not a directory");
  // The target itself is a plain file, so the message names it and not the "static" below it.
  EXPECT_EQ(errorOf(assets::RestoreAssets((dir_ / "plain").string(), "static")),
            "mkdir " + (dir_ / "plain").string() + ": not a directory");

  // A directory where the file should go: the open fails, and the walk stops there.
  fs::create_directories(dir_ / "d/static/favicon.ico");
  EXPECT_EQ(errorOf(assets::RestoreAssets((dir_ / "d").string(), "static")),
            "open " + (dir_ / "d/static/favicon.ico").string() + ": is a directory");
  // This file comes after favicon.ico in the walk, so its absence shows that the first error ended
  // it.
  EXPECT_FALSE(fs::exists(dir_ / "d/static/favicon.ico.gif"));
}

}  // namespace
