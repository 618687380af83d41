/*
 * Makes and queues outgoing contact requests. send_contact_request checks the target, looks for a
 * waiting request from the addressee, has prepare_request look up the peer and build the proof,
 * then seals the frames, records the request and queues the frames for the requests task. If the
 * addressee has asked first, that request is accepted and nothing is queued. Store jobs that yield
 * new views run under the exchange lock, which is released during the lookup, the hashing and the
 * sealing; that is why the addressee's request is looked for twice.
 */
#include "vantrel/api/requests/outgoing_requests.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/request_record.hpp"
#include "vantrel/api/contacts/request_run.hpp"
#include "vantrel/api/requests/contact_frames.hpp"
#include "vantrel/api/requests/intake_jobs.hpp"
#include "vantrel/api/requests/request_sealing.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/base/statement_time.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::requests {

namespace {

// How long the requests task keeps offering a frame before it gives it up.
constexpr std::uint64_t kRequestFrameLifetime = 2'592'000;
constexpr std::uint8_t kIdRequestForm = 1;
// introductions.cpp sets this form as a bare 2, so the two must change together.
constexpr std::uint8_t kIntroducedRequestForm = 2;
// The proof of work a request by id carries: the difficulty every book demands of strangers
// until its owner sets another.
constexpr std::uint8_t kRequestPowDifficulty = 20;

class SessionRequestSender final : public ContactRequestSender {
 public:
  explicit SessionRequestSender(PeerLookup lookup) : lookup_(std::move(lookup)) {}
  rt::awaitable<KindResult<void>> send_contact_request(std::shared_ptr<Session> session,
                                                       ContactRequestTarget target,
                                                       proto::Bytes text) override {
    // The namespace qualifier is needed: inside the class the plain name finds this three-argument
    // member and hides the free function. lookup_ is copied, not moved, so one sender can serve
    // many requests.
    return requests::send_contact_request(std::move(session), std::move(target), std::move(text),
                                          lookup_);
  }

 private:
  PeerLookup lookup_;
};

// Whether the book still holds the user's request for the user to decide on (a declined one is
// gone from the book, though the record may keep its entry).
bool book_request_waits(const Session& session, const std::string& user) {
  // With no book loaded the answer is no, and the caller goes on to send a request.
  if (!session.contact_records) return false;
  auto state = session.contact_records->state.read_blocking();
  return state->book.pending.contains(user);
}

// The addressee's waiting request accepted instead of sending one.
rt::awaitable<KindResult<void>> answer_asked_first(std::shared_ptr<Session> session,
                                                   std::string user, PeerLookup lookup) {
  auto accepted =
      co_await accept_network_request(std::move(session), std::move(user), std::move(lookup));
  if (!accepted) co_return std::unexpected(accepted.error());
  // A false answer means no request was accepted; reporting it as NotFound keeps the caller from
  // taking it for success.
  if (!*accepted) co_return std::unexpected(proto::ErrorKind::NotFound);
  VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_request_answered_by_asking_back");
  co_return KindResult<void>{};
}

}  // namespace

KindResult<RequestBasis> check_request_target(const ContactRequestTarget& target,
                                              std::string_view note, std::uint64_t now) {
  if (target.form != 3 && target.form != kIdRequestForm && target.form != kIntroducedRequestForm) {
    return std::unexpected(proto::ErrorKind::ContactRequestsUnavailable);
  }
  if (note.size() > proto::kContactNoteMaxLen) {
    return std::unexpected(proto::ErrorKind::InvalidContactText);
  }
  // For a request by id the basis stays empty, which makes prepare_request fall back to proof of
  // work. Form 3 fills the invite and the introduced form fills the introduction, so at most one
  // of the two is set.
  RequestBasis basis;
  if (target.form == 3) {
    basis.invite = invite_of_request(target);
    if (!basis.invite) return std::unexpected(proto::ErrorKind::InvalidContactText);
    // The expiry second itself counts as expired, as it does for introductions below.
    if (now >= basis.invite->expires_at) return std::unexpected(proto::ErrorKind::InviteExpired);
  }
  if (target.form == kIntroducedRequestForm) {
    auto intro = proto::decode_versioned<proto::Introduction>(
        proto::ByteView(target.fields.data(), target.fields.size()));
    if (!intro) return std::unexpected(proto::ErrorKind::InvalidContactText);
    if (now >= intro->expires_at) return std::unexpected(proto::ErrorKind::InviteExpired);
    basis.introduction = std::move(*intro);
  }
  return basis;
}

