/*
 * Finds embedded files by name, unpacks them and can write them back to disk. Asset and AssetInfo
 * go through load and the flat map, while AssetDir walks the tree; RestoreAssets uses that walk to
 * tell a directory from a single file. The two tables list the same files and must change
 * together, or a file could be readable by name yet missed when its directory is restored.
 */
#include "assets/bindata.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "base/path.hpp"
#include "base/quote.hpp"
#include "files.hpp"

namespace assets {

const std::map<std::string, Loader, std::less<>> _bindata = {
    {"static/favicon.ico", staticFaviconIco},     {"static/favicon.ico.gif", staticFaviconIcoGif},
    {"templates/error.html", templatesErrorHtml}, {"templates/form.html", templatesFormHtml},
    {"templates/index.html", templatesIndexHtml},
};

// Each node is a loader followed by its children. Directories carry a null loader, which is how
// AssetDir recognises them.
const bintree _bintree = {nullptr,
                          {
                              {"static",
                               {nullptr,
                                {
                                    {"favicon.ico", {staticFaviconIco, {}}},
                                    {"favicon.ico.gif", {staticFaviconIcoGif, {}}},
                                }}},
                              {"templates",
                               {nullptr,
                                {
                                    {"error.html", {templatesErrorHtml, {}}},
                                    {"form.html", {templatesFormHtml, {}}},
                                    {"index.html", {templatesIndexHtml, {}}},
                                }}},
                          }};

namespace {

constexpr mode_t directoryMode = 0755;

// Lets names with backslashes match the tables: "static\favicon.ico" becomes "static/favicon.ico".
std::string canonicalName(std::string_view name) {
  std::string canonical(name);
  std::ranges::replace(canonical, '\\', '/');
  return canonical;
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and "static/" gives "static" and "". AssetDir
// therefore does not find a directory written with a trailing slash.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = text.find('/', start)) != std::string_view::npos; start = slash + 1) {
    parts.emplace_back(text.substr(start, slash - start));
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

// zlib's verdict in the words of the reference platform's gzip reader.
std::string inflateFailure(int rc, const z_stream& stream) {
  const std::string_view message = stream.msg != nullptr ? stream.msg : "";
  // zlib reports header, checksum and data faults alike as Z_DATA_ERROR, so only its message text
  // tells them apart.
  if (rc == Z_DATA_ERROR && message == "incorrect header check") return "gzip: invalid header";
  if (rc == Z_DATA_ERROR && (message == "incorrect data check" || message == "incorrect length check")) {
    return "gzip: invalid checksum";
  }
  if (rc == Z_DATA_ERROR) return "flate: corrupt input: " + std::string(message);
  if (rc == Z_MEM_ERROR) return "out of memory";
  return "unexpected EOF";
}

// Runs a zlib inflate stream to its end; the stream is always released.
class Inflater {
 public:
  Inflater() = default;
  // Not copyable, since two copies would both release the same zlib state.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    // open_ is set only after a successful inflateInit2, so a failed one is not followed by
    // inflateEnd.
    if (open_) inflateEnd(&stream_);
  }

  // Meant for one call per object: a second would initialise the stream again without releasing
  // the first state. bindataRead uses a fresh temporary each time.
  base::Result<std::string> run(std::span<const unsigned char> data) {
    // Only gzip members are accepted, as the store keeps nothing else.
    if (data.empty()) return base::fail("EOF");
    // Adding 16 to the window bits makes zlib accept the gzip format only, not its own header.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return base::fail("out of memory");
    open_ = true;
    // next_in may be declared without const, but inflate only reads through it.
    stream_.next_in = const_cast<Bytef*>(data.data());
    stream_.avail_in = static_cast<uInt>(data.size());
    std::string out;
    unsigned char chunk[16384];
    for (;;) {
      stream_.next_out = chunk;
      stream_.avail_out = sizeof chunk;
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      // Takes just the filled part of the chunk, before rc is judged, because the final call may
      // deliver data too. An output of 20000 bytes can arrive as 16384 and then 3616.
      out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream_.avail_out);
      if (rc == Z_STREAM_END) {
        if (stream_.avail_in == 0) return out;
        // Another member follows, as in a concatenation of gzip files.
        if (inflateReset(&stream_) != Z_OK) return base::fail("out of memory");
        continue;
      }
      // No progress with the input used up means a truncated stream, as all the input was supplied
      // at the start. A Z_OK at that point simply loops once more and ends here.
      if (rc == Z_BUF_ERROR && stream_.avail_in == 0) return base::fail("unexpected EOF");
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::fail(inflateFailure(rc, stream_));
    }
  }

