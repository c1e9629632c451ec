#pragma once
// Delivery into the local mailbox file: one mbox entry per message.

#include <string>

#include "base/unique_fd.hpp"
#include "delivery/delivery.hpp"
#include "mbox/save.hpp"

namespace delivery {

class MailboxDelivery final : public Delivery {
 public:
  // fd: the mailbox file, opened with O_APPEND and for writing; entries are addressed to destination.
  MailboxDelivery(base::UniqueFd fd, std::string fileName, std::string destination);

  // A failure's reason is the writer's text ("Blank email address.", "write …: …").
  Result deliver(const Message& message) override;
  std::string_view via() const override { return "mbox"; }
  bool stores() const override { return true; }

 private:
  mbox::Mailbox mailbox_;
};

}  // namespace delivery
