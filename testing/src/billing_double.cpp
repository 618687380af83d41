/*
 * Runs an HTTP server in the test's process that plays the billing service. Each request enters
 * through handle, which holds the mutex throughout, records the call, serves a scripted reply if
 * one is queued for the path and otherwise lets from_state answer from the maps. Those maps are
 * mostly keyed by the plain text of the Authorization header, which stands for the account. The
 * setters and getters take the same mutex, while the helpers beneath handle take none and rely on
 * it being held. One counter, sequence_, numbers checkouts, portal codes, SCIM tokens and sign-in
 * links, so their numbers never coincide.
 */
#include "vantrel/testing/billing_double.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::testing {
namespace {

// Gives nullopt when the body does not decode as a versioned T; the callers turn that into a 400.
template <class T>
std::optional<T> read_request(const ByteString& body) {
  auto value = proto::decode_versioned<T>(proto::ByteView(body));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Cuts the text to its first N characters before copying, so an over-long value is shortened and
// not refused. Use BoundedString::copy directly where a shortened value would be wrong, as for a
// user's name.
template <std::size_t N>
proto::BoundedString<N> text(std::string s) {
  return proto::BoundedString<N>::copy(s.substr(0, N)).value();
}

proto::CheckoutSession session_of(const std::string& id, std::string url) {
  return proto::CheckoutSession{text<32>("mock"), text<256>(id), text<512>(std::move(url)),
                                text<256>("pk_test_" + id)};
}

// The test page's 32 hexadecimal digits for the n-th checkout.
std::string page_digits(std::uint64_t n) {
  // 32 digits and the closing zero byte. The number is written in hexadecimal: n = 10 gives 31
  // zeros and an "a".
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032llx", static_cast<unsigned long long>(n));
  return digits;
}

ByteString bytes_of(std::string_view text) { return ByteString(text.begin(), text.end()); }

// Takes the items out, erases the matches and builds the list anew. Erasing can only shrink it, so
// the result still fits N and value() has something to return.
template <class T, std::size_t N, class Pred>
void remove_if(proto::BoundedList<T, N>& list, Pred pred) {
  std::vector<T> items = std::move(list).into_vector();
  std::erase_if(items, pred);
  list = proto::BoundedList<T, N>::from(std::move(items)).value();
}

// How long an administrator's sign-in at an organisation's own provider holds.
constexpr std::uint64_t kAdminSignInSecs = 3600;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The server is created in the constructor's body, when the other members already exist, because
// its handler uses them through this.
BillingDouble::BillingDouble() {
  server_ = std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); });
}

// Stops the server while the members its handler uses are still alive.
BillingDouble::~BillingDouble() { server_->stop(); }

// Appends to what is already queued for the path. Each reply is served once, in order, and changes
// no state; when the queue is empty the path is answered from state again. The path is matched
// without its query.
void BillingDouble::script(const std::string& path, std::vector<TestReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[path];
  for (auto& r : replies) queue.push_back(std::make_shared<const TestReply>(std::move(r)));
}

void BillingDouble::set_sponsor_key(std::optional<proto::HybridPublicKey> key) {
  std::lock_guard lock(mutex_);
  sponsor_key_ = std::move(key);
}

// Publishes the public half of the same key that signs, so that clients can verify what the double
// signs. A null key removes both. The given time, not the system clock, dates the grants and
// upgrade statements.
void BillingDouble::set_sponsor_signer(std::shared_ptr<const crypto::IdentityKey> key,
                                       std::uint64_t now) {
  std::lock_guard lock(mutex_);
  sponsor_key_.reset();
  if (key) {
    sponsor_key_.emplace();
    sponsor_key_->bytes = crypto::identity_public_key_bytes(*key);
  }
  // Moved last, since the public key above is read from it.
  sponsor_signer_ = std::move(key);
  cosign_now_ = now;
}

void BillingDouble::set_regional_prices(std::optional<proto::PlanPriceList> prices) {
  std::lock_guard lock(mutex_);
  regional_ = std::move(prices);
}

void BillingDouble::set_plan_list(std::optional<proto::PlanList> plans) {
  std::lock_guard lock(mutex_);
  plans_ = std::move(plans);
}

void BillingDouble::set_subscription(const std::string& authorization,
                                     proto::SubscriptionStatus status) {
  std::lock_guard lock(mutex_);
  subscriptions_[authorization] = status;
}

