#pragma once
// The contact frames, acceptances and introductions a session owes its peers, queued and listed
// as store jobs of the session's engine. Queueing the same frame again (one user, one device)
// replaces its row.

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"

namespace vantrel::api {

using PendingContactSend = std::variant<proto::PendingContactFrame, proto::PendingAcceptance>;

// Whether an entry of `sends` is for the address text `user` (a frame to any of its devices, or
// an acceptance).
bool has_pending_send(const std::vector<PendingContactSend>& sends, std::string_view user);

// Every pending contact frame (row order), then every pending acceptance; the first row that
// does not read fails the job.
rt::awaitable<KindResult<std::vector<PendingContactSend>>> pending_contact_sends_job(
    mail::EngineHandle engine);
rt::awaitable<KindResult<void>> contact_frame_queue_job(mail::EngineHandle engine,
                                                        proto::PendingContactFrame frame);
rt::awaitable<KindResult<void>> contact_acceptance_queue_job(mail::EngineHandle engine,
                                                             proto::PendingAcceptance acceptance);
rt::awaitable<KindResult<void>> introduction_queue_job(mail::EngineHandle engine,
                                                       proto::PendingIntroduction introduction);

// Slot 6: starts `queue_introduction_task` and answers at once.
void queue_introduction(const std::shared_ptr<ContactsState>& state, proto::UserAddress address,
                        proto::IntroducedCardBody record);
// An address text over 47 bytes queues nothing; any failure logs WARN "introduction_not_queued".
// On success a sender is made sure to run for the address.
rt::awaitable<void> queue_introduction_task(std::shared_ptr<ContactsState> state,
                                            proto::UserAddress address,
                                            proto::IntroducedCardBody record);

}  // namespace vantrel::api
