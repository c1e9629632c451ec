#pragma once
// The escaper's golden corpus: templates and what each renders to (or the
// error it fails with), one record per case, bytes outside printable ASCII
// written as escapes so that the file stays text.
//
//   T:<template>
//   O:<output or "ERR: " and the message>
//
// Lines starting with '#' are comments; a seed file holds T lines only.

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "render.hpp"

namespace tmpl::testing {

struct CorpusCase {
  std::string text;
  std::string want;
};

inline std::string corpusEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

inline std::optional<std::string> corpusUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 2 >= s.size()) return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The records of a corpus or seed file; a T line without an O line has an
// empty want. Nullopt when the file cannot be read or is malformed.
inline std::optional<std::vector<CorpusCase>> readCorpus(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<CorpusCase> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.size() < 2 || line[1] != ':') return std::nullopt;
    auto field = corpusUnescape(std::string_view(line).substr(2));
    if (!field) return std::nullopt;
    if (line[0] == 'T') {
      cases.push_back({std::move(*field), {}});
    } else if (line[0] == 'O' && !cases.empty()) {
      cases.back().want = std::move(*field);
    } else {
      return std::nullopt;
    }
  }
  return cases;
}

// The data every corpus case runs against: the unit tests' sample data and
// X, a value holding every byte that ends or opens something in some context.
inline Value corpusData() {
  Value data = sampleData();
  auto m = std::get<Map>(data.get());
  m.insert_or_assign(
      "X", "</script></style><!-- --> a=b`c\\d/e?f#g:h javascript:x ${}'\"()[];{}&amp;\xE2\x80\xA8\n\r\t\f\x01");
  m.insert_or_assign("J", Trusted{Trust::JS, "a/b"});
  m.insert_or_assign("C", Trusted{Trust::CSS, "red"});
  m.insert_or_assign("W", Trusted{Trust::URL, "javascript:ok()"});
  return Map(std::move(m));
}

inline std::string renderCase(std::string_view text) { return render(text, corpusData()); }

}  // namespace tmpl::testing
