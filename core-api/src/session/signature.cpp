#include "vantrel/api/session/signature.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "blocking_task.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/own_state/profile.hpp"
#include "vantrel/api/records/command_utilities.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

template <class T>
using ComposeOp = std::function<compose::ComposeResult<T>(compose::ComposeStore&, std::uint64_t)>;

}  // namespace

rt::awaitable<KindResult<ipc::SnippetsView>> signature_list_job(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  ComposeOp<ipc::SnippetsView> read =
      [](compose::ComposeStore& store, std::uint64_t) -> compose::ComposeResult<ipc::SnippetsView> {
    return compose::snippets_view(store);
  };
  co_return co_await compose::session_compose<ipc::SnippetsView>(std::move(session),
                                                                 std::move(read));
}

rt::awaitable<KindResult<ipc::SignatureItemView>> signature_save_job(
    SessionHandle session, std::string name, std::string html, std::optional<std::string> original,
    std::optional<proto::SignatureSet> settings) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  ComposeOp<ipc::SignatureItemView> save =
      [name = std::move(name), html = std::move(html), original = std::move(original),
       settings = std::move(settings)](
          compose::ComposeStore& store,
          std::uint64_t) -> compose::ComposeResult<ipc::SignatureItemView> {
    // The original is compared trimmed with the name: an original that differs from the name
    // only in white space names the entry being saved, which must not be removed. One that
    // names no entry is refused before anything is saved.
    const std::string_view renamed =
        original ? proto::trim_white_space(*original) : std::string_view();
    const bool renames = original && renamed != proto::trim_white_space(name);
    if (renames) {
      const auto listed = compose::snippets_view(store).signatures;
      if (std::none_of(listed.begin(), listed.end(),
                       [&](const ipc::SignatureItemView& s) { return s.name == renamed; })) {
        return std::unexpected(ErrorKind::NotFound);
      }
    }
    auto stored = compose::save_snippet(store, ipc::SnippetKind::Signature, name, html);
    if (!stored) return std::unexpected(stored.error());
    if (renames) {
      if (auto removed = compose::remove_snippet(store, ipc::SnippetKind::Signature, *original);
          !removed) {
        return std::unexpected(removed.error());
      }
    }
    // The pictures the saved signatures will refer to must fit the settings' bounds; a refusal
    // here leaves the list as it was (the frame commits only a success).
    if (settings) {
      proto::SignatureSet kept = *settings;
      std::set<std::string> in_use;
      for (const auto& s : compose::snippets_view(store).signatures)
        in_use.merge(signature::signature_image_refs(s.html));
      records::prune_signature_images(kept, in_use);
      if (auto ok = records::validate_signature_settings(kept); !ok)
        return std::unexpected(ok.error());
    }
    return std::move(*stored);
  };
  co_return co_await compose::session_compose<ipc::SignatureItemView>(std::move(session),
                                                                      std::move(save));
}

rt::awaitable<KindResult<std::set<std::string>>> signature_images_in_use(SessionHandle session) {
  auto lists = co_await signature_list_job(std::move(session));
  if (!lists) co_return std::unexpected(lists.error());
  std::set<std::string> names;
  for (const auto& s : lists->signatures) names.merge(signature::signature_image_refs(s.html));
  co_return names;
}

