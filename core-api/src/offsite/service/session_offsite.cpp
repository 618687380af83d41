// The offsite service of a running session: its store jobs and mailbox reads are jobs of the
// session's delivery engine (the mail-state lock, then the store's), awaited from the calling
// blocking thread; message content comes through the session's mail source; local clean-up is
// the session's delete-forever, which leaves held messages in place.

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/api/offsite/offsite_service.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"

namespace vantrel::api::offsite {

namespace {

using proto::ErrorKind;
using SessionRef = std::weak_ptr<Session>;

template <class T>
using JobAnswer = std::expected<T, mail::DeliveryError>;

// Runs `body(MailState&, Store&)` as one engine job from this blocking thread.
template <class T, class Body>
PassAnswer<T> engine_read(const SessionRef& weak, Body body) {
  const SessionHandle session = weak.lock();
  if (!session) return std::unexpected(ErrorKind::NotInitialized);
  auto job = [&body](mail::MailState& state, store::Store& store,
                     const mail::StoreJobEnv&) -> JobAnswer<T> { return body(state, store); };
  auto r = rt::block_on_in_runtime(session->runtime,
                                   mail::engine_job(session_engine(*session), std::move(job)));
  if (!r) return std::unexpected(session_error_kind(r.error()));
  return std::move(*r);
}

// The entry's facts that an archive item shows and that change after arrival.
struct RevisionFields {
  proto::FolderRef folder;
  std::set<std::uint32_t> labels;
  VANTREL_FIELDS(folder, labels)
};

// What an export reads of the mailbox entry, under the mail-state lock.
struct EntryFacts {
  ArchiveSource source;
  Selection selection = Selection::None;
  std::uint64_t revision = 0;
};

EntryFacts entry_facts(const mail::Mailbox& box, const proto::MailItem& item,
                       const OffsitePlan& plan) {
  EntryFacts out;
  out.source.item_id = item.id;
  out.source.thread_id = item.message_id;
  out.source.date = item.date;
  out.source.sent = item.origin == proto::MailOrigin::Sent;
  out.source.folder = folder_display_name(box, item.folder);
  const auto& labels = mail::meta_of(box).labels;
  for (const std::uint32_t label : item.labels) {
    if (auto found = labels.find(label); found != labels.end()) {
      out.source.labels.push_back(found->second.name);
    }
  }
  out.selection = offsite_rules_select(plan.settings.rules, item, box);
  out.revision = offsite_revision(item);
  return out;
}

ArchiveParty party_of(const proto::MailParty& p) {
  return ArchiveParty{p.display_name.str(), p.user_id.str()};
}

// The entry's facts and its opened content; none when the message left the mailbox.
PassSources::Read read_for_export(const SessionRef& weak, const std::string& owner,
                                  const proto::Id16& id, const OffsitePlan& plan) {
  auto facts = engine_read<std::optional<EntryFacts>>(
      weak, [&](mail::MailState& state, store::Store&) -> JobAnswer<std::optional<EntryFacts>> {
        const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
        if (!item) return std::optional<EntryFacts>();
        return entry_facts(state.mailbox, *item, plan);
      });
  // A mailbox that cannot be read now is tried again after the back-off, not dropped.
  if (!facts)
    return std::expected<ExportInput, OffsiteOutcome>(std::unexpect,
                                                      OffsiteOutcome::ContentUnavailable);
  if (!*facts) return std::nullopt;
  const SessionHandle session = weak.lock();
  if (!session) {
    return std::expected<ExportInput, OffsiteOutcome>(std::unexpect,
                                                      OffsiteOutcome::ContentUnavailable);
  }
  const std::shared_ptr<MailSource> source = session_mail_source(*session);
  std::optional<proto::MessageContent> content = source->message_content(id);
  if (!content) {
    return std::expected<ExportInput, OffsiteOutcome>(std::unexpect,
                                                      OffsiteOutcome::ContentUnavailable);
  }
  ExportInput input;
  input.source = std::move((*facts)->source);
  input.selection = (*facts)->selection;
  input.revision = (*facts)->revision;
  input.owner = owner;
  input.source.from = party_of(content->from);
  for (const auto& p : content->to) input.source.to.push_back(party_of(p));
  for (const auto& p : content->cc) input.source.cc.push_back(party_of(p));
  input.source.subject = content->subject.str();
  input.source.text = content->text_body.str();
  input.source.html = content->html_body.str();
  std::uint64_t index = 0;
  for (const auto& a : content->attachments) {
    ArchiveAttachment attachment{a.name.str(), a.mime.str(), a.size, std::nullopt};
    if (input.selection == Selection::WithAttachments) {
      if (auto bytes = source->attachment_bytes(id, index)) {
        attachment.content = proto::Bytes(bytes->begin(), bytes->end());
      }
    }
    input.source.attachments.push_back(std::move(attachment));
    ++index;
  }
  return input;
}

// The messages whose stored copies allow it, deleted forever (held ones stay); the count.
PassAnswer<std::uint32_t> delete_copied(const SessionRef& weak, const std::string& owner,
                                        const OffsitePlan& plan, const CopyMap& records,
                                        const proto::Digest32& digest, std::uint64_t now) {
  const SessionHandle session = weak.lock();
  if (!session) return std::unexpected(ErrorKind::NotInitialized);
  const proto::PolicyDocument policy = session_policy_snapshot(*session);
  const std::vector<std::pair<proto::Id16, proto::OffsiteItem>> copies(records.begin(),
                                                                       records.end());
  const DeletionInput input{&policy, owner, digest,
                            plan.settings.delete_local_after_days.value_or(0), now};
  auto chosen = engine_read<std::vector<proto::Id16>>(
      weak, [&](mail::MailState& state, store::Store&) -> JobAnswer<std::vector<proto::Id16>> {
        return offsite_local_deletions(copies, state.mailbox, input, offsite_revision);
      });
  if (!chosen) return std::unexpected(chosen.error());
  std::uint64_t deleted = 0;
  for (std::size_t at = 0; at < chosen->size(); at += ipc::kTargetIdsMax) {
    ipc::Target target;
    const std::size_t end = std::min(chosen->size(), at + ipc::kTargetIdsMax);
    for (std::size_t i = at; i < end; ++i)
      target.messages.push_back(proto::id16_to_hex((*chosen)[i]));
    auto r = rt::block_on_in_runtime(session->runtime, delete_forever(*session, std::move(target)));
    if (!r) return std::unexpected(r.error());
    deleted += r->deleted;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(deleted, kMax));
}

}  // namespace

std::uint64_t offsite_revision(const proto::MailItem& item) {
  const auto encoded = proto::encode(RevisionFields{item.folder, item.labels});
  if (!encoded) return 0;
  const proto::Digest32 digest = crypto::blake3_hash(*encoded);
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i) out = (out << 8) | digest[i];
  return out;
}

