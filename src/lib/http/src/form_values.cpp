#include "http/form_values.hpp"

#include <algorithm>

#include "http/escape.hpp"

namespace http {

void FormValues::add(std::string name, std::string value) {
  auto it = std::ranges::find(entries_, name, &Entry::first);
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
  } else {
    it->second.push_back(std::move(value));
  }
}

void FormValues::merge(const FormValues& other) {
  for (const auto& [name, values] : other) {
    auto it = std::ranges::find(entries_, name, &Entry::first);
    if (it == entries_.end()) {
      entries_.emplace_back(name, values);
    } else {
      it->second.insert(it->second.end(), values.begin(), values.end());
    }
  }
}

const std::vector<std::string>* FormValues::find(std::string_view name) const {
  auto it = std::ranges::find(entries_, name, &Entry::first);
  return it == entries_.end() ? nullptr : &it->second;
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