rt::awaitable<KindResult<PreparedRequest>> prepare_request(std::shared_ptr<Session> session,
                                                           proto::UserAddress address,
                                                           RequestBasis basis, std::string note,
                                                           std::uint64_t now, PeerLookup lookup) {
  // Refers into the basis parameter, which lives in the coroutine frame and so outlasts each
  // suspension. The session must not be null: it is dereferenced on the next line without a check.
  const std::optional<proto::InviteLink>& invite = basis.invite;
  const std::shared_ptr<IdentityCell> identity = session->identity;
  if (!identity) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  if (!lookup) lookup = session_directory_lookup;
  const std::string user = proto::fmt_user_address(address);
  auto peer = co_await lookup(session, address);
  if (!peer) co_return std::unexpected(peer.error());
  // The invite names the identity it was made for. A directory answer with another digest stops
  // here, before our card or any proof is made for that peer.
  if (invite && !crypto::constant_time_eq(peer->user_digest, invite->fp_digest)) {
    co_return std::unexpected(proto::ErrorKind::VerificationFailed);
  }

  auto card = own_contact_card(*session, now);
  if (!card) co_return std::unexpected(card.error());
  proto::ContactProof proof;
  if (invite) {
    const std::string own = proto::fmt_user_address(identity->own_address);
    // The addressee's address and digest come first, then our own; swapping the pairs would change
    // the tag's input.
    auto accept = crypto::invite_accept_tag(invite->key.view(), user, invite->fp_digest, own,
                                            identity->user_fp_digest);
    if (!accept) co_return std::unexpected(proto::ErrorKind::InvalidContactText);
    proof.value = proto::ContactProof::InviteAccept{*accept};
  } else if (basis.introduction) {
    proof.value = std::move(*basis.introduction);
  } else {
    // Seconds of hashing: on the blocking pool.
    auto work = [card = *card, note, recipient = address] {
      return crypto::solve_pow(card, note, recipient, kRequestPowDifficulty);
    };
    auto counter = co_await rt::spawn_blocking(std::move(work));
    if (!counter) co_return std::unexpected(proto::ErrorKind::CryptoFailed);
    proof.value = proto::ContactProof::ProofOfWork{*counter};
  }
  auto request = proto::make_contact_request(std::move(*card), note, std::move(proof));
  if (!request) co_return std::unexpected(proto::ErrorKind::InvalidContactText);
  co_return PreparedRequest{std::move(*request), std::move(*peer)};
}

