// libFuzzer entry: parse arbitrary template text, then escape and run its main
// template (or the first one it defines) against fixed page-like data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/template.hpp"

namespace {

tmpl::Value fuzzData() {
  using namespace tmpl;
  return Map{{"S", "<b>\"x'&+"},
             {"N", 42},
             {"F", 1.5},
             {"E", ""},
             {"T", true},
             {"L", List{1, "a", List{}, Map{{"k", "v"}}}},
             {"M", Map{{"a", 1}, {"b", List{2, 3}}}},
             {"H", Trusted{Trust::HTML, "<i>h</i>"}},
             {"U", "javascript:alert(1)"},
             {"csrfField", Trusted{Trust::HTML, "<input type=\"hidden\">"}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tmpl::Value value = fuzzData();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = tmpl::Set::parse("Index", text, "index.html");
  if (!set) return 0;
  std::string out;
  (void)set->execute("Index", value, out);
  // Run a second time: escaping happens once and must leave a runnable tree.
  out.clear();
  (void)set->execute("Index", value, out);
  return 0;
}
