#pragma once
// The organisation commands' operations on the running session: what each `business_*` command
// does once its caller holds the business lock (or, for the reading ones, without it). The caller
// finds the running session and the account key store and hands them in an `OrgFrame`; each
// operation answers its result or an error kind and saves nothing itself: `org_frame_save` saves,
// pushes and publishes what the operation changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/ipc/org/business_status.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

// The log target of the organisation commands and their steps.
inline constexpr std::string_view kBusinessTarget = "vantrel::shell::business";

// The account key store the organisation's keys are opened with.
using OrgKeyStore = platform::SecureChip;

// What an organisation operation works on: the stored business state, the running session and
// its engine, the account key store, and the organisation secret once a step opened it (kept for
// the command's later steps: the billing call's key, the copy pushed when saving).
struct OrgFrame {
  proto::BusinessState state;
  AppSessionHandle app;
  mail::EngineHandle engine;
  std::unique_ptr<platform::SecureChip> key_store;
  platform::HeldOrgSecret org_secret;
};

// Loads the stored business state into `frame` (app, engine and key store set), then takes a
// newer copy of the organisation record that another own device pushed: a refused copy is
// logged ("org_copy_refused") and the held record used, this device's own copy read back is
// stale and silent. The load's kind, or the failed save of a taken copy.
rt::awaitable<KindResult<std::monostate>> org_frame_load(OrgFrame& frame);

// Saves the state (a failed save is the answer and nothing is published), pushes an
// administrator's record to the account's other devices (a failure only logged,
// "org_copy_not_pushed") and publishes the membership record from the saved state at `now` (a
// failure only logged, "membership_not_published"). The state is moved out by the publication.
rt::awaitable<KindResult<std::monostate>> org_frame_save(OrgFrame& frame, std::uint64_t now);

// The account's directory client (from its binding publisher): not_initialized while the account
// is locked away, not_registered without one.
rt::awaitable<KindResult<net::DirectoryClient>> org_directory_client(const AppSessionHandle& app);

// The account's own user, read while the account is held: not_initialized while it is locked
// away.
rt::awaitable<KindResult<proto::UserAddress>> org_own_user(const AppSessionHandle& app);

// A new organisation with `name` under `domain`, the own user its owner (create_org's kinds).
rt::awaitable<KindResult<std::monostate>> business_create(OrgFrame& frame, std::uint64_t now,
                                                          std::string_view name,
                                                          std::string_view domain);

// add_org_domain's kinds.
KindResult<std::monostate> business_add_domain(OrgFrame& frame, std::uint64_t now,
                                               std::string_view domain);

// The administrator's own address at one of the organisation's domains: the binding signed with
// the organisation key, countersigned and published at the directory, the organisation policy
// refreshed with the archive proof, then recorded as the administrator's address. A refusal
// before the directory answers leaves everything as it was.
rt::awaitable<KindResult<std::monostate>> business_publish_address(OrgFrame& frame,
                                                                   std::uint64_t now,
                                                                   std::string_view address);

// The domain's TXT record or well-known file checked at the directory for the organisation key;
// once it answers, the domain is marked verified at `now`. not_admin, not_found for a domain the
// organisation does not list, the directory's failure as directory_error_kind maps it.
rt::awaitable<KindResult<std::monostate>> business_verify_domain(OrgFrame& frame, std::uint64_t now,
                                                                 std::string_view domain);

// An owner or seat administrator removes an active member: the seat released at the billing
// service first (as the organisation), and only then the entry marked removed. server_unreachable
// without a client; not_admin; not_found; is_admin for a member who administers (removed from the
// administrators first).
rt::awaitable<KindResult<std::monostate>> business_remove(OrgFrame& frame, std::uint64_t now,
                                                          std::string_view address,
                                                          std::optional<net::BillingClient> client);

