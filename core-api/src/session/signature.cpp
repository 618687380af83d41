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
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/command_utilities.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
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

namespace {

// The image names the listed signatures refer to.
std::set<std::string> images_referred_to(const ipc::SnippetsView& lists) {
  std::set<std::string> names;
  for (const auto& s : lists.signatures) names.merge(signature::signature_image_refs(s.html));
  return names;
}

// The entry saved under the trimmed name, then the original removed when it names another one.
// The original is compared trimmed with the name: one that differs from the name only in white
// space names the entry being saved, which must not be removed. One that names no entry is
// refused before anything is saved.
compose::ComposeResult<ipc::SignatureItemView> save_signature_entry(
    compose::ComposeStore& store, std::string_view name, std::string_view html,
    const std::optional<std::string>& original) {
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
    if (auto removed = compose::remove_snippet(store, ipc::SnippetKind::Signature, renamed);
        !removed) {
      return std::unexpected(removed.error());
    }
  }
  return std::move(*stored);
}

// The settings with only the pictures the store's signatures refer to, checked.
std::expected<void, ErrorKind> keep_referred_images(const compose::ComposeStore& store,
                                                    proto::SignatureSet& settings) {
  records::prune_signature_images(settings, images_referred_to(compose::snippets_view(store)));
  return records::validate_signature_settings(settings);
}

// Every new-message and reply choice naming `old` (exact bytes) set to `renamed`, or cleared
// when it is none; an identity left with no choice is removed.
void follow_signature(proto::IdentityRecord& identity, const std::string& old,
                      const std::optional<std::string>& renamed) {
  for (auto it = identity.identities.begin(); it != identity.identities.end();) {
    auto& d = it->second;
    for (auto* choice : {&d.new_message, &d.reply}) {
      if (*choice == old) *choice = renamed;
    }
    if (!d.new_message && !d.reply) {
      it = identity.identities.erase(it);
    } else {
      ++it;
    }
  }
}

// The forward entries naming `old` likewise.
void follow_signature(proto::SignatureSet& settings, const std::string& old,
                      const std::optional<std::string>& renamed) {
  for (auto it = settings.forward.begin(); it != settings.forward.end();) {
    if (it->second != old) {
      ++it;
    } else if (renamed) {
      it->second = *renamed;
      ++it;
    } else {
      it = settings.forward.erase(it);
    }
  }
}

// What a signature command stores besides its list: each record only when the command changed
// it, already checked; and how many sync operations its job recorded.
struct SignatureRecords {
  std::optional<proto::SignatureSet> settings;
  std::optional<proto::IdentityRecord> identity;
  std::size_t synced = 0;
  std::vector<ipc::SignatureItemView> listed;  // the list as the operation left it
};

// The session's two records as the operation starts from them, and what it leaves to store.
struct SignatureChange {
  proto::SignatureSet settings;
  proto::IdentityRecord identity;
  SignatureRecords& out;

  // The records that differ from the session's copies, after their checks.
  std::expected<void, ErrorKind> keep(proto::SignatureSet next_settings,
                                      proto::IdentityRecord next_identity) {
    if (next_identity != identity) {
      if (auto ok = records::validate_identity_record(next_identity); !ok) return ok;
      out.identity = std::move(next_identity);
    }
    if (next_settings != settings) {
      if (auto ok = records::validate_signature_settings(next_settings); !ok) return ok;
      out.settings = std::move(next_settings);
    }
    return {};
  }
};

using SignatureOp =
    std::function<compose::ComposeResult<void>(compose::ComposeStore&, SignatureChange&)>;

