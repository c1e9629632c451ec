#include "outcome.hpp"

#include <array>

namespace app {

namespace {

struct Row {
  std::string_view label;
  std::string_view code;    // the "r" of the failure redirect; empty for what looks sent
  std::string_view reason;  // the page's text after the failure prefix
};

constexpr std::array<Row, outcomeCount> rows{{
    {"sent", "", ""},
    {"bad_method", "1", "Bad method."},
    {"bad_key", "2", "Bad endpoint."},
    {"bad_captcha", "3", "Bad capcha."},
    {"bad_address", "4", "Bad email address."},
    {"delivery_failed", "5", "Bad message."},
    {"store_failed", "6", "Bad error!"},
    {"limited", "7", "Too many attempts. Please wait a few minutes."},
    {"honeypot", "", ""},
}};

const Row& rowOf(Outcome outcome) { return rows[static_cast<std::size_t>(outcome)]; }

// The reason for a failure code as the query carries it, compared exactly ("01" is no code).
std::string_view reasonOf(std::string_view code) {
  for (const Row& row : rows)
    if (!row.code.empty() && row.code == code) return row.reason;
  return "Error.";
}

}  // namespace

std::string_view metricsLabel(Outcome outcome) { return rowOf(outcome).label; }

std::string redirectTarget(Outcome outcome) {
  const std::string_view code = rowOf(outcome).code;
  if (code.empty()) return "/?status=1";
  return "/?status=0&r=" + std::string(code) + "#contact";
}

std::string statusMessage(const http::FormValues& query) {
  std::string_view status = query.first("status");
  std::string_view code = query.first("r");
  if (status == "1") return "Thanks! Your message was sent.";
  if (status == "0" && !code.empty()) return "Your message was not sent: " + std::string(reasonOf(code));
  return {};
}

}  // namespace app
