/*
 * Stores form values as an index of distinct names, each with its first value and a count, beside
 * the sources they came from. Encoded text is not split up and stored: sources_ keeps views of it,
 * and visit decodes them again when all the values are wanted. parse, add and merge enter names
 * through fieldFor, which finds or creates the entry by way of the hash table in slots_. Sources
 * stay in arrival order, and so do the values read from them.
 */
#include "http/form_values.hpp"

#include <algorithm>
#include <limits>

#include "base/siphash.hpp"
#include "http/escape.hpp"

namespace http {

namespace {

// Text as a query decodes it: raw when it holds nothing to decode, else decoded into scratch.
base::Result<std::string_view> decoded(std::string_view raw, std::string& scratch) {
  if (raw.find_first_of("%+") == std::string_view::npos) return raw;
  auto text = unescapeQuery(raw);
  if (!text) return std::unexpected(std::move(text.error()));
  scratch = std::move(*text);
  return std::string_view(scratch);
}

// Calls pair(name, value) for each pair of encoded that decodes, and error(e) for each
// that does not; error's second argument says whether the error replaces an earlier one,
// as a misplaced semicolon's does on the reference platform.
template <typename Pair, typename Error>
void forEachPair(std::string_view encoded, Pair&& pair, Error&& error) {
  // Name and value need a buffer each, as both views must hold during one call of pair. A later
  // pair may overwrite them, so a callback copies what it keeps.
  std::string nameScratch;
  std::string valueScratch;
  while (!encoded.empty()) {
    const auto amp = encoded.find('&');
    const std::string_view raw = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
    // Tested before decoding, so an escaped semicolon (%3B) passes and only a bare one costs the
    // pair.
    if (raw.find(';') != std::string_view::npos) {
      error(base::Error("invalid semicolon separator in query"), true);
      continue;
    }
    if (raw.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives a and "b=c", and a lone "a" gives a with an empty
    // value.
    const auto eq = raw.find('=');
    auto name = decoded(raw.substr(0, eq), nameScratch);
    if (!name) {
      error(std::move(name.error()), false);
      continue;
    }
    auto value = decoded(eq == std::string_view::npos ? std::string_view{} : raw.substr(eq + 1), valueScratch);
    if (!value) {
      error(std::move(value.error()), false);
      continue;
    }
    pair(*name, *value);
  }
}

std::uint32_t narrow(std::size_t n) {
  // A request holds far fewer than 2^32 bytes or names.
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// With a field, encoded pairs are matched by their decoded name; without one, fieldOf finds the
// field of each. Pairs that do not decode are passed over just as parse passed over them, so the
// calls for a field agree with its count.
template <typename Each>
void FormValues::visit(std::optional<std::uint32_t> field, Each&& each) const {
  const std::string_view wanted = field ? text(fields_[*field].name) : std::string_view{};
  for (const Source& source : sources_) {
    // An empty encoded marks a run of added_. parse stores a source only after a pair was found,
    // so its text is never empty.
    if (source.encoded.empty()) {
      for (std::uint32_t i = source.addedBegin; i < source.addedEnd; ++i) {
        const Added& value = added_[i];
        if (!field || value.field == *field) each(value.field, text(value.value));
      }
      continue;
    }
    forEachPair(
        source.encoded,
        [&](std::string_view name, std::string_view value) {
          if (field) {
            if (name == wanted) each(*field, value);
          } else if (auto of = fieldOf(name)) {
            each(*of, value);
          }
        },
        [](const base::Error&, bool) {});
  }
}

std::size_t FormValues::Values::size() const { return form_->fields_[field_].count; }

std::string_view FormValues::Values::front() const { return form_->text(form_->fields_[field_].first); }

std::vector<std::string> FormValues::Values::all() const {
  std::vector<std::string> values;
  values.reserve(size());
  form_->visit(field_, [&](std::uint32_t, std::string_view value) { values.emplace_back(value); });
  return values;
}

// Gives an offset and a length rather than a view, because a later append may move the bytes.
FormValues::Text FormValues::keep(std::string_view bytes) {
  const Text t{narrow(bytes_.size()), narrow(bytes.size())};
  bytes_.append(bytes);
  return t;
}

// Linear probing from the hash's low bits: the result is the slot holding name, or the empty one
// where it belongs. The tag, the high 32 bits, spares most text comparisons. The mask needs a
// power-of-two size, and the search for an absent name ends only because fieldFor keeps at least
// half the slots empty.
FormValues::Probe FormValues::probe(std::string_view name) const {
  const std::uint64_t hash = base::sipHash24(base::processSipKey(), name);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position == 0 || (slot.tag == tag && text(fields_[slot.position - 1].name) == name)) return {i, tag};
  }
}

std::optional<std::uint32_t> FormValues::fieldOf(std::string_view name) const {
  // Before the first name there are no slots, and probe would index an empty table.
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t position = slots_[probe(name).slot].position;
  if (position == 0) return std::nullopt;
  return position - 1;
}

std::uint32_t FormValues::fieldFor(std::string_view name, std::string_view firstValue, std::uint32_t count) {
  // Growth comes before the probe for name, since it moves the slots. With 16 slots and eight
  // fields, 2 * 9 > 16 doubles the table to 32; field indexes do not change.
  if (2 * (fields_.size() + 1) > slots_.size()) {
    slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), Slot{});
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Probe at = probe(text(fields_[i].name));
      slots_[at.slot] = {at.tag, narrow(i + 1)};
    }
  }
  const Probe at = probe(name);
  if (const std::uint32_t position = slots_[at.slot].position; position != 0) {
    fields_[position - 1].count += count;
    return position - 1;
  }
  const auto field = narrow(fields_.size());
  // Positions are one above the field index, which leaves 0 to mean an empty slot.
  slots_[at.slot] = {at.tag, field + 1};
  const Text keptName = keep(name);
  fields_.push_back({keptName, keep(firstValue), count});
  return field;
}

