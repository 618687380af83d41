#pragma once
// A small mailbox world for the mail commands: items put straight into a mail state, the
// commands invoked in process through the registry on a runtime, and their replies.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "invoke_fixture.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell::testing {

// An id whose bytes are `n` big-endian in the last four, `tag` in the first.
inline proto::Id16 mail_id(std::uint32_t n, std::uint8_t tag = 0xA0) {
  proto::Id16 id{};
  id[0] = tag;
  id[12] = static_cast<std::uint8_t>(n >> 24);
  id[13] = static_cast<std::uint8_t>(n >> 16);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// A message of conversation `thread` (the thread's first message when `first`).
inline proto::MailItem mail_item(const proto::Id16& id, const proto::Id16& thread,
                                 std::uint64_t date, proto::FolderRef folder = {}) {
  proto::MailItem it;
  it.id = id;
  it.message_id = id;
  if (id != thread) {
    it.in_reply_to = thread;
    it.references = {thread};
  }
  it.date = date;
  it.folder = folder;
  it.origin = folder.number == proto::FolderRef::kSent ? proto::MailOrigin::Sent
                                                       : proto::MailOrigin::Received;
  it.sender = "peer.example";
  return it;
}

// The empty store's reader over a mailbox of our own (no content is here), naming `awaited` as
// the devices that content is awaited from.
class FixedMailSource final : public MailSource {
 public:
  explicit FixedMailSource(mail::Mailbox mailbox) { state.mailbox = std::move(mailbox); }
  std::expected<void, mail::DeliveryError> read(const MailReader& reader) override {
    std::lock_guard lock(mutex);
    MailRead r{state, nullptr, 0, nullptr, awaited};
    reader(r);
    return {};
  }
  std::mutex mutex;
  mail::MailState state;
  std::vector<ipc::AwaitedDeviceView> awaited;
};

struct MailTestApp final : App {};

class MailWorld {
 public:
  MailWorld() {
    add_mail_commands(registry);
    states->add(mail);
    states->close();
  }

  // Answers "ok:<json>" or "err:<text>".
  std::string invoke(const std::string& command, const std::string& body) {
    Answers answers;
    auto r = reply_to(answers, json_invocation(answers, command, body, states));
    return r ? reply_text(*r) : "none";
  }
  // The reply to `inv`, whose responder is one of `answers`; none when no reply came.
  std::optional<Reply> reply_to(Answers& answers, Invocation inv) {
    inv.set_app(app);
    const std::string command(inv.command());
    auto start = [&]() -> rt::awaitable<void> {
      EXPECT_TRUE(registry.ipc_invoke_handler(std::move(inv))) << command;
      co_return;
    };
    rt::block_on(runtime.handle(), start());
    EXPECT_TRUE(vantrel::testing::eventually([&] { return answers.size() == 1; })) << command;
    auto got = answers.take();
    if (got.empty()) return std::nullopt;
    return std::move(got[0].reply);
  }

  rt::Runtime runtime;
  CommandRegistry registry;
  std::shared_ptr<Mail> mail = std::make_shared<Mail>();
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<MailTestApp> app = std::make_shared<MailTestApp>();
};

}  // namespace vantrel::shell::testing
