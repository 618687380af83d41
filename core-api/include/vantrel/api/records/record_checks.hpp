#pragma once
// The checks of the records the user edits (mail filters, identity, signatures, the profile
// name), the two decoders of the identity and signature rows that apply them, and one small key
// mapping.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"

namespace vantrel::api::records {

using proto::ErrorKind;

inline constexpr std::size_t kMaxFilterRules = 200;
inline constexpr std::size_t kMaxFilterText = 256;
inline constexpr std::size_t kMaxAutoReplySubject = 998;
inline constexpr std::size_t kMaxAutoReplyHtml = 65'536;
inline constexpr std::size_t kMaxAnsweredSenders = 10'000;
inline constexpr std::size_t kMaxProfileName = 64;
inline constexpr std::size_t kMaxAvatar = 65'536;
inline constexpr std::size_t kMaxIdentities = 16;
inline constexpr std::size_t kMaxIdentityRow = 131'072;
inline constexpr std::size_t kMaxSignatureRowBytes = 458'752;

// True when `text` holds U+0000 to U+001F or U+007F to U+009F (read as UTF-8; bytes that are
// not UTF-8 count as control characters).
bool has_control_character(std::string_view text) noexcept;
// `text` without white space (ASCII and the Unicode spaces) at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// --- mail filters ---------------------------------------------------------------------------
// invalid_settings on the first broken rule: at most 200 rules; names and targets of at most
// 256 bytes without control characters; every pattern passing `check_filter_pattern`; the
// automatic reply's subject at most 998 bytes, html at most 65,536, `resendAfterDays` 1 to 30,
// and `start` before `end` when both are set.
std::expected<void, ErrorKind> check_filters(const proto::MailFilters& filters);
// Absent, or at most 256 bytes, not blank and without control characters.
bool check_filter_pattern(const std::optional<std::string>& pattern) noexcept;
// Checks `next`; numbers its rules with id 0 from `current`'s counter (0 skipped on wrap);
// empties `current`'s answered map when the automatic reply goes from off to on; then takes
// `next`'s rules and reply. A refused set leaves `current` as it was.
std::expected<void, ErrorKind> replace_filters(proto::MailFilters& current,
                                               proto::MailFilters next);

// The senders the automatic reply answered, at most 10,000 of them. Beyond that the oldest go
// first (equal times: the smallest text), so a sender answered just now is never the one
// forgotten and answered again at once; `keep` is never removed.
inline constexpr std::size_t kRepliedMax = 10'000;
void bound_replied(std::map<std::string, std::uint64_t>& replied, std::string_view keep = {});
// `replied[sender] = at`, then bounded with the sender kept.
void bounded_map_insert(proto::MailFilters& filters, const std::string& sender, std::uint64_t at);

// --- identity and signatures ----------------------------------------------------------------
// The trimmed name (possibly empty), at most 64 bytes, without control characters.
std::expected<std::string, ErrorKind> display_name_check(std::string_view name);
// The checked name stored; a new name holding a mark that reorders how text is shown (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) is refused as well: invalid_settings.
std::expected<void, ErrorKind> set_profile_name(proto::IdentityRecord& record,
                                                std::string_view name);
std::string text_or_fallback(const proto::IdentityRecord& record, std::string_view fallback);
// invalid_settings: a name that is not its trimmed self or fails the name check, an avatar over
// 65,536 bytes, more than 16 identities, an identity text not of 1 to 320 bytes or with control
// characters, a default that is blank, over 128 bytes or with control characters.
std::expected<void, ErrorKind> validate_identity_record(const proto::IdentityRecord& record);
// At most 131,072 bytes, the versioned record, `validate_identity_record`, and an avatar that
// decodes and encodes again as an image. Every failure is storage_failed.
std::expected<proto::IdentityRecord, ErrorKind> decode_identity_row(proto::ByteView bytes);
// At most 16 signatures and 24 PNG or JPEG images of at most 98,304 bytes, 393,216 in all (with
// the set's text checks); invalid_settings otherwise.
std::expected<void, ErrorKind> validate_signature_settings(const proto::SignatureSet& set);
// At most 458,752 bytes, the versioned set, `validate_signature_settings`, and every image
// decoding and encoding again. Every failure is storage_failed.
std::expected<proto::SignatureSet, ErrorKind> decode_signature_row(proto::ByteView bytes);

// The Ed25519 half of a 1,984-byte hybrid public key that parses; else none.
std::optional<std::array<std::uint8_t, 32>> hybrid_key_ed25519_part(proto::ByteView bytes);

}  // namespace vantrel::api::records
