#pragma once
// The user's saved signatures and signature settings on a running session.
//
// The signature bodies are a list in the mailbox meta, next to the compose templates; the list,
// save and delete jobs run through the session's compose frame, so a change is committed with
// the mailbox and reaches the other devices with the meta. The settings (`proto::SignatureSet`:
// forward defaults, placement, work details, inline pictures) are one app-state row, the
// session's copy and the synced record "account/signatures"; the identity record (new-message
// and reply choices) likewise, synced as "account/identity". A signature command changes the
// list, both records and their sync values in one store job and one transaction, so a failed
// write keeps none of them; only then do the session's copies take the records.
//
// Pictures are taken in by `signature_upload_job` on the blocking pool, without the store lock:
// each is decoded and written out again, and named after its content.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/session/signature_resolution.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/compose/signatures.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

struct Session;
using SessionHandle = std::shared_ptr<Session>;

// A picture handed in for a signature: accepted up to this size before it is decoded.
inline constexpr std::size_t kSignatureUploadMax = 5'242'880;
// The pictures one save may bring.
inline constexpr std::size_t kSignatureSaveImagesMax = 16;

// Both lists of the mailbox meta, in list order.
rt::awaitable<KindResult<ipc::SnippetsView>> signature_list_job(SessionHandle session);

// Normalises the HTML and puts it under the trimmed name (an entry of that name keeps its place
// and takes the body). With `original` naming another entry, that entry is then removed; one
// that names no entry answers not_found with nothing saved. With `settings` (the signature
// settings the save will store, its new pictures included), the pictures the resulting list
// refers to must pass the settings' checks (invalid_settings, nothing saved). Answers the
// stored name and HTML.
rt::awaitable<KindResult<ipc::SignatureItemView>> signature_save_job(
    SessionHandle session, std::string name, std::string html, std::optional<std::string> original,
    std::optional<proto::SignatureSet> settings = std::nullopt);

// The own and organisation image names that the saved signatures refer to ("cid:" references,
// found whatever their case), over the whole list.
rt::awaitable<KindResult<std::set<std::string>>> signature_images_in_use(SessionHandle session);

// The choices of one sending identity (the interface's record); a choice naming no saved
// signature is absent.
using DefaultsView = ipc::DefaultsView;

// What every signature command answers: the list, the own images as data URLs in name order,
// the defaults per identity, placement and work details, and the organisation's part.
using SignaturesView = ipc::SignaturesView;
rt::awaitable<KindResult<SignaturesView>> signature_setup_view(SessionHandle session);

// Removes the entry of the trimmed name; not_found when there is none.
rt::awaitable<KindResult<void>> signature_delete_job(SessionHandle session, std::string name);

// Validates the settings (invalid_settings, nothing written), writes the row and
// "account/signatures" in a store job of the compose frame, then replaces the session's copy.
rt::awaitable<KindResult<void>> save_signature_settings(SessionHandle session,
                                                        proto::SignatureSet settings);

// Makes every default that names the signature `old` (exact bytes) follow it: the new-message
// and reply choices of the identity record and the forward entries of the settings, each set to
// `renamed` or cleared when it is none (an identity left with no choice is removed). The changed
// records are checked, stored and synced ("account/identity", "account/signatures") in one store
// job, then put into the session's copies; a record that does not name `old` is left alone.
rt::awaitable<KindResult<void>> signature_records_sync(SessionHandle session, std::string old,
                                                       std::optional<std::string> renamed);

// One picture into the settings' images: over 5,242,880 bytes attachment_too_large; one that
// does not decode invalid_draft; re-encoded over 98,304 bytes attachment_too_large. The name is
// "sig-" + the first 8 bytes of the picture's BLAKE3 hash in lower-case hex + ".jpg" or ".png";
// an image of that name is replaced. Answers the name.
std::expected<std::string, proto::ErrorKind> signature_image_from_upload(
    proto::SignatureSet& settings, proto::ByteView picture);

// The identity record saved in order: its row, the session's copy, then "account/identity" for
// the other devices (a later failure undoes none of the earlier places).
rt::awaitable<KindResult<void>> store_identity_record(SessionHandle session,
                                                      proto::IdentityRecord record);

// The signature commands, each answering the setup view after its change. Each changes the list
// and the two records in one store job (above): a refusal or a failed write stores nothing.
// Save: more than 16 pictures invalid_draft; each picture's data URL decoded, re-encoded and
// named after its content, the HTML's references renamed to those names; the signature saved
// (renamed from `original`, the defaults following); the pictures no saved signature refers to
// any more dropped from the settings, which are written only when they changed.
rt::awaitable<KindResult<SignaturesView>> signature_save(SessionHandle session,
                                                         ipc::SignatureSave input);
// Delete: the signature removed, the defaults naming it cleared, unreferenced pictures dropped.
rt::awaitable<KindResult<SignaturesView>> signature_delete(SessionHandle session, std::string name);
// The placement and the five work details (each trimmed).
rt::awaitable<KindResult<SignaturesView>> signature_set_options(SessionHandle session,
                                                                proto::Placement placement,
                                                                proto::WorkDetails details);
// One identity's new-message and reply choices (identity record) and forward choice (settings;
// removed when absent): not_found, with nothing stored, for an identity that is not the user's
// or a choice naming no saved signature.
rt::awaitable<KindResult<SignaturesView>> signature_set_defaults(SessionHandle session,
                                                                 std::string identity,
                                                                 DefaultsView defaults);

struct SignatureUpload {
  std::string cid;
  proto::Bytes picture;
};
struct SignatureUploadResult {
  proto::SignatureSet settings;
  std::map<std::string, std::string> renames;  // cid -> image name; a later cid replaces
};
// The uploads in order over a copy of `settings`; the first refusal ends it with its kind.
std::expected<SignatureUploadResult, proto::ErrorKind> signature_upload(
    proto::SignatureSet settings, std::vector<SignatureUpload> uploads);
// The same on the blocking pool (internal when the job could not run).
rt::awaitable<KindResult<SignatureUploadResult>> signature_upload_job(
    proto::SignatureSet settings, std::vector<SignatureUpload> uploads);

}  // namespace vantrel::api
