#pragma once
// The organisation policy handed to the running engine: the policy view the send path and the
// archive gate read, the send limit, the retention limits of the mailbox, the policy wake id the
// presence service watches, and the archive binding with its node key, the archive notices to the
// contacts and a fresh start of the archive copy task. The organisation layer owns the policy
// state; it hands these steps what they need as `OrgPolicyInputs`.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::mail {

inline constexpr std::uint8_t kOrgPolicyRowByte =
    0xA5;  // the organisation state, as its layer writes it

// What the organisation layer gives: none of it without an organisation.
struct OrgPolicyInputs {
  std::optional<proto::PolicyDocument> policy;  // none: the default document applies
  std::array<std::uint8_t, 32> org_id{};
  std::string org_name;
  std::string own_address;  // the account's own address text
  std::optional<std::array<std::uint8_t, 16>> policy_wake_id;
  // Called once the view is built and before the wake tokens go out: the session publishes its
  // policy flags here. None: nothing is published.
  std::function<void()> publish;
};

// The view the engine keeps; none without an organisation. `archived` and `archive_ready` are
// true exactly when a binding is given.
std::optional<PolicyView> policy_view(const std::optional<OrgPolicyInputs>& inputs,
                                      const ArchiveBinding* binding);

// The binding the account may rely on: none without an organisation, without a node in the
// policy or with archiving off, without a proof, with a proof of another organisation, or when
// `check_archive_node` refuses it. The window comes from the policy's confirmation hours.
std::optional<ArchiveBinding> archive_binding_of(const std::optional<OrgPolicyInputs>& inputs,
                                                 const std::optional<proto::ArchiveProof>& proof);

// The policy's optional send limit, and what the engine stores for it.
struct OptionalLimit {
  bool present = false;
  std::uint16_t value = 0;
};
OptionalLimit policy_optional_limit(const PolicyView& view) noexcept;
// The send limit a view asks for: its limit when present, else 100 (0 and above 100 are
// handled by `limit_to_100`).
std::uint32_t policy_send_limit(const PolicyView* view) noexcept;

// The retention section read for the own address: each day count with its seconds (days times
// 86,400, unchecked: a u32 times 86,400 fits), and whether the own address is on the legal hold
// list, compared byte for byte.
struct RetentionSetting {
  std::uint32_t days = 0;
  std::uint64_t secs = 0;
  friend bool operator==(const RetentionSetting&, const RetentionSetting&) = default;
};
struct PolicySettingsView {
  std::optional<RetentionSetting> min_keep;
  std::optional<RetentionSetting> max_keep;
  std::optional<RetentionSetting> trash_keep;
  bool legal_hold = false;
  friend bool operator==(const PolicySettingsView&, const PolicySettingsView&) = default;
};
PolicySettingsView policy_settings_view(const PolicyView& view);
// The mailbox's hold policy of a view; the empty policy without one.
HoldPolicy hold_policy_of_view(const PolicyView* view);

// The engine's half of the policy step, in order: the send limit, the view slot and the
// mailbox's retention limits (`apply_policy_view`); the binding (`set_archive_binding`: the node
// check, the node's key into the peer tables, the binding slot, the cached archive connection
// dropped, the receive side's archive settings, the archive notices, a fresh copy task).
rt::awaitable<std::expected<void, DeliveryError>> apply_policy_view(EngineHandle engine,
                                                                    std::optional<PolicyView> view);
rt::awaitable<std::expected<void, DeliveryError>> set_archive_binding(
    EngineHandle engine, std::optional<ArchiveBinding> binding);

// The contacts' devices told whether this account is archived: the due notices signed and
// queued with the meta in one transaction, then a sender for each address they went to whose
// dial target is known. Answers those addresses.
rt::awaitable<std::expected<std::set<std::string>, DeliveryError>> archive_sync_job(
    EngineHandle engine);

// Where the policy step failed, as the session maps it: the proof row unreadable or the store
// failing (storage), the binding refused by the node check (internal).
enum class OrgPolicyStep : std::uint8_t { Proof, Retention, Binding, Notices };
struct OrgPolicyError {
  OrgPolicyStep step = OrgPolicyStep::Proof;
  DeliveryError error;
};

// The whole step: the proof from row 0xAC, the binding, the view, the inputs' `publish`, the
// presence wake tokens
// (the policy wake id, or none), `apply_policy_view`, `set_archive_binding`. The first failure
// ends it; a failed proof load changes nothing in the engine.
rt::awaitable<std::expected<void, OrgPolicyError>> apply_org_policy(
    EngineHandle engine, std::optional<OrgPolicyInputs> inputs);

// Writes the organisation layer's stored state to row 0xA5; nothing without bytes.
rt::awaitable<std::expected<void, DeliveryError>> save_org_policy_state(
    EngineHandle engine, std::optional<proto::Bytes> bytes);

}  // namespace vantrel::mail
