#pragma once
// Small operations the commands rely on: the archive status view, the signature options and
// images, the settings sections, the push token, the send-limit reply, the family join's name
// scan, the notification decision and the plan's billing key. None of them logs.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/billing/plan_state.hpp"
#include "vantrel/proto/device/push_token.hpp"

namespace vantrel::api {
struct Session;
}

namespace vantrel::api::records {

// ---- text bounds
// The longest prefix of `text` of at most 320 bytes that ends on a character boundary (a
// malformed sequence counts byte by byte); a shorter text unchanged.
std::string truncate_text_320(std::string text);
// An absent text stays absent; a text over 8,192 (16,384) bytes is content_too_large.
std::expected<std::optional<std::string>, proto::ErrorKind> optional_text_max_8k(
    std::optional<std::string> text);
std::expected<std::optional<std::string>, proto::ErrorKind> optional_text_max_16k(
    std::optional<std::string> text);

// ---- archive status
struct UnconfirmedCopy {
  proto::Id16 message_id{};
  std::uint64_t seq = 0;
  std::uint64_t queued_at = 0;
  bool received = false;
  bool overdue = false;
};
struct ArchiveStatus {
  std::optional<std::uint64_t> last_confirmed_at;
  std::vector<UnconfirmedCopy> unconfirmed;
  std::optional<std::string> org_name;
  std::uint64_t confirmed = 0;
  std::uint32_t keep_days = 0;
  bool covered = false;
  bool key_held = false;
  // 0 paused (the archive key is missing), 1 paused (confirmations outstanding), 2 not paused.
  std::uint8_t pause_state = 2;
};
// `paused`: none for state 2, "unconfirmed" when bit 0 is set, else "key_missing"; message ids
// as 32 lower-case hex digits; "received" or "sent".
ipc::ArchiveStatusView archive_status_view(ArchiveStatus status);

// ---- signatures
// The placement and the five details (each trimmed of white space) replace the previous ones;
// then the whole set is validated: invalid_settings when it fails.
std::optional<proto::ErrorKind> apply_signature_options(proto::SignatureSet& settings,
                                                        proto::Placement placement,
                                                        proto::WorkDetails details);
// The image map as (key, image) entries in key order.
std::vector<std::pair<std::string, proto::SignatureImage>> signature_images_list(
    const proto::SignatureSet& settings);
// Removes every image whose key is not referenced (their bytes wiped).
void prune_signature_images(proto::SignatureSet& settings,
                            const std::set<std::string>& referenced_keys);

// ---- settings sections
struct SectionFacts {
  std::uint8_t family = 0;        // a family state is stored
  std::uint8_t business = 0;      // a business state is stored
  std::uint8_t sponsor = 0;       // a sponsorship is stored with its marker clear
  std::uint8_t organisation = 0;  // the organisation view is present
  std::uint8_t plan_tier = proto::kNoPlanTier;
  friend bool operator==(const SectionFacts&, const SectionFacts&) = default;
};
SectionFacts sections_facts(bool family, bool business, bool sponsor, bool organisation,
                            const std::optional<proto::PlanState>& plan);
struct Sections {
  bool family = false;
  bool organization = false;
  bool upgrade = false;
  friend bool operator==(const Sections&, const Sections&) = default;
};
// family: a family state or plan tier 1; organization: a business state, the sponsorship, the
// organisation view or plan tier 2, 3, 5 or 6; upgrade: not organization, else not family.
Sections sections_from_facts(const SectionFacts& facts);
// {"family":…,"organization":…,"upgrade":…} in that order.
std::string serialize_sections(const Sections& sections);

// ---- push token
// A text token is trimmed of white space first; any refusal is invalid_push_token.
std::expected<proto::PushToken, proto::ErrorKind> push_token_from_text(std::string_view text);
std::expected<proto::PushToken, proto::ErrorKind> push_token_from_bytes(proto::ByteView bytes,
                                                                        std::uint8_t kind);

// ---- send limit
// The engine's send window at its current time, with each held peer's display name from
// `names` (address to name; the address itself when it has none).
ipc::SendLimitView mail_send_limit(mail::DeliveryEngine& engine,
                                   const std::map<std::string, std::string>& names);

// ---- organisation addresses
// The organisation addresses whose binding or domain key changed and waits for the user, in
// address order, read under the read lock of the session's own-address table (an empty table:
// none); storage_failed when the table held does not decode.
std::expected<std::vector<mail::RebindNotice>, proto::ErrorKind> org_rebind_warnings(
    Session& session);

// ---- family join
struct NamedEntry {
  std::string name;
  bool marker = false;
};
// From `*position` on, the first entry whose name equals `name` and whose marker is clear; the
// position moves past it. None (position unchanged) when there is no such entry.
std::optional<std::size_t> find_entry_by_name(std::span<const NamedEntry> entries,
                                              std::string_view name, std::size_t* position);

constexpr bool not_both(bool a, bool b) noexcept { return !(a && b); }

// ---- plan
// The billing key; when none is set, 32 bytes of `random` are stored in `plan` first. A failing
// source answers crypto_failed and changes nothing.
std::expected<proto::PlanSecret, proto::ErrorKind> random_value32(proto::PlanState& plan,
                                                                  crypto::RandomSource& random);

}  // namespace vantrel::api::records