rt::awaitable<KindResult<SignaturesView>> signature_setup_view(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto lists = co_await signature_list_job(session);
  if (!lists) co_return std::unexpected(lists.error());
  std::vector<std::string> names;
  names.reserve(lists->signatures.size());
  for (const auto& s : lists->signatures) names.push_back(s.name);
  const proto::SignatureSet settings = own_state::signature_settings_snapshot(*session);
  const proto::IdentityRecord identity = own_state::identity_record_snapshot(*session);
  const proto::UserAddress& address = session->identity->own_address;
  std::string user_id = proto::fmt_user_address(address);
  const std::string identities[] = {user_id};
  ipc::ProfileView profile = own_state::build_profile_view(identity, std::move(user_id),
                                                           address.handle, identities, names);

  SignaturesView view;
  view.signatures = std::move(lists->signatures);
  auto listed = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (auto& entry : profile.identities) {
    DefaultsView d{entry.identity, std::move(entry.new_message), std::move(entry.reply),
                   std::nullopt};
    if (auto it = settings.forward.find(d.identity);
        it != settings.forward.end() && listed(it->second)) {
      d.forward = it->second;
    }
    view.defaults.push_back(std::move(d));
  }
  for (const auto& [name, image] : settings.images) {
    view.images.push_back(
        NewImage{"cid:" + name, signature::image_data_url(image.content_type, image.data)});
  }
  view.placement = settings.placement;
  view.details = settings.details;
  view.org = (co_await signature_context(session)).display;
  co_return view;
}

rt::awaitable<KindResult<void>> signature_delete_job(SessionHandle session, std::string name) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  ComposeOp<void> remove = [name = std::move(name)](compose::ComposeStore& store,
                                                    std::uint64_t) -> compose::ComposeResult<void> {
    return compose::remove_snippet(store, ipc::SnippetKind::Signature, name);
  };
  co_return co_await compose::session_compose<void>(std::move(session), std::move(remove));
}

rt::awaitable<KindResult<void>> signature_settings_save_job(SessionHandle session,
                                                            proto::SignatureSet settings) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto r = co_await mail::engine_job(session_engine(*session),
                                     own_state::signature_settings_store_job(std::move(settings)));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> save_signature_settings(SessionHandle session,
                                                        proto::SignatureSet settings) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  if (auto ok = records::validate_signature_settings(settings); !ok)
    co_return std::unexpected(ok.error());
  auto bytes = proto::encode_signature_set(settings);
  if (!bytes) co_return std::unexpected(ErrorKind::StorageFailed);
  if (auto stored = co_await signature_settings_save_job(session, settings); !stored) {
    proto::wipe_bytes(*bytes);
    co_return std::unexpected(stored.error());
  }
  {
    std::lock_guard lock(session->signatures_mutex);
    session->signature_settings = std::move(settings);
  }
  std::string key = "account/" + std::string(own_state::kSignaturesKey);
  auto synced = co_await write_synced_record(*session, std::move(key), std::move(*bytes));
  if (!synced) co_return std::unexpected(synced.error());
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> store_identity_record(SessionHandle session,
                                                      proto::IdentityRecord record) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto bytes = proto::encode_identity_record(record);
  if (!bytes) co_return std::unexpected(ErrorKind::Internal);
  const mail::EngineHandle& engine = session_engine(*session);
  auto stored = co_await mail::engine_job(engine, own_state::identity_store_job(record));
  if (!stored) {
    proto::wipe_bytes(*bytes);
    co_return std::unexpected(session_job_error_kind(stored.error()));
  }
  mail::signal_change(*engine);
  {
    std::lock_guard lock(session->identity_mutex);
    session->identity_record = std::move(record);
  }
  std::string key = "account/" + std::string(own_state::kIdentityKey);
  auto synced = co_await write_synced_record(*session, std::move(key), std::move(*bytes));
  if (!synced) co_return std::unexpected(synced.error());
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> signature_records_sync(SessionHandle session, std::string old,
                                                       std::optional<std::string> renamed) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  // The identity record's new-message and reply choices.
  proto::IdentityRecord identity = own_state::identity_record_snapshot(*session);
  bool named = false;
  for (auto it = identity.identities.begin(); it != identity.identities.end();) {
    auto& d = it->second;
    for (auto* choice : {&d.new_message, &d.reply}) {
      if (*choice == old) {
        *choice = renamed;
        named = true;
      }
    }
    if (!d.new_message && !d.reply) {
      it = identity.identities.erase(it);
    } else {
      ++it;
    }
  }
  if (named) {
    if (auto ok = records::validate_identity_record(identity); !ok)
      co_return std::unexpected(ok.error());
    if (auto stored = co_await store_identity_record(session, std::move(identity)); !stored)
      co_return std::unexpected(stored.error());
  }

  // The settings' forward entries.
  proto::SignatureSet settings = own_state::signature_settings_snapshot(*session);
  bool forwarded = false;
  for (auto it = settings.forward.begin(); it != settings.forward.end();) {
    if (it->second != old) {
      ++it;
      continue;
    }
    forwarded = true;
    if (renamed) {
      it->second = *renamed;
      ++it;
    } else {
      it = settings.forward.erase(it);
    }
  }
  if (!forwarded) co_return KindResult<void>{};
  co_return co_await save_signature_settings(std::move(session), std::move(settings));
}