// Looks up without inserting, so an unknown account gives nullopt. A GET of the account's
// subscription does insert a default entry, and after that this returns a value.
std::optional<proto::SubscriptionStatus> BillingDouble::subscription(
    const std::string& authorization) const {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(authorization);
  if (it == subscriptions_.end()) return std::nullopt;
  return it->second;
}

// Checked when a seat is bought. Lowering the limit takes no seat away from a payer who already
// holds more.
void BillingDouble::set_seat_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  seat_limit_ = limit;
}

// Entries set here are looked up by the id in the path and win over a sign-in that an organisation
// configured through the API.
void BillingDouble::set_sso_sign_in(const std::string& id_hex, proto::SsoSignInParams params) {
  std::lock_guard lock(mutex_);
  sso_sign_in_[id_hex] = std::move(params);
}

void BillingDouble::set_sso_enroll_answer(std::optional<std::string> invitation) {
  std::lock_guard lock(mutex_);
  sso_enroll_answer_ = std::move(invitation);
}

void BillingDouble::set_sso_admin_expiry(std::optional<std::uint64_t> expires_at) {
  std::lock_guard lock(mutex_);
  sso_admin_expiry_ = expires_at;
}

void BillingDouble::set_sso_users(proto::SsoUsers users) {
  std::lock_guard lock(mutex_);
  sso_users_ = std::move(users);
}

std::vector<BillingDouble::Seat> BillingDouble::seats(const std::string& payer) const {
  std::lock_guard lock(mutex_);
  auto it = seats_.find(payer);
  if (it == seats_.end()) return {};
  return it->second;
}

std::vector<BillingDouble::Call> BillingDouble::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Counts GETs of /readyz, which do not appear in calls().
std::size_t BillingDouble::probe_count() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

TestReply BillingDouble::close_reply(bool cancel_in_store, std::uint64_t a, std::uint64_t b) {
  return answer(proto::AccountDeleteReply{a, b, cancel_in_store});
}

// The reason travels in the same versioned reply wrapper, with the HTTP status telling that it is
// a refusal. If encoding fails, the status is still sent with an empty body.
TestReply BillingDouble::refusal(unsigned status, std::uint32_t reason) {
  auto body = proto::encode_versioned(proto::BillingReply<proto::BillingErrorReply>{
      proto::ReplyVariant::Ok, proto::BillingErrorReply{reason}});
  return TestReply::with_body(status, body ? ByteString(body->begin(), body->end()) : ByteString{});
}

TestReply BillingDouble::handle(const TestRequest& request) {
  const auto mark = request.target.find('?');
  // Without a question mark the position is npos and substr keeps the whole target.
  // "/v1/plans?a=1" splits into "/v1/plans" and "a=1".
  const std::string path = request.target.substr(0, mark);
  const std::string query = mark == std::string::npos ? "" : request.target.substr(mark + 1);
  std::lock_guard lock(mutex_);
  // Answered before the call is recorded, so that polling for readiness does not disturb tests
  // that compare the list of calls. A script can still make it fail.
  if (request.method == "GET" && path == "/readyz") {
    ++probes_;
    if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
      // The shared pointer is copied before the pop, which keeps the reply alive until it has been
      // copied out.
      auto reply = it->second.front();
      it->second.pop_front();
      return *reply;
    }
    return TestReply::with_body(200, {});
  }
  const std::string auth = request.header("Authorization").value_or("");
  // Recorded before any answer is chosen, so refused and scripted calls are listed too.
  calls_.push_back(Call{request.method, path, auth, request.body, query});
  if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
    auto reply = it->second.front();
    it->second.pop_front();
    return *reply;
  }
  return from_state(request.method, path, auth, request.body);
}

// When on, a checkout with a plan stays unpaid until the test page's pay button is posted. When
// off, the plan becomes active as soon as the checkout starts.
void BillingDouble::set_paid_on_test_page(bool on) {
  std::lock_guard lock(mutex_);
  paid_on_page_ = on;
}

// Creates the account's entry if there is none. It leaves the dates alone; only payment on the
// test page sets them. A request for 0 seats gives max_users 1.
void BillingDouble::pay(const std::string& payer, const proto::CheckoutRequest& request) {
  auto& s = subscriptions_[payer];
  s.state = proto::SubscriptionState::Active;
  s.plan = request.tier;
  s.interval = request.interval;
  s.max_users = std::max<std::uint32_t>(request.seats, 1);
}

