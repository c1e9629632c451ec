#pragma once
// Parses and runs a template in one step for table-driven tests.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "tmpl/template.hpp"

namespace tmpl::testing {

// The data most cases run against: text with every HTML special, numbers,
// a list, a map, trusted markup and a hostile URL.
inline Value sampleData() {
  return Map{{"S", "<b>\"x'&+"},
             {"N", 42},
             {"F", 1.5},
             {"E", ""},
             {"Z", 0},
             {"T", true},
             {"L", List{1, "a"}},
             {"M", Map{{"b", 2}, {"a", 1}}},
             {"H", Trusted{Trust::HTML, "<i>h</i>"}},
             {"U", "javascript:alert(1)"},
             {"Q", "a b?c=d&e"},
             {"Sp", "x y"}};
}

// The output, or "ERR: " and the message of the first failure.
inline std::string render(std::string_view text, const Value& data = sampleData(),
                          std::string_view name = "index.html") {
  auto set = Set::parse(name, text, "index.html");
  if (!set) return "ERR: " + set.error().message;
  std::string out;
  auto r = set->execute(name, data, out);
  if (!r) return "ERR: " + r.error().message;
  return out;
}

// One row of a rendering table: its name (for the test's name), the template and what it writes.
struct RenderCase {
  const char* name;
  const char* text;
  const char* want;
};

inline void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// Names parameterised tests after their row.
inline std::string caseName(const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; }

}  // namespace tmpl::testing
