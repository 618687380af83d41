/*
 * Chooses which archive proof the account uses and brings the local store and the synced account
 * value into line with it. A sync run gathers the stored, shared and received proofs, filters and
 * ranks them in one selection, then writes the winner wherever it differs. The shared value is
 * written before the local row, and the organisation policy is applied only after the local row
 * has changed. Proofs travel as encoded bytes, and the load and store steps run as engine jobs.
 */
#include "vantrel/mail/delivery/archive_proof.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::mail {

namespace {

constexpr std::string_view kProofLogTarget = "vantrel::mail::session";

MailStoreError malformed_proof() { return MailStoreError::malformed(proto::kArchiveProofLabel); }

// Points into the caller's candidates, which must stay in place until the selection has copied its
// result.
struct Counted {
  const proto::ArchiveProof* proof;
  std::uint64_t valid_from;
};

// The binding bytes ordered byte-wise, then by length.
bool not_smaller(const proto::Bytes& a, const proto::Bytes& b) {
  return !std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

MailResult<proto::ArchiveProof> archive_proof_from_bytes(proto::ByteView bytes) {
  auto proof = proto::decode_archive_proof(bytes);
  if (!proof) return std::unexpected(malformed_proof());
  return std::move(*proof);
}

MailResult<proto::Bytes> archive_proof_to_bytes(const proto::ArchiveProof& proof) {
  auto bytes = proto::encode_archive_proof_row(proof, proto::kArchiveProofLabel);
  if (!bytes) return std::unexpected(malformed_proof());
  return std::move(*bytes);
}

// Returns nothing when the expected key has the wrong length or does not parse, or when no
// candidate passes every check. The proof and the device list are chosen separately, so the result
// may pair the proof of one candidate with the list of another. Take a proof valid from 100 with
// list version 5, one valid from 200 with version 3, and a current list of version 4: the second
// proof wins and is returned with list version 5.
std::optional<proto::ArchiveProof> select_org_record(
    std::span<const std::optional<proto::ArchiveProof>> candidates, proto::ByteView expected_key,
    const proto::DeviceList& current, std::uint64_t now) {
  if (expected_key.size() != crypto::kHybridPublicKeyLen) return std::nullopt;
  auto key = crypto::hybrid_public_key_from_bytes(expected_key);
  if (!key) return std::nullopt;
  std::vector<Counted> counted;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const proto::ArchiveProof& c = *candidate;
    if (!std::equal(expected_key.begin(), expected_key.end(), c.archive_key.bytes.begin(),
                    c.archive_key.bytes.end())) {
      continue;
    }
    if (c.devices.fp_digest != current.fp_digest) continue;
    // A list or binding that does not verify under the account's key never counts: otherwise a
    // forged proof with a large list version would replace the account's list for good.
    if (!crypto::verify_device_list(c.devices, *key, current.fp_digest, std::nullopt)) continue;
    auto binding = proto::decode_versioned<proto::OrgBinding>(c.proof);
    if (!binding) continue;
    if (!crypto::verify_bound_address(*binding, expected_key, now)) continue;
    counted.push_back({&c, binding->valid_from});
  }
  if (counted.empty()) return std::nullopt;
  const Counted* winner = nullptr;
  const proto::DeviceList* newest = nullptr;
  for (const Counted& c : counted) {
    // Equal start times are settled by the proof bytes, so the choice of proof does not depend on
    // the order of the candidates.
    if (winner == nullptr || c.valid_from > winner->valid_from ||
        (c.valid_from == winner->valid_from && not_smaller(c.proof->proof, winner->proof->proof))) {
      winner = &c;
    }
    if (newest == nullptr || c.proof->devices.version >= newest->version) {
      newest = &c.proof->devices;
    }
  }
  // At equal versions the account's current list is preferred to one that came with a candidate.
  if (current.version >= newest->version) newest = &current;
  proto::ArchiveProof out = *winner->proof;
  // Only a strictly newer list replaces the winner's own. At an equal version the proof is
  // returned unchanged, which spares the sync a needless difference.
  if (newest->version > out.devices.version) out.devices = *newest;
  return out;
}

// The card is verified first, so its own error is reported before any mismatch. After that the
// card, the settings and the proof must all name the same organisation, and a missing proof is a
// mismatch too.
std::expected<void, proto::ArchiveError> check_archive_node(const ArchiveBinding& target) {
  if (auto card = crypto::verify_archive_node_card(target.settings.node); !card) {
    return std::unexpected(card.error());
  }
  if (target.settings.node.org_id != target.settings.org_id) {
    return std::unexpected(proto::ArchiveError::Mismatch);
  }
  if (!target.proof || target.proof->org_id != target.settings.org_id) {
    return std::unexpected(proto::ArchiveError::Mismatch);
  }
  return {};
}

rt::awaitable<std::expected<std::optional<proto::ArchiveProof>, DeliveryError>> load_archive_proof(
    EngineHandle engine) {
  // Bodies are named before they are awaited on: a temporary in an awaited expression is not
  // safe with this compiler.
  auto body =
      [](MailState&, store::Store& store,
         const StoreJobEnv&) -> std::expected<std::optional<proto::ArchiveProof>, DeliveryError> {
    auto row = read_raw_row(store, app_state_row(proto::kArchiveProofRowByte));
    if (!row) return std::unexpected(DeliveryError::storage(std::move(row.error())));
    // An absent row is a normal empty result, while a row that does not decode is an error and
    // ends the sync. The shared copy is treated more leniently there.
    if (!*row) return std::optional<proto::ArchiveProof>{};
    auto proof = archive_proof_from_bytes(**row);
    if (!proof) return std::unexpected(DeliveryError::mail(std::move(proof.error())));
    return std::optional<proto::ArchiveProof>(std::move(*proof));
  };
  co_return co_await engine_job(std::move(engine), std::move(body));
}

rt::awaitable<std::expected<void, DeliveryError>> store_archive_proof(EngineHandle engine,
                                                                      proto::ArchiveProof proof) {
  // Encoded before the job is queued, so a proof that cannot be encoded never reaches the store.
  auto bytes = archive_proof_to_bytes(proof);
  if (!bytes) co_return std::unexpected(DeliveryError::mail(std::move(bytes.error())));
  auto body = [bytes = std::move(*bytes)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) -> std::expected<std::monostate, DeliveryError> {
    auto put = put_app_state(store, app_state_row(proto::kArchiveProofRowByte), bytes);
    if (!put) return std::unexpected(DeliveryError::storage(std::move(put.error())));
    return std::monostate{};
  };
  auto written = co_await engine_job(std::move(engine), std::move(body));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::expected<void, DeliveryError>{};
}

rt::awaitable<std::expected<ArchiveProofOutcome, OrgPolicyError>> archive_proof_sync(
    EngineHandle engine, ArchiveProofInputs inputs) {
  ArchiveProofOutcome outcome;
  auto stored = co_await load_archive_proof(engine);
  if (!stored)
    co_return std::unexpected(OrgPolicyError{OrgPolicyStep::Proof, std::move(stored.error())});
  std::string name(kArchiveProofSyncName);
  auto shared_bytes = co_await sync_read_account_value(engine, name);
  if (!shared_bytes)
    co_return std::unexpected(
        OrgPolicyError{OrgPolicyStep::Proof, std::move(shared_bytes.error())});
  std::optional<proto::ArchiveProof> shared;
  if (*shared_bytes) {
    // A shared copy that does not decode is treated as none and overwritten below.
    if (auto p = archive_proof_from_bytes(**shared_bytes)) shared = std::move(*p);
  }
  std::vector<std::optional<proto::ArchiveProof>> candidates{*stored, shared};
  for (const proto::Bytes& r : inputs.received) {
    auto p = archive_proof_from_bytes(r);
    // An undecodable received proof becomes an empty candidate, which the selection skips, so one
    // bad entry does not stop the others.
    candidates.push_back(p ? std::optional<proto::ArchiveProof>(std::move(*p)) : std::nullopt);
  }
  auto chosen =
      select_org_record(candidates, inputs.expected_key, inputs.current, engine_now(*engine));
  // With no acceptable candidate nothing is written, and whatever is stored or shared stays as it
  // is.
  if (!chosen) co_return outcome;
  // Both comparisons are against the chosen proof, so a repeated run with the same inputs writes
  // nothing. If the stored and shared copies are P1 and a received P2 wins, both are written; if
  // only the shared copy is absent and P1 wins, just the shared one is.
  if (shared != chosen) {
    auto bytes = archive_proof_to_bytes(*chosen);
    if (!bytes) {
      co_return std::unexpected(
          OrgPolicyError{OrgPolicyStep::Proof, DeliveryError::mail(std::move(bytes.error()))});
    }
    auto wrote = co_await sync_write_account_value(engine, name, std::move(*bytes));
    if (!wrote)
      co_return std::unexpected(OrgPolicyError{OrgPolicyStep::Proof, std::move(wrote.error())});
    outcome.shared_written = true;
    // Others are woken only when the write reports true and the caller has not suppressed it. The
    // trigger and the callback are each optional.
    if (*wrote && !inputs.suppress_wake) {
      if (inputs.sync_trigger != nullptr) inputs.sync_trigger->notify_all();
      if (inputs.wake) inputs.wake();
    }
  }
  // Reached only once the shared value matches or has been written. If that write fails, the local
  // row keeps its old proof and the next run compares again.
  if (*stored != chosen) {
    if (auto w = co_await store_archive_proof(engine, *chosen); !w) {
      co_return std::unexpected(OrgPolicyError{OrgPolicyStep::Proof, std::move(w.error())});
    }
    outcome.stored_written = true;
    VANTREL_EVENT(rt::log::Level::Info, kProofLogTarget, "archive_proof_updated");
    if (auto applied = co_await apply_org_policy(engine, std::move(inputs.policy)); !applied) {
      co_return std::unexpected(std::move(applied.error()));
    }
  }
  co_return outcome;
}

}  // namespace vantrel::mail
