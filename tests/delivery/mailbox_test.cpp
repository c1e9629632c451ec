/*
 * Delivers messages to a real mbox file and compares the bytes and the reported result, then tries
 * encryption with an unusable key. The fixture gives each test its own directory; open() hands a
 * descriptor to the delivery, deliver() appends through it, and contents() reads the file back by
 * path. The outcome tells a failure worth retrying from a final one.
 */
#include "delivery/mailbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "delivery/encrypt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A mailbox delivery on a fresh file in a directory of its own, in UTC.
class MailboxDeliveryTest : public testing::Test {
 protected:
  // The time zone is fixed first, so that dates written in local time come out as +0000 on any
  // machine. Process id and test name keep parallel runs out of each other's directories.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("tarvo-delivery-" + std::to_string(::getpid()) + "-" + info->name());
    fs::create_directories(dir_);
    path_ = dir_ / "tarvo.mbox";
  }
  void TearDown() override { fs::remove_all(dir_); }

  delivery::MailboxDelivery open(const char* path = nullptr) {
    // The writer follows the file's path, so it is given the real one.
    const std::string name = path ? path : path_.string();
    // O_CREAT makes the mailbox exist before the first delivery. The descriptor then moves into
    // the delivery, which owns it from there on.
    base::UniqueFd fd(::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    return delivery::MailboxDelivery(std::move(fd), name, "Owner <owner@example.org>");
  }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  fs::path path_;
};

// The day has one digit, so the test below can show that Delivery-date writes "1 Dec" without
// padding.
delivery::Message message(std::string address = "visitor@example.org") {
  return {.senderAddress = std::move(address),
          .senderName = "Ann Lee",
          .subject = "Hello",
          .body = "message: hi\n",
          .date = sys_days{year{2026} / 12 / 1} + 8h + 5min + 3s};
}

TEST_F(MailboxDeliveryTest, WritesOneEntryForTheConfiguredDestinationAtTheMessagesDate) {
  auto way = open();
  const delivery::Result result = way.deliver(message());
  EXPECT_EQ(result.outcome, delivery::Outcome::delivered);
  EXPECT_EQ(result.reason, "");
  const std::string text = contents();
  EXPECT_TRUE(text.starts_with("From visitor@example.org ")) << text;
  EXPECT_NE(text.find("\nReturn-path: <visitor@example.org>\nEnvelope-to: Owner <owner@example.org>\nDelivery-date: "
                      "Tue, 1 Dec 2026 08:05:03 +0000\n"
                      "To: Owner <owner@example.org>\nSubject: Hello\n"),
            std::string::npos)
      << text;
  // The body's own line feed is followed by three more, which set the entry apart from the next.
  EXPECT_NE(text.find("\n\nmessage: hi\n\n\n\n"), std::string::npos) << text;
  EXPECT_TRUE(way.stores());
  EXPECT_EQ(way.via(), "mbox");
}

TEST_F(MailboxDeliveryTest, RefusedAddressFailsForGoodAndWritesNothing) {
  auto way = open();
  const delivery::Result result = way.deliver(message("no address"));
  // Trying again can't mend a bad address, hence a final failure.
  EXPECT_EQ(result.outcome, delivery::Outcome::failedForGood);
  EXPECT_EQ(result.reason, "Blank email address.");
  EXPECT_EQ(contents(), "");
}

TEST_F(MailboxDeliveryTest, FullDiskFailsForNowWithTheWritersText) {
  auto way = open("/dev/full");  // every write fails with ENOSPC
  const delivery::Result result = way.deliver(message());
  // A disk may have room again later, so this failure is temporary.
  EXPECT_EQ(result.outcome, delivery::Outcome::failedForNow);
  EXPECT_EQ(result.reason, "write /dev/full: no space left on device");
  EXPECT_FALSE(result.delivered());
}

TEST(Encrypt, KeyThatCannotEncryptLeavesTheMessageAsItWas) {
  delivery::Message plain = message();
  const auto sealed = delivery::encrypt(plain, "not a key");
  ASSERT_FALSE(sealed);
  EXPECT_FALSE(sealed.error().message.empty());
  // The caller still holds the plain message after a failure, with neither body nor flag half
  // changed.
  EXPECT_EQ(plain.body, "message: hi\n");
  EXPECT_FALSE(plain.encrypted);
}

}  // namespace
