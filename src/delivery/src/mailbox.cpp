#include "delivery/mailbox.hpp"

#include <utility>

namespace delivery {

MailboxDelivery::MailboxDelivery(base::UniqueFd fd, std::string fileName, std::string destination)
    : mailbox_(std::move(fd), std::move(fileName), std::move(destination)) {}

Result MailboxDelivery::deliver(const Message& message) {
  // An address the mailbox refuses is refused again at every try; a full or failing disk may recover.
  if (!mbox::plausibleAddress(message.senderAddress)) return {Outcome::failedForGood, "Blank email address."};
  mbox::Form form{
      .Name = message.senderName, .Email = message.senderAddress, .Subject = message.subject, .Message = message.body};
  auto saved = mailbox_.SaveAt(form, message.date);
  if (!saved) return {Outcome::failedForNow, std::move(saved.error().message)};
  return {Outcome::delivered, {}};
}

}  // namespace delivery