// The setup view over the given list (the list as a command left it, or as stored).
rt::awaitable<KindResult<SignaturesView>> setup_view_of(
    SessionHandle session, std::vector<ipc::SignatureItemView> signatures) {
  std::vector<std::string> names;
  names.reserve(signatures.size());
  for (const auto& s : signatures) names.push_back(s.name);
  const proto::SignatureSet settings = own_state::signature_settings_snapshot(*session);
  const proto::IdentityRecord identity = own_state::identity_record_snapshot(*session);
  const proto::UserAddress& address = session->identity->own_address;
  std::string user_id = proto::fmt_user_address(address);
  const std::string identities[] = {user_id};
  ipc::ProfileView profile = own_state::build_profile_view(identity, std::move(user_id),
                                                           address.handle, identities, names);

  SignaturesView view;
  view.signatures = std::move(signatures);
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

// The sync values of the changed records, wiped when they go.
struct SyncedValues {
  std::vector<mail::PrefixEntry> entries;
  ~SyncedValues() {
    for (auto& [key, value] : entries) {
      if (value) proto::wipe_bytes(*value);
    }
  }
};

// The changed records' rows, then their values in the sync log ("account/identity",
// "account/signatures"), all steps of the job's transaction. Each record is encoded once: the
// row and the sync value are the same bytes.
std::expected<void, ErrorKind> write_signature_records(SignatureRecords& records,
                                                       mail::MailState& mail, store::Store& st,
                                                       std::uint64_t now) {
  SyncedValues values;
  const auto put = [&](const records::RowSpec& row, std::string_view key,
                       auto encoded) -> std::expected<void, ErrorKind> {
    if (!encoded) return std::unexpected(ErrorKind::Internal);
    values.entries.emplace_back(std::string(key), std::move(*encoded));
    if (!mail::put_app_state(st, records::row_id_of(row), *values.entries.back().second))
      return std::unexpected(ErrorKind::StorageFailed);
    return {};
  };
  if (records.identity) {
    if (auto r = put(records::kIdentityRow, own_state::kIdentityKey,
                     proto::encode_identity_record(*records.identity));
        !r)
      return r;
  }
  if (records.settings) {
    if (auto r = put(records::kSignaturesRow, own_state::kSignaturesKey,
                     proto::encode_signature_set(*records.settings));
        !r)
      return r;
  }
  if (values.entries.empty()) return {};
  auto synced = mail::write_prefix_batch(mail, st, "account/", values.entries, now);
  if (!synced)
    return std::unexpected(session_error_kind(sync_job_error(std::move(synced.error()))));
  records.synced = *synced;
  return {};
}

// One signature command's change in one store job: the operation over the list (in the compose
// frame, under the own-state lock), then the records it changed and their sync values, written in
// the same transaction as the list. A failure of any write keeps none of them and leaves the
// session's copies as they were; once all are stored the copies take the records. Answers the
// list as the change left it.
rt::awaitable<KindResult<std::vector<ipc::SignatureItemView>>> signature_change(
    SessionHandle session, SignatureOp op) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto records = std::make_shared<SignatureRecords>();
  compose::ComposeBody body = [session, records, op = std::move(op)](
                                  compose::ComposeStore& store,
                                  std::uint64_t) -> compose::ComposeResult<void> {
    *records = {};
    SignatureChange change{own_state::signature_settings_snapshot(*session),
                           own_state::identity_record_snapshot(*session), *records};
    auto done = op(store, change);
    if (done) records->listed = compose::snippets_view(store).signatures;
    return done;
  };
  compose::ComposeRows rows = [records](mail::MailState& mail, store::Store& st,
                                        std::uint64_t now) {
    return write_signature_records(*records, mail, st, now);
  };
  auto ran = co_await compose::session_compose_run(session, std::move(body), std::move(rows));
  if (!ran) co_return std::unexpected(ran.error());
  if (records->identity) {
    {
      std::lock_guard lock(session->identity_mutex);
      session->identity_record = std::move(*records->identity);
    }
    mail::signal_change(*session_engine(*session));
  }
  if (records->settings) {
    std::lock_guard lock(session->signatures_mutex);
    session->signature_settings = std::move(*records->settings);
  }
  if (records->synced > 0) session_flag(*session);
  co_return std::move(records->listed);
}

