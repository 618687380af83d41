#pragma once
// The account's archive proof: the record that lets this account's devices copy mail to its
// organisation's archive node. It is kept in three places (app-state row 0xAC, the synced value
// "archive_proof" shared with the own devices, and the proofs the session received) and
// reconciled by `archive_proof_sync`; `select_org_record` picks the one to use, and
// `check_archive_node` decides whether an assembled binding may be relied on.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/runtime/notify.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kArchiveProofSyncName = "archive_proof";

// The stored form (format byte 0, then the record); Malformed "archive proof" both ways.
MailResult<proto::ArchiveProof> archive_proof_from_bytes(proto::ByteView bytes);
MailResult<proto::Bytes> archive_proof_to_bytes(const proto::ArchiveProof& proof);

// The proof to use among `candidates` (in order: stored, shared, then the received ones), or
// none. A candidate counts only when the expected key (the account's identity key) is 1,984
// bytes and equals the candidate's key, its device list carries the current list's account
// digest and verifies under that key, and its binding decodes and verifies for that key at
// `now`. The winner has the greatest binding start (`valid_from`), ties going to the binding
// bytes that are not smaller (so the later of two equal candidates); its device list is replaced
// by the newest list among the counted candidates and the current one when that is newer.
std::optional<proto::ArchiveProof> select_org_record(
    std::span<const std::optional<proto::ArchiveProof>> candidates, proto::ByteView expected_key,
    const proto::DeviceList& current, std::uint64_t now);

// The node card verifies (kind Archive, keys, device id, signature), and both the card and the
// binding's proof name the organisation whose policy is applied. A binding without a proof fails.
std::expected<void, proto::ArchiveError> check_archive_node(const ArchiveBinding& target);

// Row 0xAC in store jobs of the engine: none when absent, Malformed "archive proof" when it
// does not decode; the write stores the record's stored form.
rt::awaitable<std::expected<std::optional<proto::ArchiveProof>, DeliveryError>> load_archive_proof(
    EngineHandle engine);
rt::awaitable<std::expected<void, DeliveryError>> store_archive_proof(EngineHandle engine,
                                                                      proto::ArchiveProof proof);

// What one reconciliation is given besides the engine.
struct ArchiveProofInputs {
  std::vector<proto::Bytes> received;  // the session's encoded proofs, in order
  proto::DeviceList current;           // the account's current device list
  proto::Bytes expected_key;           // the account's identity public key
  rt::Notify* sync_trigger = nullptr;  // woken when the shared copy was rewritten
  std::function<void()> wake;          // called where the trigger is woken (none: nothing)
  bool suppress_wake = false;          // the session's wake suppression is on
  // The organisation layer's inputs, for the policy step that follows a new stored proof.
  std::optional<OrgPolicyInputs> policy;
};
// What it did: whether the shared copy and the row were rewritten.
struct ArchiveProofOutcome {
  bool shared_written = false;
  bool stored_written = false;
  friend bool operator==(const ArchiveProofOutcome&, const ArchiveProofOutcome&) = default;
};

// Reads the row and the synced value (shared bytes that do not decode count as absent), chooses,
// rewrites the synced value when it differs from the choice (waking the sync trigger when an
// operation was recorded), and rewrites the row when it differs, logging INFO
// "archive_proof_updated" and applying the organisation policy again (`apply_org_policy`, whose
// failure is this step's). Nothing chosen: nothing written.
rt::awaitable<std::expected<ArchiveProofOutcome, OrgPolicyError>> archive_proof_sync(
    EngineHandle engine, ArchiveProofInputs inputs);

}  // namespace vantrel::mail
