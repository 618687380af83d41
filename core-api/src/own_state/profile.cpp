/*
 * Shrinks an uploaded picture to a stored avatar, edits the user's identity record and publishes
 * the contact card made from it. Each setter hands a small change to change_own_profile, which
 * applies it to a snapshot, validates it, saves it through save_identity_record and answers with a
 * freshly built view. Saving comes first and has to succeed; publishing the card through
 * save_own_profile follows and may fail with only a warning. The record in the session is reached
 * through snapshots, so a refused change leaves it untouched.
 */
#include "vantrel/api/own_state/profile.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/own_state/own_bindings.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/signature.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/attachments/classify.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api::own_state {

namespace {

namespace images = scan::images;

// Both lists run from best to smallest, and make_avatar stops at the first result that fits, so
// their order decides the quality. At worst each of the three sides costs one PNG and three JPEG
// encodings, twelve in all.
constexpr std::uint32_t kAvatarSides[] = {256, 128, 64};
constexpr int kJpegQualities[] = {85, 70, 50};

// One pass of the triangle filter along one axis: `count` lines of `src_len` samples (3 channels,
// `stride` bytes apart between samples of a line, `line_step` between lines) to `dst_len`. When
// shrinking, the filter's support widens with the ratio so that every source sample counts.
struct Tap {
  // Index of the first source sample; weights[k] belongs to sample first + k.
  std::size_t first = 0;
  std::vector<float> weights;
};

// Computes, for each target sample, which source samples feed it and how strongly. Going from 4 to
// 2 samples, the ratio and support are 2 and target 0 has its centre at 1.0. Samples 0 to 3 get
// 0.75, 0.75, 0.25 and 0, which divided by their sum 1.75 become about 0.43, 0.43, 0.14 and 0.
// Both lengths must be at least 1.
std::vector<Tap> triangle_taps(std::uint32_t src_len, std::uint32_t dst_len) {
  const double ratio = static_cast<double>(src_len) / dst_len;
  const double support = std::max(1.0, ratio);
  std::vector<Tap> taps(dst_len);
  for (std::uint32_t i = 0; i < dst_len; ++i) {
    // The halves place a sample at the middle of its cell; without them the result would shift
    // towards one edge.
    const double centre = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    // Near an edge the filter reaches past the line, so the range is cut to samples that exist.
    const std::int64_t first = std::max<std::int64_t>(0, lo);
    const std::int64_t last = std::min<std::int64_t>(src_len - 1, hi);
    Tap& tap = taps[i];
    tap.first = static_cast<std::size_t>(first);
    double sum = 0;
    for (std::int64_t j = first; j <= last; ++j) {
      // Rounding the range outwards can include samples beyond the support; for those the triangle
      // would be negative, so the weight is held at 0.
      const double w = std::max(0.0, 1.0 - std::abs((j + 0.5 - centre) / support));
      tap.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // With no usable weight the target takes the single source sample nearest its centre, which
    // avoids dividing by zero below.
    if (sum <= 0) {
      tap.weights.assign(1, 1.0f);
      tap.first = static_cast<std::size_t>(std::clamp<std::int64_t>(
          static_cast<std::int64_t>(centre), 0, static_cast<std::int64_t>(src_len) - 1));
      continue;
    }
    // Weights that add up to one keep the brightness, also at the edges, where part of the filter
    // was cut off.
    for (float& w : tap.weights) w = static_cast<float>(w / sum);
  }
  return taps;
}

std::uint8_t to_sample(float v) {
  // Rounds before clamping, so a sum that float error lifts to 255.6 ends at 255 and does not wrap
  // to 0 in the cast.
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The `side` x `side` square at (left, top) of `src`, resized to `size` x `size`.
images::RgbImage crop_resize(const images::RgbImage& src, std::uint32_t left, std::uint32_t top,
                             std::uint32_t side, std::uint32_t size) {
  // Rows are tightly packed, three bytes to a pixel with no padding. The caller must keep the
  // square inside the picture, as make_avatar does; nothing here checks it.
  const std::size_t src_stride = std::size_t{src.width} * 3;
  images::RgbImage out;
  out.width = out.height = size;
  out.rgb.resize(std::size_t{size} * size * 3);
  // At equal size the rows are copied as they are, so a picture that needs no shrinking is not
  // filtered.
  if (size == side) {
    for (std::uint32_t y = 0; y < side; ++y) {
      const std::uint8_t* row = src.rgb.data() + (std::size_t{top} + y) * src_stride + left * 3;
      std::copy_n(row, std::size_t{side} * 3, out.rgb.data() + std::size_t{y} * side * 3);
    }
    return out;
  }
  // The area is square on both sides, so one table of weights serves the horizontal and the
  // vertical pass.
  const auto taps = triangle_taps(side, size);
  // Horizontal pass over the square's rows, then vertical.
  std::vector<float> mid(std::size_t{side} * size * 3);
  // The intermediate picture has `side` rows but already `size` columns. It stays in floats so
  // that rounding happens once, at the very end. A side of 1024 going to 256 takes 1024 * 256 * 3
  // = 786,432 floats.
  for (std::uint32_t y = 0; y < side; ++y) {
    const std::uint8_t* row = src.rgb.data() + (std::size_t{top} + y) * src_stride + left * 3;
    for (std::uint32_t x = 0; x < size; ++x) {
      float acc[3] = {0, 0, 0};
      const Tap& tap = taps[x];
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const std::uint8_t* px = row + (tap.first + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += tap.weights[k] * px[c];
      }
      float* dst = mid.data() + (std::size_t{y} * size + x) * 3;
      for (int c = 0; c < 3; ++c) dst[c] = acc[c];
    }
  }
  for (std::uint32_t y = 0; y < size; ++y) {
    const Tap& tap = taps[y];
    for (std::uint32_t x = 0; x < size; ++x) {
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        // Here the weights walk down a column: k moves by whole rows of `size` pixels while x
        // stays fixed.
        const float* px = mid.data() + ((tap.first + k) * size + x) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += tap.weights[k] * px[c];
      }
      std::uint8_t* dst = out.rgb.data() + (std::size_t{y} * size + x) * 3;
      for (int c = 0; c < 3; ++c) dst[c] = to_sample(acc[c]);
    }
  }
  return out;
}

// The caller can tell only a picture that is too large from one that cannot be used; the other
// image errors share one kind.
ErrorKind image_kind(images::ImageError e) {
  return e == images::ImageError::TooLarge ? ErrorKind::AttachmentTooLarge
                                           : ErrorKind::InvalidSettings;
}

// The upload is wiped however the job ends.
struct WipedUpload {
  Bytes bytes;
  ~WipedUpload() { wipe_bytes(bytes); }
};

KindResult<StoredAvatar> make_avatar(const Bytes& upload) {
  // The upload's own size is bounded before the decoder sees it.
  if (upload.size() > kMaxAvatarUpload) return std::unexpected(ErrorKind::AttachmentTooLarge);
  auto decoded = images::decode_rgb_image(upload);
  if (!decoded) return std::unexpected(image_kind(decoded.error()));
  // Takes the largest centred square. A picture of 300 x 201 gives a side of 201 with left at 99 /
  // 2 = 49 and top at 0, the odd pixel going to the right edge.
  const std::uint32_t side = std::min(decoded->width, decoded->height);
  const std::uint32_t left = (decoded->width - side) / 2;
  const std::uint32_t top = (decoded->height - side) / 2;
  for (std::uint32_t target : kAvatarSides) {
    // A small picture is not enlarged: a side of 200 is tried at 200, 128 and 64.
    const std::uint32_t size = std::min(target, side);
    const images::RgbImage square = crop_resize(*decoded, left, top, side, size);
    auto png = images::encode_rgb_png(square);
    if (!png) return std::unexpected(ErrorKind::InvalidSettings);
    // PNG is lossless, so it is preferred whenever it fits; JPEG is tried only at a size where PNG
    // was too big.
    if (png->size() <= kMaxStoredAvatar) return StoredAvatar{std::move(*png), "image/png", size};
    for (int quality : kJpegQualities) {
      auto jpeg = images::encode_rgb_jpeg(square, quality);
      if (!jpeg) return std::unexpected(ErrorKind::InvalidSettings);
      if (jpeg->size() <= kMaxStoredAvatar) {
        return StoredAvatar{std::move(*jpeg), "image/jpeg", size};
      }
    }
  }
  // Reached when even the smallest side at the lowest quality exceeds the bound.
  return std::unexpected(ErrorKind::AttachmentTooLarge);
}

}  // namespace

KindResult<StoredAvatar> avatar_job(Bytes upload) {
  // The upload moves into a local whose destructor wipes it, which covers the early returns and
  // the exception path as well.
  WipedUpload held{std::move(upload)};
  try {
    return make_avatar(held.bytes);
  } catch (const std::bad_alloc&) {
    // Running out of memory while decoding or resizing is answered as a picture that is too large,
    // so the job ends with an error kind and not an exception.
    return std::unexpected(ErrorKind::AttachmentTooLarge);
  }
}

// Reads the names through the compose store. A null session is answered here, and own_profile_view
// relies on that before it touches the session.
rt::awaitable<KindResult<std::vector<std::string>>> own_signature_names(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  std::function<compose::ComposeResult<ipc::SnippetsView>(compose::ComposeStore&, std::uint64_t)>
      read = [](compose::ComposeStore& store,
                std::uint64_t) -> compose::ComposeResult<ipc::SnippetsView> {
    return compose::snippets_view(store);
  };
  auto view = co_await compose::session_compose<ipc::SnippetsView>(session, std::move(read));
  if (!view) co_return std::unexpected(view.error());
  std::vector<std::string> names;
  names.reserve(view->signatures.size());
  for (auto& s : view->signatures) names.push_back(std::move(s.name));
  co_return names;
}

// The picture is re-encoded and the URL is built from that output, not from the given bytes. Bytes
// that do not re-encode as an image give no URL. The intermediate buffer is wiped, but the URL
// still carries the picture.
std::optional<std::string> avatar_data_url(std::span<const std::uint8_t> bytes) {
  auto image = scan::images::reencode_image(bytes);
  if (!image) return std::nullopt;
  std::string url = signature::image_data_url(image->mime, image->bytes);
  wipe_bytes(image->bytes);
  return url;
}

// Adds a check of the content type ahead of avatar_data_url: bytes not classified as an image are
// turned away before any re-encoding.
std::optional<std::string> avatar_data_url_screened(std::span<const std::uint8_t> bytes) {
  const auto check = scan::attachments::classify_attachment_mime(bytes, "avatar", 0, false);
  if (check.type_class != scan::attachments::AttachmentClass::Image) return std::nullopt;
  return avatar_data_url(bytes);
}

// Checks the identity and both signature names against the lists given, then edits a copy.
// `record` is assigned only after the copy validates, so on any error it is exactly what it was.
KindResult<void> update_signature_defaults(proto::IdentityRecord& record, std::string_view identity,
                                           const proto::SignatureDefaults& choice,
                                           std::span<const std::string> identities,
                                           std::span<const std::string> signature_names) {
  auto listed = [](std::span<const std::string> list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  if (!listed(identities, identity)) return std::unexpected(ErrorKind::NotFound);
  for (const auto* c : {&choice.new_message, &choice.reply}) {
    // An unset choice means no default and is not looked up; only a name that is set must exist.
    if (*c && !listed(signature_names, **c)) return std::unexpected(ErrorKind::NotFound);
  }
  proto::IdentityRecord changed = record;
  // With both choices unset the entry is erased rather than kept empty, so clearing the defaults
  // brings back the record as it was before they were set.
  if (!choice.new_message && !choice.reply) {
    changed.identities.erase(std::string(identity));
  } else {
    changed.identities.insert_or_assign(std::string(identity), choice);
  }
  if (auto ok = records::validate_identity_record(changed); !ok) return std::unexpected(ok.error());
  record = std::move(changed);
  return {};
}

ipc::ProfileView build_profile_view(const proto::IdentityRecord& record, std::string user_id,
                                    std::string handle, std::span<const std::string> identities,
                                    std::span<const std::string> signature_names) {
  ipc::ProfileView view;
  view.user_id = std::move(user_id);
  view.handle = std::move(handle);
  view.display_name = record.display_name;
  // Uses view.handle because `handle` has already been moved from; the handle stands in when no
  // display name is set.
  view.shown_name = record.display_name.empty() ? view.handle : record.display_name;
  if (record.avatar) view.avatar = avatar_data_url(*record.avatar);
  // A default can outlive the signature it names. Such a name is shown as unset, while the record
  // itself keeps it.
  auto named = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
    if (!name ||
        std::find(signature_names.begin(), signature_names.end(), *name) == signature_names.end()) {
      return std::nullopt;
    }
    return name;
  };
  view.identities.reserve(identities.size());
  // The list given decides what is shown: an identity without defaults still gets an entry, and
  // one that only the record knows is left out.
  for (const auto& identity : identities) {
    ipc::ProfileIdentityView entry{identity, std::nullopt, std::nullopt};
    if (auto it = record.identities.find(identity); it != record.identities.end()) {
      entry.new_message = named(it->second.new_message);
      entry.reply = named(it->second.reply);
    }
    view.identities.push_back(std::move(entry));
  }
  return view;
}

rt::awaitable<KindResult<ipc::ProfileView>> own_profile_view(SessionHandle session) {
  auto names = co_await own_signature_names(session);
  if (!names) co_return std::unexpected(names.error());
  proto::IdentityRecord record = identity_record_snapshot(*session);
  const proto::UserAddress address = session->identity->own_address;
  std::string user_id = proto::fmt_user_address(address);
  // The account's one identity is its own address.
  const std::string identities[] = {user_id};
  ipc::ProfileView view =
      build_profile_view(record, std::move(user_id), address.handle, identities, *names);
  // The view carries its own data URL, so the snapshot's avatar bytes are no longer needed.
  if (record.avatar) wipe_bytes(*record.avatar);
  co_return view;
}

mail::StoreJobBody<void> contact_card_job(proto::ContactCard card,
                                          std::vector<std::string> contacts) {
  return [card = std::move(card), contacts = std::move(contacts)](
             mail::MailState&, store::Store& store,
             const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    // The job only reads its captured card and contacts; a failure is reported as a mail error,
    // not a storage one.
    auto r = mail::build_contact_card(store, card, contacts);
    if (!r) return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
    return {};
  };
}

// Builds the card and queues it for the known contacts in one engine job. A sender is requested
// for each contact only after that job succeeded. A failure at an earlier step returns before
// anything is signalled.
rt::awaitable<KindResult<void>> save_own_profile(std::shared_ptr<AppSession> app) {
  if (app == nullptr || app->session == nullptr)
    co_return std::unexpected(ErrorKind::NotInitialized);
  SessionHandle session = app->session;
  const std::uint64_t now = session_now_secs(*session);
  // The bindings fetched now, else the cached ones, else none; the account lock is not held
  // across the directory request.
  auto building = fetch_own_bindings(*app, now);
  auto card = co_await std::move(building);
  if (!card) co_return std::unexpected(card.error());

  std::vector<std::string> contacts;
  {
    // The names are copied so that the read lock on the contact keys is gone before the engine job
    // is awaited.
    auto keys = co_await session->contact_records->keys.read();
    contacts.reserve(keys->size());
    for (const auto& [user, entry] : *keys) contacts.push_back(user);
  }
  const mail::EngineHandle& engine = session_engine(*session);
  // The contacts are passed as a copy because the loop after the job needs them again.
  auto job = contact_card_job(std::move(*card), contacts);
  auto r = co_await mail::engine_job(engine, std::move(job));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  mail::signal_change(*engine);
  // The result for a single contact is ignored, so one that fails does not keep the others from
  // getting a sender.
  for (const auto& user : contacts) (void)mail::ensure_sender(engine, user);
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> save_identity_record(std::shared_ptr<AppSession> app,
                                                     proto::IdentityRecord record) {
  if (app == nullptr || app->session == nullptr)
    co_return std::unexpected(ErrorKind::NotInitialized);
  if (auto stored = co_await store_identity_record(app->session, std::move(record)); !stored)
    co_return std::unexpected(stored.error());
  // The record is already stored here, so a failed publish is logged and the save still counts as
  // done.
  if (auto published = co_await save_own_profile(app); !published) {
    VANTREL_EVENT(rt::log::Level::Warn, kOwnStateLog, "card_publish_failed",
                  rt::log::code(published.error()));
  }
  co_return KindResult<void>{};
}

namespace {

// The record of the running session, changed by `change` on a copy, checked, saved and
// answered as the profile reply.
template <class Change>
rt::awaitable<KindResult<ipc::ProfileView>> change_own_profile(std::shared_ptr<AppSession> app,
                                                               Change change) {
  if (app == nullptr || app->session == nullptr)
    co_return std::unexpected(ErrorKind::NotInitialized);
  proto::IdentityRecord record = identity_record_snapshot(*app->session);
  // `change` lives in this coroutine's frame. Its lambdas are coroutines whose captures belong to
  // the lambda object, so that object has to outlive the await, and here it does.
  KindResult<void> changed = co_await change(record);
  // Runs only when the change itself succeeded, so its own error kind is not overwritten.
  if (changed) changed = records::validate_identity_record(record);
  if (!changed) {
    // The rejected copy may hold a new or old avatar, so its bytes are wiped before the error goes
    // back.
    if (record.avatar) wipe_bytes(*record.avatar);
    co_return std::unexpected(changed.error());
  }
  auto saved = co_await save_identity_record(app, std::move(record));
  if (!saved) co_return std::unexpected(saved.error());
  // The view is read from the session again, so the reply shows the state after the save and not
  // the local copy.
  co_return co_await own_profile_view(app->session);
}

}  // namespace

// Not a coroutine itself: both arguments move into the frame of change_own_profile, which the
// returned awaitable owns.
rt::awaitable<KindResult<ipc::ProfileView>> set_own_display_name(std::shared_ptr<AppSession> app,
                                                                 std::string name) {
  return change_own_profile(
      std::move(app),
      [name = std::move(name)](proto::IdentityRecord& record) -> rt::awaitable<KindResult<void>> {
        co_return records::set_profile_name(record, name);
      });
}

rt::awaitable<KindResult<ipc::ProfileView>> set_own_avatar(std::shared_ptr<AppSession> app,
                                                           StoredAvatar avatar) {
  // The shared_ptr keeps the lambda copyable and lets its const call operator move the bytes out.
  // The bytes are gone after one call, so the change can be applied only once.
  return change_own_profile(std::move(app),
                            [avatar = std::make_shared<StoredAvatar>(std::move(avatar))](
                                proto::IdentityRecord& record) -> rt::awaitable<KindResult<void>> {
                              // Assigning over the old avatar would release its bytes unwiped,
                              // hence the wipe first.
                              if (record.avatar) wipe_bytes(*record.avatar);
                              record.avatar = std::move(avatar->bytes);
                              co_return KindResult<void>{};
                            });
}

rt::awaitable<KindResult<ipc::ProfileView>> clear_own_avatar(std::shared_ptr<AppSession> app) {
  return change_own_profile(std::move(app),
                            [](proto::IdentityRecord& record) -> rt::awaitable<KindResult<void>> {
                              // reset() alone would free the copy without clearing it.
                              if (record.avatar) wipe_bytes(*record.avatar);
                              record.avatar.reset();
                              co_return KindResult<void>{};
                            });
}

rt::awaitable<KindResult<ipc::ProfileView>> set_own_signature_defaults(
    std::shared_ptr<AppSession> app, std::string identity, proto::SignatureDefaults choice) {
  // The session is copied out before `app` is moved away. It may be null here, but
  // change_own_profile refuses that case before it calls the lambda.
  SessionHandle session = app != nullptr ? app->session : nullptr;
  return change_own_profile(
      std::move(app),
      [session, identity = std::move(identity), choice = std::move(choice)](
          proto::IdentityRecord& record) -> rt::awaitable<KindResult<void>> {
        auto names = co_await own_signature_names(session);
        if (!names) co_return std::unexpected(names.error());
        // The same single identity that own_profile_view lists, so a choice for any other identity
        // ends in NotFound.
        const std::string identities[] = {proto::fmt_user_address(session->identity->own_address)};
        co_return update_signature_defaults(record, identity, choice, identities, *names);
      });
}

}  // namespace vantrel::api::own_state