proto::CheckoutSession BillingDouble::start_checkout(const std::string& payer,
                                                     std::optional<proto::CheckoutRequest> plan) {
  // The session id and the page address come from the same number, one in decimal and one in
  // hexadecimal: number 10 gives "cs_10" and a page address ending in "0a".
  const std::uint64_t n = ++sequence_;
  const std::string id = "cs_" + std::to_string(n);
  const std::string digits = page_digits(n);
  bool paid = false;
  if (plan && !paid_on_page_) {
    pay(payer, *plan);
    paid = true;
  }
  // A checkout without a plan, as for sponsored seats, is stored as paid from the start, so its
  // page shows "Paid" and has no plan to activate.
  checkouts_[digits] = PageCheckout{id, payer, plan, paid || !plan};
  return session_of(id, base_url() + std::string(kBillingTestPagePath) + digits);
}

// Serves the page on GET and takes the payment on POST to the same address with "/pay" added. No
// Authorization is needed, because the payer was stored with the checkout when it started.
TestReply BillingDouble::test_page(const std::string& method, const std::string& path) {
  std::string_view rest = std::string_view(path).substr(kBillingTestPagePath.size());
  const bool paying = rest.ends_with("/pay");
  if (paying) rest.remove_suffix(4);
  auto it = checkouts_.find(std::string(rest));
  if (it == checkouts_.end()) return TestReply::with_body(404, {});
  PageCheckout& checkout = it->second;
  if (paying) {
    if (method != "POST") return TestReply::with_body(405, {});
    // Posting a second time skips this block, so the dates are not pushed forward, but it
    // redirects just the same.
    if (!checkout.paid && checkout.plan) {
      // Paid on its page, the plan runs for its interval from now, refundable for 14 days, as a
      // payment service would keep it (so that a cancel then has an end to name).
      pay(checkout.payer, *checkout.plan);
      const auto now =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
      auto& s = subscriptions_[checkout.payer];
      const bool yearly = checkout.plan->interval == proto::BillingInterval::Yearly;
      // Any interval other than Yearly counts as 30 days, which is 2,592,000 seconds. The grace
      // period ends 7 days after the paid time, while the refund period runs from now.
      s.paid_until = now + (yearly ? 365u : 30u) * 86'400u;
      s.grace_until = s.paid_until + 7u * 86'400u;
      s.refundable_until = now + 14u * 86'400u;
    }
    checkout.paid = true;
    return TestReply::redirect(303, "vantrel://billing/return?session_id=" + checkout.session_id);
  }
  if (method != "GET") return TestReply::with_body(405, {});
  std::string what = "Sponsored seats";
  if (checkout.plan) {
    const auto tiers = proto::plan_tier_names();
    const auto intervals = proto::billing_interval_names();
    const auto tier = static_cast<std::size_t>(checkout.plan->tier);
    const auto interval = static_cast<std::size_t>(checkout.plan->interval);
    // The enum values serve as indexes into the name lists; one outside its list shows as "?" and
    // does not read past the end.
    what = "Plan " + std::string(tier < tiers.size() ? tiers[tier] : "?") + ", " +
           std::string(interval < intervals.size() ? intervals[interval] : "?");
  }
  const std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Test payment</title></head><body><h1>Test payment</h1>"
      "<p id=\"what\">" +
      what + "</p><p id=\"session\">" + checkout.session_id + "</p>" +
      (checkout.paid ? std::string("<p id=\"state\">Paid</p>") : std::string()) +
      "<form method=\"post\" action=\"" + std::string(kBillingTestPagePath) + std::string(rest) +
      "/pay\"><button type=\"submit\">Pay</button></form></body></html>\n";
  TestReply reply = TestReply::with_body(200, bytes_of(page));
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return reply;
}