rt::awaitable<KindResult<void>> send_contact_request(std::shared_ptr<Session> session,
                                                     ContactRequestTarget target, proto::Bytes text,
                                                     PeerLookup lookup) {
  const std::string user = proto::fmt_user_address(target.address);
  const std::string note(text.begin(), text.end());
  // The session must not be null: it is used here, ahead of the checks below. This one reading of
  // the clock serves the expiry checks, the card, the sealing and the record.
  const std::uint64_t now = session_now_secs(*session);
  auto checked = check_request_target(target, note, now);
  if (!checked) co_return std::unexpected(checked.error());
  // Copied now, because the checked basis is moved into prepare_request and the invite's digest is
  // needed again for the record.
  const std::optional<proto::InviteLink> invite = checked->invite;
  const mail::EngineHandle engine = session_engine(*session);
  // Holding the cell keeps the device secrets alive across the awaits; the sealer below keeps a
  // bare pointer to them.
  const std::shared_ptr<IdentityCell> identity = session->identity;
  if (!engine || !identity || !session->contacts_state) {
    co_return std::unexpected(proto::ErrorKind::NotInitialized);
  }
  if (!lookup) lookup = session_directory_lookup;

  // The addressee asked first: its request is accepted instead of sending one.
  bool asked_first = false;
  {
    auto exchange = co_await session->contacts_state->exchange.lock();
    auto job = co_await pending_entry_job(mail::engine_job_context(engine), user);
    if (!job.outcome) co_return std::unexpected(session_error_kind(job.outcome.error()));
    asked_first = job.outcome->result.has_value();
    // Installed while the exchange lock is still held, so that views from a later job cannot be
    // overwritten by these.
    install_request_views(*session->contacts_state, std::move(job.outcome->views));
  }
  // Both signs are needed: the record may keep an entry for a request the user has declined, and
  // that one must not be accepted here. The guard above has already been released.
  if (asked_first && book_request_waits(*session, user)) {
    co_return co_await answer_asked_first(session, user, lookup);
  }

  auto prepared =
      co_await prepare_request(session, target.address, std::move(*checked), note, now, lookup);
  if (!prepared) co_return std::unexpected(prepared.error());
  const net::VerifiedLookup* peer = &prepared->peer;
  const proto::ContactRequest* request = &prepared->request;

  const RequestSealer sealer{&identity->device_secrets, crypto::device_id(identity->device_secrets),
                             identity->user_fp_digest};
  // 2,592,000 seconds are 30 days. The saturating sum stays at the top of the range instead of
  // wrapping to a time in the past.
  const std::uint64_t expires_at = proto::saturating_add(now, kRequestFrameLifetime);
  auto sealed = seal_request_frames(sealer, *peer, *request, now, expires_at);
  if (!sealed) co_return std::unexpected(sealed.error());

  // Empty unless the request rests on an invite; what is recorded is the invite's digest, not its
  // key.
  std::optional<proto::WipedArray<32>> invite_value;
  if (invite) invite_value.emplace(invite->fp_digest);
  ContactsState& state = *session->contacts_state;
  {
    // Recording comes before queueing, so the intake can already see our request by the time a
    // frame of it can leave.
    auto exchange = co_await state.exchange.lock();
    auto job = co_await record_sent_job(mail::engine_job_context(engine), user,
                                        std::move(sealed->devices), now, invite_value);
    if (!job.outcome) co_return std::unexpected(session_error_kind(job.outcome.error()));
    asked_first = job.outcome->result;
    install_request_views(state, std::move(job.outcome->views));
  }
  // The addressee's request came in while this one was being made: the record now holds both, and
  // the intake saw no crossing (ours was not recorded yet), so it waits for us. It is answered
  // instead, and this request is not sent: its entry goes with the completion.
  if (asked_first && book_request_waits(*session, user)) {
    co_return co_await answer_asked_first(session, user, lookup);
  }
  // Frames still queued for this user from an earlier request are withdrawn first. Doing this
  // after the queue job would remove the new frames as well.
  auto withdrawn = co_await mail::drop_queued_contact_frames(engine, user);
  if (!withdrawn) co_return std::unexpected(session_error_kind(withdrawn.error()));
  auto frames = std::move(sealed->frames);
  auto queue = [frames = std::move(frames)](
                   mail::MailState&, store::Store& store,
                   const mail::StoreJobEnv&) -> std::expected<std::monostate, mail::DeliveryError> {
    // The frames go in within a single job; the first that fails ends the loop, and its error
    // becomes the job's.
    for (const auto& frame : frames) {
      if (auto r = mail::queue_contact_frame_row(store, frame); !r) {
        return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
      }
    }
    return std::monostate{};
  };
  auto queued = co_await mail::engine_job(engine, std::move(queue));
  if (!queued) co_return std::unexpected(session_error_kind(queued.error()));
  remember_pending_peers(*session, *peer);
  // Woken only once the rows are in the store, so the task finds them when it looks.
  mail::wake_requests_task(*engine);

  ContactChange change;
  change.kind = 1;
  change.text = user;
  change.status = static_cast<std::uint8_t>(proto::RequestStatus::Waiting);
  // Reached only when frames were queued; the paths that accept the addressee's request have
  // returned earlier.
  publish_contact_change(state, std::move(change));
  VANTREL_EVENT(rt::log::Level::Info, kContactsTarget, "contact_request_queued");
  co_return KindResult<void>{};
}

std::shared_ptr<ContactRequestSender> session_request_sender(PeerLookup lookup) {
  return std::make_shared<SessionRequestSender>(std::move(lookup));
}

rt::awaitable<KindResult<net::VerifiedLookup>> session_directory_lookup(
    std::shared_ptr<Session> session, proto::UserAddress address) {
  // This is the lookup used when a caller passes an empty PeerLookup, so sending without a
  // directory ends in NotInitialized.
  if (!session->directory) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  co_return co_await net::account_lookup_user(session->directory, std::move(address));
}

}  // namespace vantrel::api::requests