// A command's change, answered with the setup view over the list it left.
rt::awaitable<KindResult<SignaturesView>> signature_command(SessionHandle session, SignatureOp op) {
  auto listed = co_await signature_change(session, std::move(op));
  if (!listed) co_return std::unexpected(listed.error());
  co_return co_await setup_view_of(std::move(session), std::move(*listed));
}

std::vector<std::string> signature_names(const compose::ComposeStore& store) {
  std::vector<std::string> names;
  for (auto& s : compose::snippets_view(store).signatures) names.push_back(std::move(s.name));
  return names;
}

}  // namespace

rt::awaitable<KindResult<ipc::SignatureItemView>> signature_save_job(
    SessionHandle session, std::string name, std::string html, std::optional<std::string> original,
    std::optional<proto::SignatureSet> settings) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  ComposeOp<ipc::SignatureItemView> save =
      [name = std::move(name), html = std::move(html), original = std::move(original),
       settings = std::move(settings)](
          compose::ComposeStore& store,
          std::uint64_t) -> compose::ComposeResult<ipc::SignatureItemView> {
    auto stored = save_signature_entry(store, name, html, original);
    if (!stored) return stored;
    // A refusal here leaves the list as it was (the frame commits only a success).
    if (settings) {
      proto::SignatureSet kept = *settings;
      if (auto ok = keep_referred_images(store, kept); !ok) return std::unexpected(ok.error());
    }
    return stored;
  };
  co_return co_await compose::session_compose<ipc::SignatureItemView>(std::move(session),
                                                                      std::move(save));
}

rt::awaitable<KindResult<std::set<std::string>>> signature_images_in_use(SessionHandle session) {
  auto lists = co_await signature_list_job(std::move(session));
  if (!lists) co_return std::unexpected(lists.error());
  co_return images_referred_to(*lists);
}

rt::awaitable<KindResult<SignaturesView>> signature_setup_view(SessionHandle session) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto lists = co_await signature_list_job(session);
  if (!lists) co_return std::unexpected(lists.error());
  co_return co_await setup_view_of(std::move(session), std::move(lists->signatures));
}

rt::awaitable<KindResult<void>> signature_delete_job(SessionHandle session, std::string name) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  ComposeOp<void> remove = [name = std::move(name)](compose::ComposeStore& store,
                                                    std::uint64_t) -> compose::ComposeResult<void> {
    return compose::remove_snippet(store, ipc::SnippetKind::Signature, name);
  };
  co_return co_await compose::session_compose<void>(std::move(session), std::move(remove));
}

rt::awaitable<KindResult<void>> save_signature_settings(SessionHandle session,
                                                        proto::SignatureSet settings) {
  if (auto ok = records::validate_signature_settings(settings); !ok)
    co_return std::unexpected(ok.error());
  // The operation is a named local: GCC 12 destroys a temporary of a co_await expression twice.
  SignatureOp store = [settings = std::move(settings)](
                          compose::ComposeStore&,
                          SignatureChange& change) -> compose::ComposeResult<void> {
    change.out.settings = settings;
    return {};
  };
  auto changed = co_await signature_change(std::move(session), std::move(store));
  if (!changed) co_return std::unexpected(changed.error());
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
  SignatureOp follow = [old = std::move(old), renamed = std::move(renamed)](
                           compose::ComposeStore&,
                           SignatureChange& change) -> compose::ComposeResult<void> {
    proto::IdentityRecord identity = change.identity;
    proto::SignatureSet settings = change.settings;
    follow_signature(identity, old, renamed);
    follow_signature(settings, old, renamed);
    return change.keep(std::move(settings), std::move(identity));
  };
  auto changed = co_await signature_change(std::move(session), std::move(follow));
  if (!changed) co_return std::unexpected(changed.error());
  co_return KindResult<void>{};
}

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
  // The pictures are taken in over an empty set: the job's operation adds them to the settings
  // as it finds them, and the picture set is not copied for the upload. The set is a named
  // local: GCC 12 destroys a temporary argument of a co_await expression twice.
  proto::SignatureSet taken_in;
  auto upload = signature_upload_job(std::move(taken_in), std::move(uploads));
  auto uploaded = co_await std::move(upload);
  if (!uploaded) co_return std::unexpected(uploaded.error());
  std::string html = signature::signature_inline_images(input.html, uploaded->renames);
  SignatureOp save =
      [name = std::move(name), html = std::move(html), original = std::move(input.original),
       images = std::move(uploaded->settings.images)](
          compose::ComposeStore& store, SignatureChange& change) -> compose::ComposeResult<void> {
    auto saved = save_signature_entry(store, name, html, original);
    if (!saved) return std::unexpected(saved.error());
    proto::SignatureSet settings = change.settings;
    // Pictures are named after their content: one held under a name already is the same.
    settings.images.insert(images.begin(), images.end());
    proto::IdentityRecord identity = change.identity;
    if (original) {
      const std::string old(proto::trim_white_space(*original));
      if (old != saved->name) {
        follow_signature(identity, old, saved->name);
        follow_signature(settings, old, saved->name);
      }
    }
    if (auto ok = keep_referred_images(store, settings); !ok) return std::unexpected(ok.error());
    return change.keep(std::move(settings), std::move(identity));
  };
  co_return co_await signature_command(std::move(session), std::move(save));
}