// Tries the routes from top to bottom, and the order matters: the paths that need no authorisation
// come first, then the check for an empty header, then everything kept per account. The first
// match returns.
TestReply BillingDouble::from_state(const std::string& method, const std::string& path,
                                    const std::string& auth, const ByteString& body) {
  const bool get = method == "GET";
  const bool post = method == "POST";
  const auto bad = [] { return refusal(400, kBillingBadRequest); };
  const auto unauthorised = [] { return refusal(401, kBillingUnknown); };

  // Without authorisation.
  if (path == kBillingSponsorKeyPath) {
    if (!get) return refusal(405, kBillingUnknown);
    if (!sponsor_key_) return refusal(404, kBillingUnknown);
    return answer(*sponsor_key_);
  }
  // Another method on this path falls through to the authorisation check and the final refusals,
  // unlike the sponsor key path, which answers 405 itself.
  if (path == "/v1/plans/regional" && get) {
    if (!regional_) return TestReply::with_body(404, {});
    return answer(*regional_);
  }
  if (path == "/v1/plans" && get) {
    if (!plans_) return refusal(404, kBillingUnknown);
    return answer(*plans_);
  }
  // Handled before the authorisation check, because a member who signs in sends a proof in the
  // body and not an account's header.
  if (starts_with(path, "/v1/sso/")) return sso_member_path(method, path, body);
  if (starts_with(path, kBillingTestPagePath)) return test_page(method, path);
  // From here on auth is a key into the maps. An empty one would make all callers without a header
  // share one account.
  if (auth.empty()) return unauthorised();

  // The payer's own plan.
  if (path == "/v1/subscription" && get) return answer(subscriptions_[auth]);
  if (path == "/v1/subscription/renewal" && get) {
    const auto& s = subscriptions_[auth];
    return answer(proto::RenewalReply{s.paid_until, false, s.plan, s.interval, s.max_users, {}});
  }
  if (path == "/v1/checkout" && post) {
    auto request = read_request<proto::CheckoutRequest>(body);
    if (!request) return bad();
    return answer(start_checkout(auth, *request));
  }
  // Cancelling keeps the plan Active and only names its end, so repeating it gives the same
  // answer. A refund does change the state, and a second one is refused with 409.
  if (path == "/v1/cancel" && post) {
    auto& s = subscriptions_[auth];
    if (s.state != proto::SubscriptionState::Active) return refusal(409, kBillingUnknown);
    s.cancel_at = s.paid_until;
    return answer(s);
  }
  if (path == "/v1/refund" && post) {
    auto& s = subscriptions_[auth];
    if (s.state != proto::SubscriptionState::Active) return refusal(409, kBillingUnknown);
    s.state = proto::SubscriptionState::Refunded;
    return answer(s);
  }
  // Only answers: the account's subscription and seats stay in the maps.
  if (path == kBillingClosePath && post) return close_reply(false);
  if (path == "/v1/portal/link" && post) {
    if (!read_request<proto::PortalLinkRequest>(body)) return bad();
    // 43 URL-safe characters, numbered so that each link differs.
    std::string code = "portal" + std::to_string(++sequence_);
    // Padded with "x" to the fixed length: "portal7" is 7 characters and gets 36 more.
    code.resize(43, 'x');
    return answer(proto::PortalLink{text<64>(code), 0});
  }
  // The consent is decoded to check its form and then dropped; nothing is stored.
  if (path == "/v1/checkout/consent" && post) {
    if (!read_request<proto::ConsentRequest>(body)) return bad();
    return TestReply::with_body(200, {});
  }

  // Seats.
  const auto seat_list = [&] {
    proto::FamilySeatsReply reply;
    for (const auto& seat : seats_[auth]) {
      (void)reply.seats.push(proto::SeatEntry{seat.id, seat.claimed_by.has_value(), 0, 0});
    }
    // This is the limit and not the number of seats in the list.
    reply.count = static_cast<std::uint32_t>(seat_limit_);
    return answer(reply);
  };
  if (path == "/v1/family/seats" && get) return seat_list();
  if (path == "/v1/family/seats" && post) {
    auto request = read_request<proto::SeatPurchase>(body);
    if (!request) return bad();
    auto& list = seats_[auth];
    if (list.size() >= seat_limit_) return refusal(409, kBillingSeatsFull);
    // The seat_key is kept as the seat's digest, which a later claim must match.
    list.push_back(Seat{request->seat_id, request->seat_key, std::nullopt});
    return seat_list();
  }
  if (path == "/v1/family/seats/remove" && post) {
    auto id = read_request<proto::IdRequest>(body);
    if (!id) return bad();
    auto& list = seats_[auth];
    // An id that is not in the list is no error: the unchanged list is returned. Removing a
    // claimed seat leaves the plan its claimant received.
    std::erase_if(list, [&](const Seat& s) { return s.id == id->id; });
    return seat_list();
  }
  // Searches the purchased seats of every payer first and the sponsorship invites after that. The
  // claimant is known by its "Seat " header, under which its new plan is stored. A seat already
  // claimed gives 409, even to the one who claimed it.
  if (path == "/v1/family/claim" && post) {
    auto claim = read_request<proto::ClaimRequest>(body);
    if (!claim || !starts_with(auth, "Seat ")) return bad();
    for (auto& [payer, list] : seats_) {
      for (auto& seat : list) {
        if (seat.digest != claim->key) continue;
        if (seat.claimed_by) return refusal(409, kBillingSeatTaken);
        seat.claimed_by = auth;
        // The claimant receives a copy of the payer's plan as it stands now; later changes to the
        // payer's plan do not reach it.
        proto::SubscriptionStatus status = subscriptions_[payer];
        subscriptions_[auth] = status;
        return answer(status);
      }
    }
    // A sponsorship invite's seat: the organisation's entry becomes claimed.
    if (auto it = sponsorship_subjects_.find(claim->key); it != sponsorship_subjects_.end()) {
      auto& list = sponsorships_[it->second.first];
      // Works on a copy, so the early return for a claimed entry leaves the stored list untouched.
      // If the sponsorship has been removed since, no id matches and the claim ends in the 404
      // below.
      auto entries = proto::SponsorshipList(list).into_vector();
      for (auto& entry : entries) {
        if (entry.id != it->second.second) continue;
        if (entry.first_flag) return refusal(409, kBillingSeatTaken);
        entry.first_flag = true;
        // entries is moved from here while the loop still runs over it, so this branch has to
        // return before the next step.
        list = proto::SponsorshipList::from(std::move(entries)).value();
        sponsorship_claims_[auth] = it->second;
        proto::SubscriptionStatus status;
        status.state = proto::SubscriptionState::Active;
        status.plan = entry.scope == proto::SponsorScope::TwoWay
                          ? proto::PlanTier::SponsoredTwoWay
                          : proto::PlanTier::SponsoredReplyOnly;
        subscriptions_[auth] = status;
        return answer(status);
      }
    }
    return refusal(404, kBillingNoSuchSeat);
  }
  if (path == "/v1/family/seat" && get) {
    // Uses find so that a seat never claimed gets a 404 and not a freshly inserted default status.
    auto it = subscriptions_.find(auth);
    if (it == subscriptions_.end()) return refusal(404, kBillingNoSuchSeat);
    return answer(it->second);
  }
  if (path == kBillingSeatReleasePath && post) return TestReply::with_body(200, {});

  // The organisation's sponsorships.
  if (path == "/v1/org/sponsorships" && get) return answer(sponsorships_[auth]);
  if (path == "/v1/org/sponsorships" && post) {
    auto invite = read_request<proto::SponsorshipRequest>(body);
    if (!invite) return bad();
    auto& list = sponsorships_[auth];
    // Checked before the push, whose result is ignored.
    if (list.size() >= proto::kSponsorshipsMax) return refusal(409, kBillingSeatsFull);
    (void)list.push(proto::SponsorshipEntry{invite->id, invite->scope, false, false, 0, 0,
                                            proto::SponsorshipState::First});
    proto::Digest32 subject{};
    std::copy(invite->subject.begin(), invite->subject.end(), subject.begin());
    // Links the invite's subject to the organisation and the entry's id. A claim presents the same
    // digest as its key and finds its way back through this map.
    sponsorship_subjects_[subject] = {auth, invite->id};
    return answer(list);
  }
  if (path == "/v1/org/sponsorships/remove" && post) {
    auto id = read_request<proto::IdRequest>(body);
    if (!id) return bad();
    auto& list = sponsorships_[auth];
    // Only the entry goes. The subject and claim records stay, but they point to an id that no
    // longer matches, so later claims and certificates are refused with 404.
    remove_if(list, [&](const proto::SponsorshipEntry& e) { return e.id == id->id; });
    return answer(list);
  }
  // A grant co-signed for 30 days from the signer's time, for a sponsorship of the organisation
  // ("/cert": the entry becomes active) or the one a "Seat" claimed ("/v1/sponsor/cert").
  const auto cosigned = [&](const proto::SponsorGrant& grant) {
    // Without a signer, signing requests get 503, which a test can tell apart from a malformed
    // request (400) or an unknown sponsorship (404).
    if (!sponsor_signer_) return refusal(503, kBillingUnknown);
    auto signed_grant =
        crypto::cosign_sponsor_grant(*sponsor_signer_, grant, cosign_now_, cosign_now_ + 2'592'000);
    if (!signed_grant) return bad();
    return answer(*signed_grant);
  };
  if (path == "/v1/org/sponsorships/cert" && post) {
    auto request = read_request<proto::SponsorshipIssueRequest>(body);
    if (!request) return bad();
    auto& list = sponsorships_[auth];
    auto entries = proto::SponsorshipList(list).into_vector();
    auto entry = std::ranges::find(entries, request->sponsorship_id, &proto::SponsorshipEntry::id);
    if (entry == entries.end()) return refusal(404, kBillingNoSuchSeat);
    entry->second_flag = true;
    // entry points into entries, so it must not be used after this move.
    list = proto::SponsorshipList::from(std::move(entries)).value();
    return cosigned(request->grant);
  }
  if (path == "/v1/sponsor/cert" && post) {
    auto request = read_request<proto::SponsorCertRequest>(body);
    if (!request || !starts_with(auth, "Seat ")) return bad();
    auto claim = sponsorship_claims_.find(auth);
    if (claim == sponsorship_claims_.end()) return refusal(404, kBillingNoSuchSeat);
    const auto& list = sponsorships_[claim->second.first];
    // The claim alone is not enough: its entry must still be in the list and in state First. An
    // upgrade sets Third, so from then on this path answers 404.
    const bool live = std::ranges::any_of(list, [&](const proto::SponsorshipEntry& e) {
      return e.id == claim->second.second && e.state == proto::SponsorshipState::First;
    });
    if (!live) return refusal(404, kBillingNoSuchSeat);
    return cosigned(request->grant);
  }
  // The sponsored account's upgrade: its own plan paid (else reason 4), the body the BLAKE3 hash
  // of the seat token that claimed the sponsorship; the seat becomes upgraded and the statement is
  // signed.
  if (path == "/v1/sponsor/upgrade" && post) {
    auto request = read_request<proto::ClaimRequest>(body);
    if (!request) return bad();
    if (!sponsor_signer_) return refusal(503, kBillingUnknown);
    // The header here is the account's own and not the "Seat " one, so the plan examined is the
    // one the account pays for itself.
    if (subscriptions_[auth].state != proto::SubscriptionState::Active) return refusal(402, 4);
    const auto claim = std::ranges::find_if(sponsorship_claims_, [&](const auto& c) {
      // Drops the five characters of "Seat ". Claims are stored only under headers with that
      // prefix, so the key is long enough. The map is keyed by header and not by hash, which is
      // why each token is hashed in turn.
      auto token = proto::base64url_decode(std::string_view(c.first).substr(5));
      return token && crypto::blake3_hash(*token) == request->key;
    });
    if (claim == sponsorship_claims_.end()) return refusal(404, kBillingNoSuchSeat);
    auto& list = sponsorships_[claim->second.first];
    auto entries = proto::SponsorshipList(list).into_vector();
    for (auto& entry : entries) {
      if (entry.id == claim->second.second) entry.state = proto::SponsorshipState::Third;
    }
    list = proto::SponsorshipList::from(std::move(entries)).value();
    proto::SponsorUpgrade upgrade{request->key, cosign_now_, {}};
    // The signing bytes are taken while the signature field is still empty; it is filled in
    // afterwards.
    auto bytes = proto::sponsor_upgrade_signing_bytes(upgrade);
    if (!bytes) return bad();
    auto signature = crypto::sign_hybrid(*sponsor_signer_, *bytes);
    if (!signature) return bad();
    upgrade.signature = *signature;
    return answer(upgrade);
  }
  if (path == "/v1/org/sponsorships/checkout" && post) {
    auto request = read_request<proto::SponsorshipCheckoutRequest>(body);
    if (!request) return bad();
    auto& billing = sponsorship_billing_[auth];
    // The charge is noted as soon as the checkout starts, whatever happens on its page. No plan is
    // passed on, so the organisation's own subscription does not change.
    billing.charged = true;
    billing.reply_only = request->reply_only;
    billing.two_way = request->two_way;
    return answer(start_checkout(auth, std::nullopt));
  }
  if (path == "/v1/org/sponsorships/billing" && get) return answer(sponsorship_billing_[auth]);
  if (path == "/v1/org/sponsorships/cancel" && post) {
    auto& billing = sponsorship_billing_[auth];
    billing.cancel_at = billing.paid_until;
    return answer(billing);
  }

  // The organisation's single sign-on, for the organisation's own key only.
  if ((starts_with(path, "/v1/org/sso") || path == "/v1/org/scim/token") && org_authorization_ &&
      auth != *org_authorization_)
    return TestReply::with_body(401, {});
  // An empty result means that the helper does not know the path or method, and the request goes
  // on to the refusals at the end.
  if (starts_with(path, "/v1/org/sso")) {
    if (auto reply = sso_org_path(method, path, auth, body)) return *reply;
  }
  if (path == "/v1/org/scim/token" && post) {
    // Only the fact that a token exists is stored. The token itself appears just in this reply.
    sso_configs_[auth].scim_token_set = true;
    // Long and unguessable, as a service's bearer token is: a leak of it is found by its text.
    std::string token = "scim-" + std::to_string(++sequence_) + "-";
    std::random_device random;
    for (int i = 0; i < 8; ++i) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Each of the eight draws supplies four hexadecimal digits from its low 16 bits, 32 in all.
      // With "scim-7-" in front the token has 39 characters, well within the 64 that text keeps.
      const unsigned r = random();
      for (int j = 0; j < 4; ++j) token.push_back(kHex[(r >> (4 * j)) & 0xF]);
    }
    return answer(proto::ScimTokenReply{text<64>(token)});
  }
  // A GET or POST to a known path that takes only the other one ends up here too and gets 404, not
  // 405.
  if (!get && !post && method != "PUT") return refusal(405, kBillingUnknown);
  return refusal(404, kBillingUnknown);
}