namespace {

// The settings with only the pictures that a saved signature still refers to, saved. Settings
// that come out as they are (a save whose pictures are stored already) are neither written nor
// synced again: the picture set is the record's bulk.
rt::awaitable<KindResult<void>> keep_images_in_use(
    const SessionHandle& session,
    std::optional<std::map<std::string, proto::SignatureImage>> images) {
  auto in_use = co_await signature_images_in_use(session);
  if (!in_use) co_return std::unexpected(in_use.error());
  const proto::SignatureSet current = own_state::signature_settings_snapshot(*session);
  proto::SignatureSet settings = current;
  if (images) settings.images = std::move(*images);
  records::prune_signature_images(settings, *in_use);
  if (settings == current) co_return KindResult<void>{};
  co_return co_await save_signature_settings(session, std::move(settings));
}

}  // namespace

rt::awaitable<KindResult<SignaturesView>> signature_save(SessionHandle session,
                                                         ipc::SignatureSave input) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  if (input.images.size() > kSignatureSaveImagesMax)
    co_return std::unexpected(ErrorKind::InvalidDraft);
  std::string name(proto::trim_white_space(input.name));
  std::vector<SignatureUpload> uploads;
  uploads.reserve(input.images.size());
  for (auto& image : input.images) {
    auto picture = signature::parse_image_data_url(image.data_url);
    if (!picture) co_return std::unexpected(picture.error());
    std::string_view cid = image.cid;
    if (cid.starts_with("cid:")) cid.remove_prefix(4);
    uploads.push_back({std::string(cid), std::move(*picture)});
  }
  auto uploaded = co_await signature_upload_job(own_state::signature_settings_snapshot(*session),
                                                std::move(uploads));
  if (!uploaded) co_return std::unexpected(uploaded.error());
  std::string html = signature::signature_inline_images(input.html, uploaded->renames);
  auto saved = co_await signature_save_job(session, std::move(name), std::move(html),
                                           input.original, uploaded->settings);
  if (!saved) co_return std::unexpected(saved.error());
  if (input.original && *input.original != saved->name) {
    if (auto followed = co_await signature_records_sync(session, *input.original, saved->name);
        !followed) {
      co_return std::unexpected(followed.error());
    }
  }
  if (auto kept = co_await keep_images_in_use(session, std::move(uploaded->settings.images));
      !kept) {
    co_return std::unexpected(kept.error());
  }
  co_return co_await signature_setup_view(std::move(session));
}

rt::awaitable<KindResult<SignaturesView>> signature_delete(SessionHandle session,
                                                           std::string name) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  std::string trimmed(proto::trim_white_space(name));
  if (auto removed = co_await signature_delete_job(session, trimmed); !removed)
    co_return std::unexpected(removed.error());
  if (auto followed = co_await signature_records_sync(session, trimmed, std::nullopt); !followed)
    co_return std::unexpected(followed.error());
  if (auto kept = co_await keep_images_in_use(session, std::nullopt); !kept)
    co_return std::unexpected(kept.error());
  co_return co_await signature_setup_view(std::move(session));
}