rt::awaitable<KindResult<SignaturesView>> signature_delete(SessionHandle session,
                                                           std::string name) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  SignatureOp remove = [name = std::string(proto::trim_white_space(name))](
                           compose::ComposeStore& store,
                           SignatureChange& change) -> compose::ComposeResult<void> {
    if (auto removed = compose::remove_snippet(store, ipc::SnippetKind::Signature, name); !removed)
      return removed;
    proto::IdentityRecord identity = change.identity;
    proto::SignatureSet settings = change.settings;
    follow_signature(identity, name, std::nullopt);
    follow_signature(settings, name, std::nullopt);
    if (auto ok = keep_referred_images(store, settings); !ok) return std::unexpected(ok.error());
    return change.keep(std::move(settings), std::move(identity));
  };
  co_return co_await signature_command(std::move(session), std::move(remove));
}

rt::awaitable<KindResult<SignaturesView>> signature_set_options(SessionHandle session,
                                                                proto::Placement placement,
                                                                proto::WorkDetails details) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  SignatureOp options = [placement, details = std::move(details)](
                            compose::ComposeStore&,
                            SignatureChange& change) -> compose::ComposeResult<void> {
    proto::SignatureSet settings = change.settings;
    if (auto refused = records::apply_signature_options(settings, placement, details))
      return std::unexpected(*refused);
    return change.keep(std::move(settings), change.identity);
  };
  co_return co_await signature_command(std::move(session), std::move(options));
}

rt::awaitable<KindResult<SignaturesView>> signature_set_defaults(SessionHandle session,
                                                                 std::string identity,
                                                                 DefaultsView defaults) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  SignatureOp set = [identity = std::move(identity), defaults = std::move(defaults),
                     own = proto::fmt_user_address(session->identity->own_address)](
                        compose::ComposeStore& store,
                        SignatureChange& change) -> compose::ComposeResult<void> {
    const std::vector<std::string> names = signature_names(store);
    const std::string identities[] = {own};
    // A forward choice must name a saved signature too; checked before anything is stored.
    if (defaults.forward && std::find(names.begin(), names.end(), *defaults.forward) == names.end())
      return std::unexpected(ErrorKind::NotFound);
    proto::IdentityRecord record = change.identity;
    const proto::SignatureDefaults choice{defaults.new_message, defaults.reply};
    if (auto changed =
            own_state::update_signature_defaults(record, identity, choice, identities, names);
        !changed) {
      return std::unexpected(changed.error());
    }
    proto::SignatureSet settings = change.settings;
    if (defaults.forward) {
      settings.forward.insert_or_assign(identity, *defaults.forward);
    } else {
      settings.forward.erase(identity);
    }
    return change.keep(std::move(settings), std::move(record));
  };
  co_return co_await signature_command(std::move(session), std::move(set));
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