std::shared_ptr<OffsiteService> session_offsite_new(AppSession& app,
                                                    platform::CredentialStoreHandle credentials,
                                                    OffsiteEndpoints endpoints) {
  Session& session = *app.session;
  const SessionRef weak = app.session;
  OffsiteServiceParts parts(session.runtime);
  parts.owner = proto::fmt_user_address(session.own_address);
  parts.clock = session.clock;
  parts.credentials = std::move(credentials);
  parts.endpoints = std::move(endpoints);
  parts.run_store = [weak](const PassSources::StoreBody& body) -> PassAnswer<void> {
    auto r = engine_read<std::monostate>(
        weak, [&](mail::MailState&, store::Store& store) -> JobAnswer<std::monostate> {
          auto done = body(store);
          if (!done) return std::unexpected(mail::DeliveryError::storage(std::move(done.error())));
          return std::monostate{};
        });
    if (!r) return std::unexpected(r.error());
    return {};
  };
  parts.mail.messages = [weak](const OffsitePlan& plan) {
    return engine_read<std::vector<QueueCandidate>>(
        weak, [&](mail::MailState& state, store::Store&) -> JobAnswer<std::vector<QueueCandidate>> {
          const mail::Mailbox& box = state.mailbox;
          const OffsiteSelector selector(plan.settings.rules, box);
          std::vector<QueueCandidate> out;
          out.reserve(box.count);
          for (const auto& shard : box.shards) {
            if (!shard) continue;
            for (const auto& [id, item] : *shard) {
              out.push_back({id, item.date, selector.select(item), offsite_revision(item)});
            }
          }
          return out;
        });
  };
  const std::string owner = parts.owner;
  parts.mail.read_message = [weak, owner](const proto::Id16& id, const OffsitePlan& plan) {
    return read_for_export(weak, owner, id, plan);
  };
  parts.mail.delete_local = [weak, owner](const OffsitePlan& plan, const CopyMap& records,
                                          const proto::Digest32& digest, std::uint64_t now) {
    return delete_copied(weak, owner, plan, records, digest, now);
  };
  auto service = std::make_shared<OffsiteService>(std::move(parts));
  service->set_policy_source([weak]() -> std::optional<proto::PolicyDocument> {
    const SessionHandle s = weak.lock();
    if (!s) return std::nullopt;
    return session_policy_snapshot(*s);
  });
  service->set_org_name_source([weak]() -> std::optional<std::string> {
    const SessionHandle s = weak.lock();
    if (!s) return std::nullopt;
    auto state =
        rt::block_on_in_runtime(s->runtime, records::load_business_state(session_engine(*s)));
    if (!state || !*state) return std::nullopt;
    return business::org_name_copy(**state);
  });
  return service;
}

}  // namespace vantrel::api::offsite