TestReply BillingDouble::sso_member_path(const std::string& method, const std::string& path,
                                         const ByteString& body) {
  // Skips the 8 characters of "/v1/sso/". From "/v1/sso/ab12/enroll" this leaves "ab12" as the id
  // and "/enroll" as the suffix.
  std::string rest = path.substr(8);
  std::string suffix;
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    suffix = rest.substr(slash);
    rest.resize(slash);
  }
  auto it = sso_sign_in_.find(rest);
  if (it == sso_sign_in_.end()) {
    const auto* settings = configured_sso(rest);
    if (settings == nullptr) return refusal(404, kBillingUnknown);
    return configured_sso_path(*settings, suffix, method, body);
  }
  if (suffix.empty() && method == "GET") return answer(it->second);
  if ((suffix == "/enroll" || suffix == "/admin") && method == "POST") {
    auto proof = read_request<proto::SsoProof>(body);
    if (!proof) return refusal(400, kBillingBadRequest);
    std::string identity = rest;
    // Without an exchange function any proof that decodes is accepted, and the id from the path
    // stands in for the user, as in "admin-ab12".
    if (sso_exchange_) {
      // A SAML answer is taken once (the provider refuses a second exchange of an OpenID
      // Connect code itself).
      if (const auto* saml = std::get_if<proto::SsoProof::Saml>(&proof->answer);
          saml && !sso_redeemed_.insert(saml->first).second)
        return refusal(403, kBillingSsoRefused);
      // The SAML answer was already marked as used above, so one that is refused here cannot be
      // tried again.
      auto vouched = sso_exchange_(rest, *proof);
      if (!vouched) return refusal(403, kBillingSsoRefused);
      identity = *vouched;
    }
    // If the test set no expiry, the next sequence number is sent in its place. It differs from
    // call to call but is not a time.
    if (suffix == "/admin")
      return answer(proto::AdminSignInToken{text<256>("admin-" + identity),
                                            sso_admin_expiry_ ? *sso_admin_expiry_ : ++sequence_});
    // Without an invitation this path answers 404, while a sign-in configured through the API
    // answers 403 with its own reason.
    if (!sso_enroll_answer_) return refusal(404, kBillingUnknown);
    return answer(proto::SsoJoinReply{text<4096>(*sso_enroll_answer_)});
  }
  return refusal(405, kBillingUnknown);
}

