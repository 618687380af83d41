#pragma once
// The account's profile as the profile commands read and change it: the names of the saved
// signatures, the profile reply, the own contact card queued for every contact after a change,
// and the stored avatar made from an uploaded picture.
//
// `save_own_profile` holds the account lock only to copy what the card needs and to replace the
// cached bindings; the directory request and the store job run without it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/settings/sections.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::api::own_state {

// The stored avatar: a square PNG or JPEG of at most 65,536 bytes.
struct StoredAvatar {
  proto::Bytes bytes;
  std::string media_type;  // "image/png" or "image/jpeg"
  std::uint32_t side = 0;
  friend bool operator==(const StoredAvatar&, const StoredAvatar&) = default;
};

inline constexpr std::size_t kMaxAvatarUpload = 20'971'520;
inline constexpr std::size_t kMaxStoredAvatar = 65'536;

// The picture's centred square at 256, 128 or 64 pixels (never enlarged), written as PNG, else
// as JPEG at quality 85, 70, 50, the first that fits 65,536 bytes. attachment_too_large for an
// upload over 20,971,520 bytes, a picture over the decoding limits or one that fits at no size;
// invalid_settings for a format other than PNG, JPEG, GIF, WebP and BMP or a broken picture. The
// upload is wiped (its whole allocation) before the job returns.
KindResult<StoredAvatar> avatar_job(proto::Bytes upload);

// The user's own stored picture as a data URL of the picture decoded and written out again; none
// when it does not decode.
std::optional<std::string> avatar_data_url(std::span<const std::uint8_t> bytes);
// A picture that came from someone else: only when its content classifies as an image, then as
// `avatar_data_url`.
std::optional<std::string> avatar_data_url_screened(std::span<const std::uint8_t> bytes);

// One identity's new-message and reply choices. not_found, with the record unchanged, when
// `identity` is not one of `identities` or a present choice is not one of `signature_names`
// (exact bytes); both choices absent removes the identity's entry; the whole record is then
// checked (invalid_settings, e.g. for a 17th identity).
KindResult<void> update_signature_defaults(proto::IdentityRecord& record, std::string_view identity,
                                           const proto::SignatureDefaults& choice,
                                           std::span<const std::string> identities,
                                           std::span<const std::string> signature_names);

// The profile reply: the shown name falls back to the handle, the avatar through
// `avatar_data_url`, and for each identity in order its choices, a choice naming no signature of
// `signature_names` shown absent.
ipc::ProfileView build_profile_view(const proto::IdentityRecord& record, std::string user_id,
                                    std::string handle, std::span<const std::string> identities,
                                    std::span<const std::string> signature_names);

// The names of the saved signatures in stored order, read through the compose frame.
rt::awaitable<KindResult<std::vector<std::string>>> own_signature_names(SessionHandle session);

// The profile reply: the shown name falls back to the handle, a default naming a signature that
// no longer exists shows as null, an avatar that does not decode as null.
rt::awaitable<KindResult<ipc::ProfileView>> own_profile_view(SessionHandle session);

// Keeps the card as the own card and queues it for every listed contact key, then records the
// sync changes; the first failure ends the job with nothing kept.
mail::StoreJobBody<void> contact_card_job(proto::ContactCard card,
                                          std::vector<std::string> contacts);

// Builds the own card again (display name and avatar of the identity record, the bindings
// fetched now, else the cached ones, else none) and queues it for every contact; each contact's
// sender is woken. not_initialized without an account.
rt::awaitable<KindResult<void>> save_own_profile(std::shared_ptr<AppSession> app);

// The save of a changed profile: the record written at its row, the session's copy replaced,
// the record written to the sync log as "account/identity" for the account's other devices, then
// the own card published again (`save_own_profile`, whose failure is logged as WARN
// "card_publish_failed" with its code and does not fail the save). not_initialized without a
// session; a failed store job changes nothing; a failed sync write keeps the stored change.
rt::awaitable<KindResult<void>> save_identity_record(std::shared_ptr<AppSession> app,
                                                     proto::IdentityRecord record);

// The display name trimmed and checked (invalid_settings: over 64 bytes or with a control
// character), saved, and the profile reply.
rt::awaitable<KindResult<ipc::ProfileView>> set_own_display_name(std::shared_ptr<AppSession> app,
                                                                 std::string name);

// The stored avatar replaced by `avatar` (made by `avatar_job`), saved, and the profile reply.
rt::awaitable<KindResult<ipc::ProfileView>> set_own_avatar(std::shared_ptr<AppSession> app,
                                                           StoredAvatar avatar);

// The avatar removed (an absent one too: the record is saved and the card published all the
// same), and the profile reply.
rt::awaitable<KindResult<ipc::ProfileView>> clear_own_avatar(std::shared_ptr<AppSession> app);

// One identity's new-message and reply choices as `update_signature_defaults` sets them against
// the account's own address and its saved signatures, saved, and the profile reply.
rt::awaitable<KindResult<ipc::ProfileView>> set_own_signature_defaults(
    std::shared_ptr<AppSession> app, std::string identity, proto::SignatureDefaults choice);

}  // namespace vantrel::api::own_state
