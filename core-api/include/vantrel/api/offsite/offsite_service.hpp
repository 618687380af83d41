#pragma once
// The offsite service of one account session: what the offsite commands and the pass thread call.
// It holds the session's parts a pass needs (the store-job runner, the clock, the credential
// store, the mailbox access), the policy and organisation name sources, the destination cache and
// the pass guard. Every operation blocks its calling thread (a blocking-pool thread or the pass
// thread); uploads and the sign-in are awaited on the runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/offsite/destination_cache.hpp"
#include "vantrel/api/offsite/entra.hpp"
#include "vantrel/api/offsite/offsite_run.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/platform/credentials/credential_store.hpp"
#include "vantrel/proto/base/clock.hpp"

namespace vantrel::api {
struct AppSession;
}  // namespace vantrel::api

namespace vantrel::api::offsite {

inline constexpr std::string_view kGraphRoot = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view kEntraAuthority = "https://login.microsoftonline.com";
inline constexpr std::string_view kWriteCheckPath = ".vantrel-write-check.txt";

// The session's mailbox as a pass reads it: every message with its selection, one message read
// for export, and the local deletion the plan's delete-after days allow.
struct OffsiteMail {
  decltype(PassSources::messages) messages;
  decltype(PassSources::read_message) read_message;
  decltype(PassSources::delete_local) delete_local;
};

// Where the Microsoft services are (kGraphRoot and kEntraAuthority outside tests) and the
// destinations' network options.
struct OffsiteEndpoints {
  std::string graph_root = std::string(kGraphRoot);
  std::string entra_authority = std::string(kEntraAuthority);
  OffsiteNet net;
};

struct OffsiteServiceParts {
  explicit OffsiteServiceParts(rt::Handle on) : runtime(std::move(on)) {}
  rt::Handle runtime;
  std::string owner;  // the account's address text
  decltype(PassSources::run_store) run_store;
  std::shared_ptr<const proto::Clock> clock;
  platform::CredentialStoreHandle credentials;
  OffsiteMail mail;
  OffsiteEndpoints endpoints;
};

class OffsiteService {
 public:
  explicit OffsiteService(OffsiteServiceParts parts);

  // The organisation's policy (none: the default document) and its name; each replaces an
  // earlier source.
  void set_policy_source(std::function<std::optional<proto::PolicyDocument>()> source);
  void set_org_name_source(std::function<std::optional<std::string>()> source);

  const std::string& owner() const noexcept { return parts_.owner; }
  proto::PolicyDocument policy() const;

  // One pass: busy while another runs, idle without a plan, done with its summary.
  PassAnswer<PassResult> run_pass();
  // What the interface shows: the form in force, the credential it needs and the status.
  PassAnswer<ipc::OffsiteStatusView> view();
  // The form stored over the current configuration (policy_restricted, invalid_settings), the
  // cached destination forgotten; the view after.
  PassAnswer<ipc::OffsiteStatusView> configure(const ipc::OffsiteForm& form);
  // One destination secret stored under its kind's key (invalid_settings, storage_failed).
  PassAnswer<ipc::OffsiteStatusView> set_credentials(const ipc::CredentialInput& input);
  // The S3, signature, WebDAV and Entra secrets deleted in that order (storage_failed).
  PassAnswer<ipc::OffsiteStatusView> clear_credentials();
  // The probe file written at the destination of the plan, copies treated as switched on:
  // invalid_settings without a plan, else the error kind of the destination's failure.
  PassAnswer<void> test();
  // The Entra sign-in begun for the plan's destination (copies treated as switched on): the
  // listener bound on `io`; invalid_settings without a plan, an Entra application or a
  // destination that signs in through Entra.
  PassAnswer<EntraPendingSignIn> sign_in_begin(rt::asio::io_context& io);
  // The credential-store key of the Entra refresh token.
  std::string entra_key() const;
  platform::CredentialStore& credential_store() const { return *parts_.credentials.store; }
  const OffsiteNet& net() const noexcept { return parts_.endpoints.net; }
  void forget_destination() { cache_.forget(); }
  const DestinationCache& cache() const noexcept { return cache_; }

 private:
  PassAnswer<proto::OffsiteConfig> load_config() const;
  PassAnswer<proto::OffsiteStatus> load_status() const;
  // The plan of the stored configuration treated as switched on.
  PassAnswer<OffsitePlan> enabled_plan() const;
  std::expected<std::shared_ptr<Destination>, DestinationError> open(const OffsitePlan& plan,
                                                                     const proto::Digest32& digest);
  OffsiteHandles handles() const;

  OffsiteServiceParts parts_;
  mutable std::mutex sources_mutex_;
  std::function<std::optional<proto::PolicyDocument>()> policy_source_;
  std::function<std::optional<std::string>()> org_name_source_;
  DestinationCache cache_;
  std::mutex pass_guard_;
};

// The error kind a destination failure is shown as: unreachable, busy and malformed
// offsite_unreachable; auth offsite_auth_failed; rejected and too_large offsite_rejected.
proto::ErrorKind offsite_outcome_error_kind(DestinationError error) noexcept;

// The revision a copy record keeps of a mailbox entry: the first eight bytes of BLAKE3 over its
// folder and labels, the entry's facts an archive item shows that change after arrival.
std::uint64_t offsite_revision(const proto::MailItem& item);

// The session's service: its engine's store jobs and mailbox, its clock and policy, the
// credential store given, the account's address; the session's message deletion for local
// clean-up.
std::shared_ptr<OffsiteService> session_offsite_new(AppSession& app,
                                                    platform::CredentialStoreHandle credentials,
                                                    OffsiteEndpoints endpoints = {});

}  // namespace vantrel::api::offsite
