/*
 * Turns an invite or an address into a request target and runs the sending of a contact request in
 * the background. submit_network_request needs a session linked by link_contacts_session; it marks
 * the address as Sending and spawns run_contact_request, which calls the sender. A success ends
 * the task at once, while a failure goes to the store and the views through an engine job and is
 * published as a change.
 */
#include "vantrel/api/contacts/request_run.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/request_record.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

ContactRequestTarget invite_request_target(const proto::InviteLink& invite) {
  ContactRequestTarget target;
  target.form = 3;
  target.address = invite.address;
  // The fields are packed as digest, key and expiry, the expiry with its highest byte first;
  // invite_of_request must read the same layout. An expires_at of 258 ends in the bytes 1 and 2,
  // after six zeros.
  target.fields.reserve(invite.fp_digest.size() + invite.key.bytes.size() + 8);
  target.fields.insert(target.fields.end(), invite.fp_digest.begin(), invite.fp_digest.end());
  target.fields.insert(target.fields.end(), invite.key.bytes.begin(), invite.key.bytes.end());
  for (int shift = 56; shift >= 0; shift -= 8) {
    target.fields.push_back(static_cast<std::uint8_t>(invite.expires_at >> shift));
  }
  return target;
}

ContactRequestTarget id_request_target(const proto::UserAddress& address) {
  ContactRequestTarget target;
  target.form = 1;
  target.address = address;
  return target;
}

std::optional<proto::InviteLink> invite_of_request(const ContactRequestTarget& target) {
  constexpr std::size_t kDigest = 32, kKey = 16, kExpiry = 8;
  const proto::WipedBytes& fields = target.fields;
  // The sizes 32, 16 and 8 require exactly 56 bytes, so the copies below stay in range; an id
  // target, of form 1 and without fields, gives empty.
  if (target.form != 3 || fields.size() != kDigest + kKey + kExpiry) return std::nullopt;
  proto::InviteLink invite;
  invite.address = target.address;
  std::copy_n(fields.begin(), kDigest, invite.fp_digest.begin());
  std::copy_n(fields.begin() + kDigest, kKey, invite.key.bytes.begin());
  invite.expires_at = 0;
  for (std::size_t i = 0; i < kExpiry; ++i) {
    // Shifts in the bytes from the highest: 1 and then 2 give 1 * 256 + 2 = 258.
    invite.expires_at = (invite.expires_at << 8) | fields[kDigest + kKey + i];
  }
  return invite;
}

void link_contacts_session(ContactsState& state, std::shared_ptr<ContactRequestSender> sender,
                           const std::shared_ptr<Session>& session) {
  std::lock_guard lock(state.link_mutex);
  // The first link stays; later calls change nothing. The session is held weakly, so the state
  // does not keep it alive.
  if (state.request_sender) return;
  state.request_sender = std::move(sender);
  state.request_session = session;
}

KindResult<void> submit_network_request(const std::shared_ptr<ContactsState>& state,
                                        ContactRequestTarget target, proto::Bytes text) {
  std::shared_ptr<ContactRequestSender> sender;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(state->link_mutex);
    sender = state->request_sender;
    session = state->request_session.lock();
  }
  if (!sender || !session || !state->runtime) {
    return std::unexpected(proto::ErrorKind::ContactRequestsUnavailable);
  }
  {
    const std::uint64_t now = session_now_secs(*session);
    const std::string address = proto::fmt_user_address(target.address);
    std::lock_guard lock(state->request_mutex);
    // Marked before the task is spawned, so its outcome cannot arrive first and be overwritten by
    // Sending. The time is what install_request_views later compares stored statuses with.
    state->requests.insert_or_assign(address,
                                     static_cast<std::uint8_t>(proto::RequestStatus::Sending));
    state->request_times.insert_or_assign(address, now);
  }
  auto task = state->runtime->spawn(
      "run_contact_request", run_contact_request(state, std::move(session), std::move(sender),
                                                 std::move(target), std::move(text)));
  std::lock_guard lock(state->run_mutex);
  std::erase_if(state->run_tasks, [](const rt::TaskHandle<void>& t) { return t.is_finished(); });
  state->run_tasks.push_back(std::move(task));
  // Success means only that the task was started.
  return {};
}

rt::awaitable<void> run_contact_request(std::shared_ptr<ContactsState> state,
                                        std::shared_ptr<Session> session,
                                        std::shared_ptr<ContactRequestSender> sender,
                                        ContactRequestTarget target, proto::Bytes text) {
  // Taken now because target is moved into the call below.
  const std::string address = proto::fmt_user_address(target.address);
  const KindResult<void> sent =
      co_await sender->send_contact_request(session, std::move(target), std::move(text));
  if (sent) co_return;
  const std::uint64_t now = session_now_secs(*session);
  {
    // The lock spans the store job and the install, so no other holder can put in newer views that
    // these would then replace with older ones.
    auto exchange = co_await state->exchange.lock();
    if (const mail::EngineHandle engine = state->engine.lock()) {
      auto body = [address, now](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
          -> std::expected<RequestJobAnswer<NoResult>, mail::DeliveryError> {
        auto r = record_failed_request(store, address, now);
        if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
        return std::move(*r);
      };
      auto recorded = co_await mail::engine_job(engine, std::move(body));
      if (recorded) install_request_views(*state, std::move(recorded->views));
    }
  }
  ContactChange change;
  change.kind = 1;
  change.text = address;
  change.status = static_cast<std::uint8_t>(proto::RequestStatus::Failed);
  publish_contact_change(*state, std::move(change));
  VANTREL_EVENT(rt::log::Level::Info, kContactsTarget, "contact_request_failed",
                rt::log::code(sent.error()));
}

}  // namespace vantrel::api