void FormValues::add(std::string_view name, std::string_view value) {
  const std::uint32_t field = fieldFor(name, value, 1);
  // Only the last source may grow. After encoded text a new run starts, so that the added value is
  // read after that text.
  if (sources_.empty() || !sources_.back().encoded.empty()) {
    sources_.push_back({.addedBegin = narrow(added_.size()), .addedEnd = narrow(added_.size())});
  }
  added_.push_back({field, keep(value)});
  sources_.back().addedEnd = narrow(added_.size());
}

void FormValues::merge(const FormValues& other) {
  // Maps the other form's field indexes to this one's: if its field 0 is field 3 here, mine[0] is
  // 3. Counts are added whole at this point, so the sources below are appended without counting.
  std::vector<std::uint32_t> mine;
  mine.reserve(other.fields_.size());
  for (const Field& theirs : other.fields_)
    mine.push_back(fieldFor(other.text(theirs.name), other.text(theirs.first), theirs.count));
  for (const Source& source : other.sources_) {
    if (!source.encoded.empty()) {
      sources_.push_back(source);
      continue;
    }
    Source copied{.addedBegin = narrow(added_.size())};
    for (std::uint32_t i = source.addedBegin; i < source.addedEnd; ++i) {
      const Added& value = other.added_[i];
      added_.push_back({mine[value.field], keep(other.text(value.value))});
    }
    copied.addedEnd = narrow(added_.size());
    sources_.push_back(copied);
  }
}

std::optional<base::Error> FormValues::parse(std::string_view encoded, std::shared_ptr<const std::string> owner) {
  std::optional<base::Error> error;
  bool any = false;
  forEachPair(
      encoded,
      [&](std::string_view name, std::string_view value) {
        fieldFor(name, value, 1);
        any = true;
      },
      [&](base::Error e, bool replaces) {
        // The first error stands unless a semicolon's follows; among several of those the last
        // wins.
        if (replaces || !error) error = std::move(e);
      });
  if (any) sources_.push_back({.encoded = encoded, .owner = std::move(owner)});
  return error;
}

std::optional<FormValues::Values> FormValues::find(std::string_view name) const {
  const auto field = fieldOf(name);
  if (!field) return std::nullopt;
  return Values(*this, *field);
}

std::string_view FormValues::first(std::string_view name) const {
  const auto field = fieldOf(name);
  return field ? text(fields_[*field].first) : std::string_view{};
}

std::map<std::string, std::vector<std::string>> FormValues::toMap() const {
  std::vector<std::vector<std::string>> values(fields_.size());
  visit(std::nullopt, [&](std::uint32_t field, std::string_view value) { values[field].emplace_back(value); });
  std::map<std::string, std::vector<std::string>> map;
  for (std::size_t i = 0; i < fields_.size(); ++i) map.emplace(text(fields_[i].name), std::move(values[i]));
  return map;
}

ParsedQuery parseQuery(std::string_view text) {
  // The shared copy keeps the stored view valid when the result is moved or merged into another
  // form.
  auto owner = std::make_shared<const std::string>(text);
  ParsedQuery parsed;
  parsed.error = parsed.values.parse(*owner, owner);
  return parsed;
}

// Nothing owns the text here: it must stay alive and unchanged while these values, or a form they
// were merged into, are read.
ParsedQuery viewQuery(std::string_view text) {
  ParsedQuery parsed;
  parsed.error = parsed.values.parse(text, nullptr);
  return parsed;
}

}  // namespace http
