/*
 * Keeps form values under their names in order of first arrival, and finds a name through a hash
 * table whose slots hold one-based positions into that entry list. A write grows the table if
 * needed, probes for the name, then extends the entry found or fills the free slot where the probe
 * stopped. The query parser feeds such writes pair by pair and returns the values it could read
 * along with any error.
 */
#include "http/form_values.hpp"

#include <algorithm>

#include "base/siphash.hpp"
#include "http/escape.hpp"

namespace http {

// Linear probing stops at the name or at a free slot, so the table must be non-empty and have a
// slot free, or the loop would not end. The mask needs a power-of-two size. The tag spares a
// string comparison when it differs.
FormValues::Probe FormValues::probe(std::string_view name) const {
  const std::uint64_t hash = base::sipHash24(base::processSipKey(), name);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position == 0 || (slot.tag == tag && entries_[slot.position - 1].first == name)) return {i, tag};
  }
}

void FormValues::reserveOne() {
  // At most half the slots are used: with 16, the ninth name gives 18 > 16 and the table doubles.
  // Growing refills the slots, which makes an earlier Probe stale, so this runs before probing.
  if (2 * (entries_.size() + 1) <= slots_.size()) return;
  slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), Slot{});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Probe at = probe(entries_[i].first);
    slots_[at.slot] = {at.tag, static_cast<std::uint32_t>(i + 1)};
  }
}

// The slot is written before the push, so size() + 1 is the position the entry is about to take;
// zero stays reserved for a free slot.
void FormValues::placeNew(const Probe& at, Entry entry) {
  // A request holds far fewer than 2^32 names.
  slots_[at.slot] = {at.tag, static_cast<std::uint32_t>(entries_.size() + 1)};
  entries_.push_back(std::move(entry));
}

void FormValues::add(std::string name, std::string value) {
  reserveOne();
  const Probe at = probe(name);
  if (std::uint32_t position = slots_[at.slot].position; position != 0) {
    entries_[position - 1].second.push_back(std::move(value));
  } else {
    std::vector<std::string> values;
    values.push_back(std::move(value));
    placeNew(at, {std::move(name), std::move(values)});
  }
}

void FormValues::merge(const FormValues& other) {
  for (const auto& [name, values] : other) {
    reserveOne();
    const Probe at = probe(name);
    if (std::uint32_t position = slots_[at.slot].position; position != 0) {
      auto& mine = entries_[position - 1].second;
      mine.insert(mine.end(), values.begin(), values.end());
    } else {
      placeNew(at, {name, values});
    }
  }
}

const std::vector<std::string>* FormValues::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t position = slots_[probe(name).slot].position;
  return position == 0 ? nullptr : &entries_[position - 1].second;
}

std::string_view FormValues::first(std::string_view name) const {
  const auto* values = find(name);
  if (values == nullptr || values->empty()) return {};
  return values->front();
}

std::map<std::string, std::vector<std::string>> FormValues::toMap() const { return {entries_.begin(), entries_.end()}; }

ParsedQuery parseQuery(std::string_view text) {
  ParsedQuery parsed;
  auto remember = [&](base::Error e) {
    if (!parsed.error) parsed.error = std::move(e);
  };
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // This error replaces an earlier one, as on the reference platform.
      parsed.error = base::Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Without '=' the whole pair is the name and the value is empty; "a=b=c" splits at the first
    // '=' into a and b=c.
    auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key) {
      remember(key.error());
      continue;
    }
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      remember(value.error());
      continue;
    }
    parsed.values.add(std::move(*key), std::move(*value));
  }
  return parsed;
}

}  // namespace http