// Scans all organisations, since the map is keyed by their header and not by link id. Both
// provider functions must be set, otherwise nothing is found. The pointer leads into sso_configs_
// and holds only while the lock is kept and that entry is not replaced.
const proto::SsoSettings* BillingDouble::configured_sso(const std::string& id_hex) const {
  if (!sso_providers_.address || !sso_providers_.vouch) return nullptr;
  for (const auto& [auth, state] : sso_configs_) {
    if (state.settings && state.link_id && proto::id16_to_hex(*state.link_id) == id_hex)
      return &*state.settings;
  }
  return nullptr;
}

// The calls reach the providers' helpers under the double's lock: one sign-in at a time, as
// the double answers one request at a time anyway.
TestReply BillingDouble::configured_sso_path(const proto::SsoSettings& settings,
                                             const std::string& suffix, const std::string& method,
                                             const ByteString& body) {
  if (suffix.empty() && method == "GET") {
    proto::SsoSignInParams params{settings.idp, std::nullopt, settings.loopback_port};
    // Only OpenID Connect needs an address from the provider. If there is none, or it is longer
    // than 2048 characters, the sign-in is reported as not found.
    if (std::holds_alternative<proto::OidcConfig>(settings.idp.provider)) {
      auto address = sso_providers_.address(settings.idp);
      if (!address) return refusal(404, kBillingUnknown);
      auto hint = proto::BoundedString<2048>::copy(*address);
      if (!hint) return refusal(404, kBillingUnknown);
      params.hint = std::move(*hint);
    }
    return answer(params);
  }
  if ((suffix == "/enroll" || suffix == "/admin") && method == "POST") {
    auto proof = read_request<proto::SsoProof>(body);
    if (!proof) return refusal(400, kBillingBadRequest);
    // A SAML answer is taken once; the provider itself refuses a second exchange of a code.
    if (const auto* saml = std::get_if<proto::SsoProof::Saml>(&proof->answer);
        saml && !sso_redeemed_.insert(saml->first).second)
      return refusal(403, kBillingSsoRefused);
    auto user = sso_providers_.vouch(settings.idp, *proof);
    if (!user) return refusal(403, kBillingSsoRefused);
    if (suffix == "/admin") {
      // A name over 256 characters is refused and not cut, since a shortened name would be a
      // different identity.
      auto name = proto::BoundedString<256>::copy(*user);
      if (!name) return refusal(403, kBillingSsoRefused);
      // Unless a test set one, the sign-in holds for an hour, as the service's does.
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      return answer(proto::AdminSignInToken{
          std::move(*name), sso_admin_expiry_
                                ? *sso_admin_expiry_
                                : static_cast<std::uint64_t>(now) + kAdminSignInSecs});
    }
    // The double provisions no users of its own (no SCIM pushes reach it): unless a test set an
    // invitation, a vouched user is one the organisation has not provisioned.
    if (!sso_enroll_answer_) return refusal(403, kBillingNotProvisioned);
    return answer(proto::SsoJoinReply{text<4096>(*sso_enroll_answer_)});
  }
  return refusal(405, kBillingUnknown);
}

