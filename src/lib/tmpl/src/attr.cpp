#include "attr.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tmpl::detail {
namespace {

using C = ContentType;

// The attributes of HTML, with the types of their values. Event handlers are
// not listed: every name starting with "on" is one.
constexpr auto kAttrTypes = std::to_array<std::pair<std::string_view, ContentType>>({
    {"accept", C::Plain},       {"accept-charset", C::Unsafe},
    {"action", C::URL},         {"alt", C::Plain},
    {"archive", C::URL},        {"async", C::Unsafe},
    {"autocomplete", C::Plain}, {"autofocus", C::Plain},
    {"autoplay", C::Plain},     {"background", C::URL},
    {"border", C::Plain},       {"challenge", C::Unsafe},
    {"charset", C::Unsafe},     {"checked", C::Plain},
    {"cite", C::URL},           {"class", C::Plain},
    {"classid", C::URL},        {"codebase", C::URL},
    {"cols", C::Plain},         {"colspan", C::Plain},
    {"content", C::Unsafe},     {"contenteditable", C::Plain},
    {"contextmenu", C::Plain},  {"controls", C::Plain},
    {"coords", C::Plain},       {"crossorigin", C::Unsafe},
    {"data", C::URL},           {"datetime", C::Plain},
    {"default", C::Plain},      {"defer", C::Unsafe},
    {"dir", C::Plain},          {"dirname", C::Plain},
    {"disabled", C::Plain},     {"draggable", C::Plain},
    {"dropzone", C::Plain},     {"enctype", C::Unsafe},
    {"for", C::Plain},          {"form", C::Unsafe},
    {"formaction", C::URL},     {"formenctype", C::Unsafe},
    {"formmethod", C::Unsafe},  {"formnovalidate", C::Unsafe},
    {"formtarget", C::Plain},   {"headers", C::Plain},
    {"height", C::Plain},       {"hidden", C::Plain},
    {"high", C::Plain},         {"href", C::URL},
    {"hreflang", C::Plain},     {"http-equiv", C::Unsafe},
    {"icon", C::URL},           {"id", C::Plain},
    {"ismap", C::Plain},        {"keytype", C::Unsafe},
    {"kind", C::Plain},         {"label", C::Plain},
    {"lang", C::Plain},         {"language", C::Unsafe},
    {"list", C::Plain},         {"longdesc", C::URL},
    {"loop", C::Plain},         {"low", C::Plain},
    {"manifest", C::URL},       {"max", C::Plain},
    {"maxlength", C::Plain},    {"media", C::Plain},
    {"mediagroup", C::Plain},   {"method", C::Unsafe},
    {"min", C::Plain},          {"multiple", C::Plain},
    {"name", C::Plain},         {"novalidate", C::Unsafe},
    {"open", C::Plain},         {"optimum", C::Plain},
    {"pattern", C::Unsafe},     {"placeholder", C::Plain},
    {"poster", C::URL},         {"preload", C::Plain},
    {"profile", C::URL},        {"pubdate", C::Plain},
    {"radiogroup", C::Plain},   {"readonly", C::Plain},
    {"rel", C::Unsafe},         {"required", C::Plain},
    {"reversed", C::Plain},     {"rows", C::Plain},
    {"rowspan", C::Plain},      {"sandbox", C::Unsafe},
    {"scope", C::Plain},        {"scoped", C::Plain},
    {"seamless", C::Plain},     {"selected", C::Plain},
    {"shape", C::Plain},        {"size", C::Plain},
    {"sizes", C::Plain},        {"span", C::Plain},
    {"spellcheck", C::Plain},   {"src", C::URL},
    {"srcdoc", C::HTML},        {"srclang", C::Plain},
    {"srcset", C::Srcset},      {"start", C::Plain},
    {"step", C::Plain},         {"style", C::CSS},
    {"tabindex", C::Plain},     {"target", C::Plain},
    {"title", C::Plain},        {"type", C::Unsafe},
    {"usemap", C::URL},         {"value", C::Unsafe},
    {"width", C::Plain},        {"wrap", C::Plain},
    {"xmlns", C::URL},
});

static_assert(std::ranges::is_sorted(kAttrTypes, {}, &std::pair<std::string_view, ContentType>::first),
              "attrType searches the table by halves");

}  // namespace

ContentType attrType(std::string_view name) {
  if (name.starts_with("data-")) {
    // A custom data attribute is typed by the rest of its name, so that the
    // heuristics below apply to it too: data-action holds a URL.
    name.remove_prefix(5);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return C::URL;
    // svg:href and xlink:href are typed as href.
    name.remove_prefix(colon + 1);
  }
  auto known = std::ranges::lower_bound(kAttrTypes, name, {}, &std::pair<std::string_view, ContentType>::first);
  if (known != kAttrTypes.end() && known->first == name) return known->second;
  // Event handlers, the known ones and any newer.
  if (name.starts_with("on")) return C::JS;
  // Custom attributes that hold URLs, by the names developers give them
  // (data-src, data-uri, g:tweetUrl): a "javascript:" URL in them would run.
  if (name.contains("src") || name.contains("uri") || name.contains("url")) return C::URL;
  return C::Plain;
}

}  // namespace tmpl::detail