// An invitation: the seat held at the billing service (as the organisation, with the member id
// and the secret's digest) before the entry is kept. Answers the address, the text to hand over
// and its expiry. server_unreachable without a client; prepare_org_invite's kinds; the call's.
rt::awaitable<KindResult<ipc::InviteView>> business_invite(
    OrgFrame& frame, std::uint64_t now, std::string_view address,
    std::optional<net::BillingClient> client);

// The region query of a checkout: two ASCII letters after trimming, upper-cased; anything else
// sends none.
std::optional<std::string> checkout_region(const std::optional<std::string>& region);

// The owner buys seats of `tier` (business from 3, enterprise from 50), yearly, as the
// organisation. Nothing is stored. not_admin; invalid_settings for too few seats; the call's
// failure as service_error_code maps it.
rt::awaitable<KindResult<proto::CheckoutSession>> business_checkout(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    proto::PlanTier tier, std::uint32_t seats, const std::optional<std::string>& region);

// Joining with an invitation text into the loaded `state` (the caller holds the business lock):
// join_with_invite (its kind), the status with `key_store` (none: offline), the save (its kind).
// server_unreachable without a client. Answers the status.
rt::awaitable<KindResult<ipc::BusinessStatusView>> business_join(
    const mail::EngineHandle& engine, proto::BusinessState& state,
    std::optional<net::BillingClient> client, std::string invite, platform::SecureChip* key_store,
    std::uint64_t now);

// An owner or seat administrator approves a member's join request (the pasted text trimmed): the
// signed binding, and on a
// second line the device enrolment link once the organisation's records are published to the
// policy service at `policy_url`. Neither the publication nor the link fails the approval:
// without them the binding is answered alone (a failed publication logged as
// "org_publish_failed"). The link carries the organisation's shared key, so the copy it was built
// in is wiped. approve_join_request's kinds.
rt::awaitable<KindResult<std::string>> business_approve(OrgFrame& frame, std::string_view request,
                                                        const std::string& policy_url,
                                                        std::uint64_t now);

// The member's "vantrel-org-join:" text for the own user: the load's kind, not_initialized,
// org_join_request_text's kinds.
rt::awaitable<KindResult<std::string>> business_join_request(const AppSessionHandle& app,
                                                             const mail::EngineHandle& engine);

// Whether the administration area may open at `now`: an account of no organisation is open
// unless administrators must sign in; the own single-sign-on user is the own administrator
// entry's organisation address. The loads' kinds.
rt::awaitable<KindResult<ipc::SsoGateView>> business_sso_gate(const mail::EngineHandle& engine,
                                                              std::uint64_t now);

// The member takes up its binding text into the loaded `state` (the caller holds the business
// lock): the binding checked, countersigned and published at the directory, the organisation
// policy refreshed with the archive proof it is, the membership marked bound; then the status
// with `key_store` (none: offline) and the save. The kinds of each step, not_initialized while
// the account is locked away.
rt::awaitable<KindResult<ipc::BusinessStatusView>> business_accept_binding(
    const AppSessionHandle& app, const mail::EngineHandle& engine, proto::BusinessState& state,
    std::string_view binding, OrgKeyStore* key_store, std::optional<net::BillingClient> client,
    std::uint64_t now);

// The device enrolment link of the organisation's policy service at `policy_base`, valid from
// `now`. build_org_enroll_link's kinds.
KindResult<ipc::EnrollLinkView> business_enroll_link(const proto::BusinessState& state,
                                                     OrgKeyStore& key_store,
                                                     const std::string& policy_base,
                                                     std::uint64_t now);

// This administrator's own session brought under the organisation it just published: enrolled
// when it holds no organisation yet, checked, and its watch started. False when it follows
// another organisation or reports already_enrolled. A session already following one is compared
// by the record's id; the identity (the administrator key opened, every key checked) is built
// only for the first enrolment.
rt::awaitable<KindResult<bool>> enrol_own_session(const AppSessionHandle& app,
                                                  const proto::BusinessState& state,
                                                  OrgKeyStore& key_store, std::uint64_t now);

}  // namespace vantrel::api::business