// Returns nullopt for what it does not handle, so the caller can tell that apart from a refusal.
std::optional<TestReply> BillingDouble::sso_org_path(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& auth,
                                                     const ByteString& body) {
  if (path == "/v1/org/sso" && method == "GET") {
    // Reading creates an empty configuration for an organisation that has none, so the first GET
    // also gets an answer.
    return answer(sso_configs_[auth]);
  }
  if (path == "/v1/org/sso" && method == "PUT") {
    auto config = read_request<proto::SsoConfigRequest>(body);
    if (!config) return refusal(400, kBillingBadRequest);
    auto& state = sso_configs_[auth];
    state.settings = *config;
    // The link id is given once and kept when the settings are replaced, so sign-in links already
    // handed out go on working.
    if (!state.link_id) {
      proto::Id16 id{};
      const std::uint64_t n = ++sequence_;
      // Writes the number into the last eight bytes, highest byte first: 258 puts 1 into id[14]
      // and 2 into id[15]. As the counter only rises, two organisations do not get the same id
      // this way.
      for (std::size_t i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
      id[0] = 0x55;
      state.link_id = id;
    }
    return answer(state);
  }
  // One list serves every organisation, whatever header asks.
  if (path == "/v1/org/sso/users" && method == "GET") return answer(sso_users_);
  return std::nullopt;
}

// Builds the exact header text that the organisation's sign-on and SCIM paths are compared with.
// Without a key those paths accept any non-empty header, each with its own configuration.
void BillingDouble::set_org_key(std::optional<proto::ByteView> key) {
  std::lock_guard lock(mutex_);
  org_authorization_.reset();
  if (!key) return;
  std::string header = "Bearer ";
  proto::base64url_encode_into(header, *key);
  org_authorization_ = std::move(header);
}

// Replaces the whole state, including the link id. A state without one cannot be reached by a
// member's link until a PUT assigns an id.
void BillingDouble::set_sso_config(const std::string& authorization, proto::SsoConfigReply state) {
  std::lock_guard lock(mutex_);
  sso_configs_[authorization] = std::move(state);
}

std::optional<proto::SsoConfigReply> BillingDouble::sso_config(
    const std::string& authorization) const {
  std::lock_guard lock(mutex_);
  const auto it = sso_configs_.find(authorization);
  if (it == sso_configs_.end()) return std::nullopt;
  return it->second;
}

// Consulted only for sign-ins set with set_sso_sign_in. It runs while the double's mutex is held,
// so it must not call the double's own methods.
void BillingDouble::set_sso_exchange(SsoExchange exchange) {
  std::lock_guard lock(mutex_);
  sso_exchange_ = std::move(exchange);
}

// These serve the sign-ins that organisations configure through the API, and the same rule about
// the held mutex applies to them.
void BillingDouble::set_sso_providers(SsoProviders providers) {
  std::lock_guard lock(mutex_);
  sso_providers_ = std::move(providers);
}

}  // namespace vantrel::testing
