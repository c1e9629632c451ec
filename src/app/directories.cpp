#include "directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "assets/bindata.hpp"
#include "base/logger.hpp"
#include "base/unique_fd.hpp"
#include "tmpl/template.hpp"

namespace app {
namespace {

constexpr std::string_view localStatic = "./static/";
constexpr std::string_view localTemplates = "./templates/";

// Only a directory that plainly is not there counts as missing: any other
// failure (permission denied, a plain file in the way) is the operator's to mend.
bool presentOrUnopenable(const std::string& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  return fd || errno != ENOENT;
}

bool missing(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// Writes the built-in templates that ./templates/ lacks; errors are not reported,
// they show later as the home page's apology.
void restoreMissingTemplates() {
  auto names = assets::AssetDir("templates");
  if (!names) return;
  for (const auto& name : *names) {
    if (missing(std::string(localTemplates) + name)) (void)assets::RestoreAsset(".", "templates/" + name);
  }
}

}  // namespace

std::string staticFinder(const DirectoryOptions& options) {
  for (std::string candidate : {std::string(localStatic), options.systemDir + "static/"}) {
    if (presentOrUnopenable(candidate)) return candidate;
  }
  if (options.debug) base::logLine("No staticDir. Creating one.");
  (void)assets::RestoreAssets(".", "static");
  return std::string(localStatic);
}

std::string templateFinder(const DirectoryOptions& options) {
  const bool verbose = options.debug && !options.quiet;
  const auto log = [verbose](std::string_view line) {
    if (verbose) base::logLine(line);
  };
  const std::string systemTemplates = options.systemDir + "templates/";

  std::string chosen(localTemplates);
  log("Trying ./templates/");
  if (auto local = tmpl::Set::parseFile("Index", chosen + "index.html")) {
    log("Using ./templates/ directory\n");
  } else {
    log(local.error().message);
    log("...Trying " + systemTemplates);
    if (tmpl::Set::parseFile("Index", systemTemplates + "index.html")) {
      log("Using " + options.systemDir + "templates directory");
      chosen = systemTemplates;
    } else {
      log("...No templatesDir found, creating one.");
      restoreMissingTemplates();
      log("Using ./templates/ directory\n");
    }
  }
  return chosen;
}

}  // namespace app
