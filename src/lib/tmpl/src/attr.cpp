#include "attr.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace tmpl::detail {
namespace {

using C = ContentType;
using Entry = std::pair<std::string_view, ContentType>;

// The attributes of HTML, with the types of their values. Event handlers are
// not listed: every name starting with "on" is one.
constexpr auto kAttrTypes = std::to_array<Entry>({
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

static_assert(std::ranges::is_sorted(kAttrTypes, {}, &Entry::first));

// The table's names hashed into slots, with linear probing, at compile time:
// a lookup compares one entry, two at times, where stepping through the names
// of a letter took a branch per name that the CPU could not foresee. The hash
// reads a few bytes at fixed places rather than looping over the name.
constexpr std::size_t kSlots = 512;

constexpr std::size_t slotOf(std::string_view name) {
  const auto byte = [&name](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(name[i])); };
  const std::uint32_t h = static_cast<std::uint32_t>(name.size()) * 0x9E3779B1U ^
                          (byte(0) << 8 | byte(name.size() - 1)) * 0x85EBCA6BU ^ byte(name.size() / 2) * 0xC2B2AE35U;
  return (h >> 16) % kSlots;
}

// Each slot holds an index into kAttrTypes plus one; 0 is empty.
constexpr auto kSlotEntries = [] {
  std::array<std::uint8_t, kSlots> slots{};
  for (std::size_t e = 0; e < kAttrTypes.size(); ++e) {
    std::size_t s = slotOf(kAttrTypes[e].first);
    while (slots[s] != 0) s = (s + 1) % kSlots;
    slots[s] = static_cast<std::uint8_t>(e + 1);
  }
  return slots;
}();

constexpr std::optional<ContentType> knownType(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::size_t s = slotOf(name); kSlotEntries[s] != 0; s = (s + 1) % kSlots)
    if (const Entry& e = kAttrTypes[kSlotEntries[s] - 1]; e.first == name) return e.second;
  return std::nullopt;
}

static_assert(std::ranges::all_of(kAttrTypes, [](const Entry& e) { return knownType(e.first) == e.second; }));

// The type of a name the table does not hold.
ContentType unknownType(std::string_view name) {
  // Event handlers, the known ones and any newer.
  if (name.starts_with("on")) return C::JS;
  // Custom attributes that hold URLs, by the names developers give them
  // (data-src, data-uri, g:tweetUrl): a "javascript:" URL in them would run.
  if (name.contains("src") || name.contains("uri") || name.contains("url")) return C::URL;
  return C::Plain;
}

}  // namespace

ContentType attrType(std::string_view name) {
  if (name.starts_with("data-")) {
    // A custom data attribute is typed by the rest of its name, so that the
    // heuristics below apply to it too: data-action holds a URL.
    name.remove_prefix(5);
  } else if (auto known = knownType(name)) {
    return *known;  // no name in the table holds a colon: a known one needs no look for one
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return C::URL;
    // svg:href and xlink:href are typed as href.
    name.remove_prefix(colon + 1);
  } else {
    return unknownType(name);
  }
  if (auto known = knownType(name)) return *known;
  return unknownType(name);
}

}  // namespace tmpl::detail
