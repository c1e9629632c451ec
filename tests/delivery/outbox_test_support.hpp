#pragma once
// What the outbox tests share: a relay that answers as told and remembers what it got, and
// a directory of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/delivery.hpp"

namespace outbox_test {

namespace fs = std::filesystem;

// Answers each message with the next scripted outcome, then with the fallback.
class FakeRelay : public delivery::Delivery {
 public:
  explicit FakeRelay(delivery::Outcome fallback = delivery::Outcome::delivered, std::string via = "smtp")
      : fallback_(fallback), via_(std::move(via)) {}

  delivery::Result deliver(const delivery::Message& message) override {
    if (onDeliver) onDeliver(message);
    std::lock_guard lock(mutex_);
    got_.push_back(message);
    delivery::Outcome outcome = fallback_;
    if (!script_.empty()) {
      outcome = script_.front();
      script_.pop_front();
    }
    arrived_.notify_all();
    return {outcome, outcome == delivery::Outcome::delivered ? "" : "relay says no"};
  }
  std::string_view via() const override { return via_; }
  bool stores() const override { return false; }

  void script(std::vector<delivery::Outcome> outcomes) {
    std::lock_guard lock(mutex_);
    script_.assign(outcomes.begin(), outcomes.end());
  }
  std::vector<delivery::Message> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    for (const auto& m : got()) out.push_back(m.subject);
    return out;
  }
  // Waits (at most 20 s) until count messages have arrived.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= count; });
  }

  // Runs before each message is answered, on the sender's thread.
  std::function<void(const delivery::Message&)> onDeliver;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<delivery::Outcome> script_;
  std::vector<delivery::Message> got_;
  delivery::Outcome fallback_;
  std::string via_;
};

inline delivery::Message messageAbout(std::string subject) {
  return {.senderAddress = "visitor@example.org",
          .senderName = "Visitor",
          .subject = std::move(subject),
          .body = "Hi there\n",
          .date = std::chrono::sys_days{std::chrono::year{2027} / 1 / 4} + std::chrono::hours(18),
          .encrypted = false};
}

// A fresh directory for the test, removed after it.
class TempDir {
 public:
  TempDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("tarvo-outbox-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  std::vector<std::string> files(const char* sub) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path_ / sub)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

}  // namespace outbox_test
