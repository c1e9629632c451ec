#include "path_template.hpp"

#include <fmt/format.h>

#include <utility>

namespace router {
namespace {

constexpr std::string_view kDefaultPattern = "[^/]+";

RE2::Options regexOptions() {
  RE2::Options options;
  options.set_log_errors(false);  // an invalid template is an answer, not a log line
  return options;
}

struct Variable {
  std::size_t begin;  // index of the opening brace
  std::size_t end;    // one past the matching closing brace
};

// The outermost brace pairs; braces nest, so a variable runs to its matching brace.
base::Result<std::vector<Variable>> findVariables(std::string_view text) {
  std::vector<Variable> variables;
  std::size_t level = 0;
  std::size_t open = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (level++ == 0) open = i;
    } else if (text[i] == '}') {
      if (level == 0) return base::fail(fmt::format("unbalanced braces in {:?}", text));
      if (--level == 0) variables.push_back({open, i + 1});
    }
  }
  if (level != 0) return base::fail(fmt::format("unbalanced braces in {:?}", text));
  return variables;
}

}  // namespace

base::Result<PathTemplate> compileTemplate(std::string_view text) {
  auto variables = findVariables(text);
  if (!variables) return std::unexpected(std::move(variables.error()));

  PathTemplate result;
  std::string expression = "^";
  std::size_t literalStart = 0;
  int group = 1;
  for (const auto& variable : *variables) {
    expression += RE2::QuoteMeta(text.substr(literalStart, variable.begin - literalStart));
    literalStart = variable.end;

    std::string_view inside = text.substr(variable.begin + 1, variable.end - variable.begin - 2);
    std::size_t colon = inside.find(':');
    std::string_view name = inside.substr(0, colon);
    std::string_view pattern = colon == std::string_view::npos ? kDefaultPattern : inside.substr(colon + 1);
    if (name.empty() || pattern.empty()) {
      return base::fail(fmt::format("missing name or pattern in {:?}", text));
    }
    // Checked on its own so that a pattern cannot close or open groups of its neighbours.
    RE2 alone(pattern, regexOptions());
    if (!alone.ok()) return base::fail(fmt::format("invalid pattern in {:?}: {}", text, alone.error()));

    expression += '(';
    expression += pattern;
    expression += ')';
    result.names.emplace_back(name);
    result.groups.push_back(group);
    group += 1 + alone.NumberOfCapturingGroups();
  }
  expression += RE2::QuoteMeta(text.substr(literalStart));
  expression += '$';
  result.prefix = text.substr(0, variables->empty() ? text.size() : variables->front().begin);
  if (!variables->empty()) result.suffix = text.substr(literalStart);

  result.regex = std::make_unique<RE2>(expression, regexOptions());
  if (!result.regex->ok()) return base::fail(fmt::format("invalid template {:?}: {}", text, result.regex->error()));
  return result;
}

}  // namespace router
