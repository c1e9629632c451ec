// Multipart form bodies.
#include "http/multipart.hpp"

#include <boost/beast/core/string.hpp>

#include <string>

#include "http/media_type.hpp"

namespace http {
namespace {

// Parts of every kind count, files and nameless ones too; the 1001st makes readForm fail.
constexpr std::size_t maxParts = 1000;
// Folded continuation lines count as well, and the count starts again with each part.
constexpr std::size_t maxHeaderLines = 10000;

bool isLinearWhiteSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view skipLinearWhiteSpace(std::string_view s) {
  while (!s.empty() && isLinearWhiteSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Walks the body once; the line ending is "\r\n", or "\n" when the first
// delimiter line ends that way (seen in practice though not allowed).
class Reader {
 public:
  // The reader keeps a view of the body, so the body must outlive it; the boundary is copied.
  Reader(std::string_view body, std::string_view boundary)
      : rest_(body),
        dashBoundary_("--" + std::string(boundary)),
        dashBoundaryDash_(dashBoundary_ + "--"),
        newline_("\r\n") {}

  base::Result<FormValues> readForm() {
    FormValues values;
    while (true) {
      auto more = nextPart();
      if (!more) return std::unexpected(more.error());
      if (!*more) return values;
      // Counted only after nextPart has found a delimiter, so partsRead_ stays 0 through the
      // preamble and the first delimiter line.
      if (++partsRead_ > maxParts) return base::fail("multipart: message too large");
      auto part = readPart();
      if (!part) return std::unexpected(part.error());
      // Skipped only after readPart, which has already moved rest_ past the content; skipping
      // sooner would leave nextPart among the part's headers.
      if (part->name.empty() || part->isFile) continue;
      values.add(std::move(part->name), std::move(part->content));
    }
  }

 private:
  struct Part {
    std::string name;
    bool isFile = false;
    std::string content;
  };

  // Takes one line, "\n" included; the last piece may lack it.
  std::string_view takeLine() {
    auto nl = rest_.find('\n');
    auto line = rest_.substr(0, nl == std::string_view::npos ? rest_.size() : nl + 1);
    rest_.remove_prefix(line.size());
    return line;
  }

  // With boundary "b", "--b \r\n" matches but "--bc\r\n" does not, since "c\r\n" remains. The test
  // can also change newline_, though only before the first part; from then on the ending is fixed
  // for readContent too.
  bool isDelimiterLine(std::string_view line) {
    if (!line.starts_with(dashBoundary_)) return false;
    auto after = skipLinearWhiteSpace(line.substr(dashBoundary_.size()));
    if (partsRead_ == 0 && after == "\n") newline_ = "\n";
    return after == newline_;
  }

  bool isFinalLine(std::string_view line) const {
    if (!line.starts_with(dashBoundaryDash_)) return false;
    auto after = skipLinearWhiteSpace(line.substr(dashBoundaryDash_.size()));
    // Empty means the body stopped right after the closing dashes, with no line break.
    return after.empty() || after == newline_;
  }

  // Advances to the next part's headers: true, or false at the final delimiter.
  base::Result<bool> nextPart() {
    bool expectNewPart = false;
    while (true) {
      // Tested before takeLine, which consumes the line; an unfinished last line can only be the
      // final delimiter.
      bool complete = rest_.find('\n') != std::string_view::npos;
      auto line = takeLine();
      if (!complete) {
        if (isFinalLine(line)) return false;
        return base::fail("multipart: NextPart: EOF");
      }
      if (isDelimiterLine(line)) return true;
      if (isFinalLine(line)) return false;
      if (expectNewPart) return base::fail("multipart: expecting a new Part");
      if (partsRead_ == 0) continue;  // preamble
      // readContent leaves the line break before the delimiter unread, so it arrives here as an
      // empty line. The line after it must then be a delimiter.
      if (line == newline_) {
        expectNewPart = true;
        continue;
      }
      return base::fail("multipart: unexpected line in Next()");
    }
  }

  base::Result<Part> readPart() {
    Part part;
    auto headers = readHeaders(part);
    if (!headers) return std::unexpected(headers.error());
    auto content = readContent();
    if (!content) return std::unexpected(content.error());
    part.content = std::string(*content);
    return part;
  }

  // MIME header lines up to an empty line; only Content-Disposition matters here.
  base::Result<void> readHeaders(Part& part) {
    std::string disposition;
    bool inDisposition = false;
    for (std::size_t lines = 0;; ++lines) {
      if (lines > maxHeaderLines) return base::fail("multipart: too many headers");
      if (rest_.find('\n') == std::string_view::npos) return base::fail("unexpected EOF");
      auto line = takeLine();
      // Either line ending is accepted here, whatever newline_ holds.
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) break;
      if (isLinearWhiteSpace(line.front())) {
        if (lines == 0) return base::fail("malformed MIME header initial line");
        // A folded value is joined with one space: "form-data;" followed by a line holding a tab
        // and name="a" becomes form-data; name="a".
        if (inDisposition) disposition += " " + std::string(skipLinearWhiteSpace(line));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return base::fail("malformed MIME header line");
      auto name = line.substr(0, colon);
      inDisposition = boost::beast::iequals(name, "Content-Disposition");
      if (inDisposition && disposition.empty()) disposition = std::string(skipLinearWhiteSpace(line.substr(colon + 1)));
    }
    while (!disposition.empty() && isLinearWhiteSpace(disposition.back())) disposition.pop_back();
    // If the disposition is missing or does not parse, the name stays empty and readForm drops the
    // part.
    if (auto media = parseMediaType(disposition); media && media->type == "form-data") {
      if (auto it = media->params.find("name"); it != media->params.end()) part.name = it->second;
      // An empty filename does not make a file, so such a part is kept as an ordinary value.
      if (auto it = media->params.find("filename"); it != media->params.end()) part.isFile = !it->second.empty();
    }
    return {};
  }

  // A delimiter starts a line and is followed by "--", white space or the end.
  bool endsPart(std::string_view from, std::size_t prefix) const {
    // The caller must have matched the first prefix bytes already, so from is at least that long.
    if (from.size() == prefix) return true;
    char c = from[prefix];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && from.size() > prefix + 1 && from[prefix + 1] == '-';
  }

  // The part's bytes up to (not including) the line break before the next delimiter.
  base::Result<std::string_view> readContent() {
    // Right after the headers the delimiter may follow at once. The line break the search below
    // needs went with the empty header line, so this case is tested apart.
    if (rest_.starts_with(dashBoundary_) && endsPart(rest_, dashBoundary_.size())) return std::string_view{};
    const std::string delimiter = std::string(newline_) + dashBoundary_;
    // With boundary "b" and "x\r\n--bc\r\n--b--", the match at 1 is followed by "c" and rejected;
    // the search resumes at 2, and the match at 7 ends the part, giving "x\r\n--bc".
    for (std::size_t from = 0;;) {
      auto at = rest_.find(delimiter, from);
      if (at == std::string_view::npos) return base::fail("multipart: unexpected EOF");
      if (endsPart(rest_.substr(at), delimiter.size())) {
        auto content = rest_.substr(0, at);
        rest_.remove_prefix(at);
        return content;
      }
      from = at + 1;
    }
  }

  std::string_view rest_;
  // Must stay declared before dashBoundaryDash_, which is built from it.
  std::string dashBoundary_;
  std::string dashBoundaryDash_;
  std::string_view newline_;
  std::size_t partsRead_ = 0;
};

}  // namespace

base::Result<FormValues> parseMultipartForm(std::string_view body, std::string_view boundary) {
  // With an empty boundary, a bare "--" line would pass for a delimiter.
  if (boundary.empty()) return base::fail("no multipart boundary param in Content-Type");
  return Reader(body, boundary).readForm();
}

base::Result<std::string> multipartBoundary(std::string_view contentType) {
  auto media = parseMediaType(contentType);
  // parseForms takes an error from here to mean that there is no multipart body to read.
  if (!media || media->type != "multipart/form-data")
    return base::fail("request Content-Type isn't multipart/form-data");
  auto it = media->params.find("boundary");
  if (it == media->params.end()) return base::fail("no multipart boundary param in Content-Type");
  return it->second;
}

}  // namespace http