rt::awaitable<KindResult<SignaturesView>> signature_set_options(SessionHandle session,
                                                                proto::Placement placement,
                                                                proto::WorkDetails details) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  proto::SignatureSet settings = own_state::signature_settings_snapshot(*session);
  if (auto refused = records::apply_signature_options(settings, placement, std::move(details)))
    co_return std::unexpected(*refused);
  if (auto saved = co_await save_signature_settings(session, std::move(settings)); !saved)
    co_return std::unexpected(saved.error());
  co_return co_await signature_setup_view(std::move(session));
}

rt::awaitable<KindResult<SignaturesView>> signature_set_defaults(SessionHandle session,
                                                                 std::string identity,
                                                                 DefaultsView defaults) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto lists = co_await signature_list_job(session);
  if (!lists) co_return std::unexpected(lists.error());
  std::vector<std::string> names;
  names.reserve(lists->signatures.size());
  for (auto& s : lists->signatures) names.push_back(std::move(s.name));
  const std::string identities[] = {proto::fmt_user_address(session->identity->own_address)};
  // A forward choice must name a saved signature too; checked before anything is stored.
  if (defaults.forward && std::find(names.begin(), names.end(), *defaults.forward) == names.end())
    co_return std::unexpected(ErrorKind::NotFound);

  proto::IdentityRecord record = own_state::identity_record_snapshot(*session);
  const proto::SignatureDefaults choice{defaults.new_message, defaults.reply};
  if (auto changed =
          own_state::update_signature_defaults(record, identity, choice, identities, names);
      !changed) {
    co_return std::unexpected(changed.error());
  }
  if (auto stored = co_await store_identity_record(session, std::move(record)); !stored)
    co_return std::unexpected(stored.error());

  proto::SignatureSet settings = own_state::signature_settings_snapshot(*session);
  if (defaults.forward) {
    settings.forward.insert_or_assign(identity, std::move(*defaults.forward));
  } else {
    settings.forward.erase(identity);
  }
  if (auto saved = co_await save_signature_settings(session, std::move(settings)); !saved)
    co_return std::unexpected(saved.error());
  co_return co_await signature_setup_view(std::move(session));
}

std::expected<std::string, ErrorKind> signature_image_from_upload(proto::SignatureSet& settings,
                                                                  proto::ByteView picture) {
  if (picture.size() > kSignatureUploadMax) return std::unexpected(ErrorKind::AttachmentTooLarge);
  auto image = scan::images::reencode_image(picture);
  if (!image) return std::unexpected(ErrorKind::InvalidDraft);
  if (image->bytes.size() > proto::kMaxSignatureImage)
    return std::unexpected(ErrorKind::AttachmentTooLarge);
  std::string name = signature::content_image_name("sig-", image->bytes, image->mime);
  settings.images.insert_or_assign(
      name, proto::SignatureImage{std::move(image->mime), std::move(image->bytes)});
  return name;
}

std::expected<SignatureUploadResult, ErrorKind> signature_upload(
    proto::SignatureSet settings, std::vector<SignatureUpload> uploads) {
  SignatureUploadResult out{std::move(settings), {}};
  for (auto& upload : uploads) {
    auto name = signature_image_from_upload(out.settings, upload.picture);
    if (!name) return std::unexpected(name.error());
    out.renames.insert_or_assign(std::move(upload.cid), std::move(*name));
  }
  return out;
}

rt::awaitable<KindResult<SignatureUploadResult>> signature_upload_job(
    proto::SignatureSet settings, std::vector<SignatureUpload> uploads) {
  // The job is a named local: GCC 12 destroys a temporary closure of a co_await expression
  // twice.
  auto job = [settings = std::move(settings), uploads = std::move(uploads)]() mutable {
    return signature_upload(std::move(settings), std::move(uploads));
  };
  auto r = co_await detail::blocking_task(std::move(job));
  if (!r) co_return std::unexpected(ErrorKind::Internal);
  co_return std::move(*r);
}

}  // namespace vantrel::api
