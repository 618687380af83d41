/*
 * Small helpers that check or tidy incoming values and turn internal state into the views and
 * facts handed outward. They keep no state of their own, and most work only on their arguments.
 * Some change a record the caller owns, such as a signature set or a plan, and leave the saving to
 * the caller. org_rebind_warnings is the one that reads the session, and does so under a shared
 * lock.
 */
#include "vantrel/api/records/command_utilities.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "vantrel/proto/text/id_text.hpp"

#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/senders.hpp"

namespace vantrel::api::records {

namespace {

// A fixed ASCII set, so the result does not depend on the locale. Bytes of multi-byte UTF-8
// characters are 0x80 or above and never match, so trimming can't cut into one.
bool space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Works on a view and copies once at the end; text made only of white space becomes an empty
// string.
std::string trimmed(std::string_view s) {
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string truncate_text_320(std::string text) {
  constexpr std::size_t kMax = 320;
  if (text.size() <= kMax) return text;
  // text[320] is the first byte to be dropped, and it exists because the size is above 320. If a
  // three-byte character starts at 319, text[320] is a continuation byte, so the cut moves to 319
  // and the whole character goes.
  std::size_t cut = kMax;
  // A cut inside a character moves back to its first byte (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  text.resize(cut);
  return text;
}

namespace {
// An absent text passes, and the limit is inclusive and in bytes: with a maximum of 8192, a text
// of 8192 bytes is returned and one of 8193 gives ContentTooLarge.
std::expected<std::optional<std::string>, proto::ErrorKind> optional_text_max(
    std::optional<std::string> text, std::size_t max) {
  if (text && text->size() > max) return std::unexpected(proto::ErrorKind::ContentTooLarge);
  return text;
}
}  // namespace

std::expected<std::optional<std::string>, proto::ErrorKind> optional_text_max_8k(
    std::optional<std::string> text) {
  return optional_text_max(std::move(text), 8192);
}

std::expected<std::optional<std::string>, proto::ErrorKind> optional_text_max_16k(
    std::optional<std::string> text) {
  return optional_text_max(std::move(text), 16384);
}

ipc::ArchiveStatusView archive_status_view(ArchiveStatus status) {
  ipc::ArchiveStatusView view;
  view.covered = status.covered;
  view.key_held = status.key_held;
  // Only state 2 leaves `paused` unset. Otherwise the lowest bit picks the reason: 1 and 3 give
  // "unconfirmed", 0 gives "key_missing".
  if (status.pause_state != 2)
    view.paused = (status.pause_state & 1) ? "unconfirmed" : "key_missing";
  view.org_name = std::move(status.org_name);
  view.keep_days = status.keep_days;
  view.confirmed = status.confirmed;
  view.last_confirmed_at = status.last_confirmed_at;
  view.unconfirmed.reserve(status.unconfirmed.size());
  for (const auto& copy : status.unconfirmed) {
    view.unconfirmed.push_back(ipc::UnconfirmedArchiveView{
        copy.seq, proto::id16_to_hex(copy.message_id), copy.received ? "received" : "sent",
        copy.queued_at, copy.overdue});
  }
  return view;
}

// The new values are written into `settings` before the set is validated as a whole. After
// InvalidSettings the record therefore still holds the refused values and must not be saved.
std::optional<proto::ErrorKind> apply_signature_options(proto::SignatureSet& settings,
                                                        proto::Placement placement,
                                                        proto::WorkDetails details) {
  settings.placement = placement;
  settings.details.title = trimmed(details.title);
  settings.details.department = trimmed(details.department);
  settings.details.company = trimmed(details.company);
  settings.details.phone = trimmed(details.phone);
  settings.details.mobile = trimmed(details.mobile);
  if (auto r = proto::validate_signature_set(settings); !r)
    return proto::ErrorKind::InvalidSettings;
  return std::nullopt;
}

std::vector<std::pair<std::string, proto::SignatureImage>> signature_images_list(
    const proto::SignatureSet& settings) {
  return {settings.images.begin(), settings.images.end()};
}

void prune_signature_images(proto::SignatureSet& settings,
                            const std::set<std::string>& referenced_keys) {
  // The loop header has no increment: a kept image steps forward by hand, and erase returns the
  // next valid iterator, since the erased one can no longer be used.
  for (auto it = settings.images.begin(); it != settings.images.end();) {
    if (referenced_keys.contains(it->first)) {
      ++it;
      continue;
    }
    // The image data has to be wiped before the erase, which releases its memory.
    crypto::wipe(it->second.data);
    it = settings.images.erase(it);
  }
}

SectionFacts sections_facts(bool family, bool business, bool sponsor, bool organisation,
                            const std::optional<proto::PlanState>& plan) {
  return SectionFacts{static_cast<std::uint8_t>(family), static_cast<std::uint8_t>(business),
                      static_cast<std::uint8_t>(sponsor), static_cast<std::uint8_t>(organisation),
                      plan ? proto::plan_tier_byte(*plan) : proto::kNoPlanTier};
}

// Each section opens through a stored fact or through the plan tier. Tier 1 opens the family
// section, tiers 2, 3, 5 and 6 the organization section, and tier 4 opens neither by itself. With
// tier 2 and no facts set, organization is true, family is false and upgrade is true.
Sections sections_from_facts(const SectionFacts& facts) {
  const std::uint8_t tier = facts.plan_tier;
  Sections s;
  s.family = facts.family != 0 || tier == 1;
  s.organization = facts.business != 0 || facts.sponsor != 0 || facts.organisation != 0 ||
                   tier == 2 || tier == 3 || tier == 5 || tier == 6;
  // Upgrade disappears only when both other sections are shown.
  s.upgrade = !s.organization || !s.family;
  return s;
}

// Written by hand without escaping, since the only values are booleans. The key order is fixed.
std::string serialize_sections(const Sections& sections) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"family\":") + b(sections.family) +
         ",\"organization\":" + b(sections.organization) + ",\"upgrade\":" + b(sections.upgrade) +
         "}";
}

std::expected<proto::PushToken, proto::ErrorKind> push_token_from_text(std::string_view text) {
  auto token = proto::text_push_token(trimmed(text));
  if (!token) return std::unexpected(proto::ErrorKind::InvalidPushToken);
  return std::move(*token);
}

std::expected<proto::PushToken, proto::ErrorKind> push_token_from_bytes(proto::ByteView bytes,
                                                                        std::uint8_t kind) {
  auto token = proto::binary_push_token(bytes, kind);
  if (!token) return std::unexpected(proto::ErrorKind::InvalidPushToken);
  return std::move(*token);
}

ipc::SendLimitView mail_send_limit(mail::DeliveryEngine& engine,
                                   const std::map<std::string, std::string>& names) {
  const auto status = mail::send_window_status(engine);
  ipc::SendLimitView view;
  view.limit = status.limit;
  view.sent_last_minute = status.sent;
  // Set only while the limit is in force; otherwise the view carries no pause time.
  if (status.limited) view.paused_until = status.paused_until;
  for (const auto& [peer, until] : status.holds) {
    auto name = names.find(peer);
    // A peer without a known name is shown under its own key.
    view.backing_off.push_back(
        ipc::BackoffPeerView{peer, name != names.end() ? name->second : peer, until});
  }
  return view;
}

// Searches from `*position` and moves it just past a match, so repeated calls walk through entries
// of the same name. For the names a, b, a, successive searches for "a" from 0 return 0, then 2,
// then nothing. Without a match the position stays where it was. Marker entries never match, and
// `position` must not be null.
std::optional<std::size_t> find_entry_by_name(std::span<const NamedEntry> entries,
                                              std::string_view name, std::size_t* position) {
  for (std::size_t i = *position; i < entries.size(); ++i) {
    if (!entries[i].marker && entries[i].name == name) {
      *position = i + 1;
      return i;
    }
  }
  return std::nullopt;
}

std::expected<std::vector<mail::RebindNotice>, proto::ErrorKind> org_rebind_warnings(
    Session& session) {
  // Held until the return, because the pins are decoded straight from the session's bytes.
  std::shared_lock lock(session_own_addresses(session));
  // No stored bytes means no pins and so no notices; without this check, empty input would go to
  // the decoder.
  if (session.own_addresses.empty()) return std::vector<mail::RebindNotice>{};
  auto pins = mail::decode_org_pins(session.own_addresses);
  if (!pins) return std::unexpected(proto::ErrorKind::StorageFailed);
  return mail::rebind_notices(*pins);
}

// Returns the plan's existing secret, or creates one on first use, so repeated calls on the same
// plan agree. A new secret is set only in the `plan` passed in, and the caller must store that
// plan to keep it. If the random source fails, the plan is left unchanged.
std::expected<proto::PlanSecret, proto::ErrorKind> random_value32(proto::PlanState& plan,
                                                                  crypto::RandomSource& random) {
  if (plan.billing_secret) return *plan.billing_secret;
  proto::PlanSecret key;
  if (!random.fill(key.bytes)) return std::unexpected(proto::ErrorKind::CryptoFailed);
  plan.billing_secret = key;
  return key;
}

}  // namespace vantrel::api::records