 private:
  z_stream stream_{};
  bool open_ = false;
};

// op names the calling function in the messages, which also show the name as the caller wrote it.
// The loader builds the whole record, so AssetInfo pays for the content as well.
base::Result<asset> load(std::string_view name, std::string_view op) {
  const auto found = _bindata.find(canonicalName(name));
  if (found == _bindata.end()) return base::fail(std::string(op) + " " + std::string(name) + " not found");
  auto loaded = found->second();
  if (!loaded) {
    return base::fail(std::string(op) + " " + std::string(name) + " can't read by error: " + loaded.error().message);
  }
  return loaded;
}

}  // namespace

base::Result<std::string> bindataRead(std::span<const unsigned char> data, std::string_view name) {
  auto out = Inflater().run(data);
  if (!out) return base::fail("Read " + base::quote(name) + ": " + out.error().message);
  return out;
}

base::Result<std::string> Asset(std::string_view name) {
  auto loaded = load(name, "Asset");
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->bytes);
}

base::Result<bindataFileInfo> AssetInfo(std::string_view name) {
  auto loaded = load(name, "AssetInfo");
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->info);
}

base::Result<std::vector<std::string>> AssetDir(std::string_view name) {
  const bintree* node = &_bintree;
  const auto notFound = [&] { return base::fail("Asset " + std::string(name) + " not found"); };
  if (!name.empty()) {
    for (const auto& segment : split(canonicalName(name))) {
      const auto child = node->Children.find(segment);
      if (child == node->Children.end()) return notFound();
      node = &child->second;
    }
  }
  // A file is reported as not found, just like an unknown name; RestoreAssets depends on that.
  if (node->Func != nullptr) return notFound();
  std::vector<std::string> names;
  names.reserve(node->Children.size());
  for (const auto& [childName, child] : node->Children) names.push_back(childName);
  return names;
}

// Content and information are both fetched before the disk is touched, so an unknown name creates
// no directories.
base::Result<void> RestoreAsset(std::string_view dir, std::string_view name) {
  auto data = Asset(name);
  if (!data) return std::unexpected(data.error());
  auto info = AssetInfo(name);
  if (!info) return std::unexpected(info.error());
  if (auto made = files::mkdirAll(_filePath(dir, base::dirPath(canonicalName(name))), directoryMode); !made)
    return made;
  const std::string target = _filePath(dir, name);
  if (auto written = files::writeFile(target, *data, info->Mode()); !written) return written;
  // Comes last, because writing the content would set the modification time to now.
  return files::chtimes(target, info->ModTime());
}

base::Result<void> RestoreAssets(std::string_view dir, std::string_view name) {
  auto children = AssetDir(name);
  // Files and unknown names both arrive here; for the latter RestoreAsset supplies the error.
  if (!children) return RestoreAsset(dir, name);
  for (const auto& child : *children) {
    const std::string elements[] = {std::string(name), child};
    // "templates" and "form.html" join to "templates/form.html", which the next level restores as
    // a file. Files written before an error stay on disk.
    if (auto restored = RestoreAssets(dir, base::joinPath(elements)); !restored) return restored;
  }
  return {};
}

std::string _filePath(std::string_view dir, std::string_view name) {
  std::vector<std::string> elements = split(canonicalName(name));
  // dir goes in front unsplit and with its backslashes unchanged; only name is canonicalised.
  elements.insert(elements.begin(), std::string(dir));
  return base::joinPath(elements);
}

}  // namespace assets
