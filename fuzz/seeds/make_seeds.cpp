// Writes the committed seed corpora of the fuzz targets: fuzz/corpus/<target>/<seed name>, from
// the project's own encoders. Every random value comes from a fixed deterministic source, so the
// same tree always writes the same files; scripts/fuzz checks that the committed corpora are what
// this program writes.
//
//   make-fuzz-seeds <corpus directory>
#include "corpora.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/delivery/ratchet_session.hpp"
#include "vantrel/crypto/deployment/deployment_keys.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/directory/vrf.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/billing/service_bodies.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/delivery/control_message.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/proto/delivery/relay_message.hpp"
#include "vantrel/proto/deployment/builtin_deployment.hpp"
#include "vantrel/proto/deployment/deployment_validation.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/device/enrollment.hpp"
#include "vantrel/proto/device/pairing_code.hpp"
#include "vantrel/proto/device/push_token.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/account_delete.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/mail/draft_attachment.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/org/policy_service.hpp"
#include "vantrel/proto/presence/presence_messages.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/store/backup.hpp"
#include "vantrel/store/sealed_envelope.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/ratchet_parties.hpp"
#include "vantrel/testing/sample_record.hpp"

namespace vantrel::fuzz_seeds {

// Seeds of the binary record readers: each record the target reads, in its default form and,
// for a record that holds one of several alternatives, once per alternative.

template <class T, std::size_t I = 0, class V>
void each_alternative(Corpora& c, const std::string& target, const std::string& name, V T::*field,
                      const Bytes& prefix = {}) {
  if constexpr (I < std::variant_size_v<V>) {
    // A fresh record for each index keeps the remaining fields at their defaults, so the seeds of
    // one call differ only in the alternative.
    T record{};
    // Choosing by index rather than by type also works when two alternatives have the same type.
    record.*field = V(std::in_place_index<I>);
    // The number in the name is the position in the variant, so reordering the alternatives
    // changes what an existing seed name holds.
    c.add_versioned(target, name + "-" + std::to_string(I), record, prefix);
    each_alternative<T, I + 1>(c, target, name, field, prefix);
  }
}

// Each block fills one target. Where the seeds of a target need to say which record they hold, a
// selector byte comes first, passed as the last argument of add_versioned or written by hand when
// the bytes come from another encoder. Blocks that generate keys draw from the source installed in
// main, one after the other, so an added draw alters the keys of the blocks after it.
void record_seeds(Corpora& c) {
  {
    const std::string t = "fuzz-versioned-sample";
    c.add_versioned(t, "default", testing::SampleRecord{});
  }
  {
    // Flags and piece size, then a stream of frames: each a 4-byte big-endian length and its body.
    const std::string t = "fuzz-frame-reader";
    // Two flag values and three piece sizes make six seeds, and the stream behind the first two
    // bytes is the same in all of them.
    for (std::uint8_t flags : {0, 1}) {
      for (std::uint8_t piece : {0, 3, 255}) {
        Bytes s = {flags, piece};
        for (std::uint8_t len : {0, 1, 5}) {
          // Every length fits in the last of the four big-endian bytes. Lengths 0, 1 and 5 take 4,
          // 5 and 9 bytes with their heads, so a seed is 2 + 18 = 20 bytes long.
          s.insert(s.end(), {0, 0, 0, len});
          // This is the overload that takes a count and a value: it appends len copies of 0x61,
          // and nothing at all for the empty frame.
          s.insert(s.end(), len, 0x61);
        }
        c.add(t, "frames-" + std::to_string(flags) + "-" + std::to_string(piece), s);
      }
    }
  }
  {
    const std::string t = "fuzz-identity-records";
    c.add_versioned(t, "device-list-entry", proto::DeviceListEntry{}, {0});
    c.add_versioned(t, "device-list", proto::DeviceList{}, {1});
    c.add_versioned(t, "prekey-bundle", proto::PreKeyBundle{}, {2});
    c.add_versioned(t, "prekey-bundle-list", proto::PreKeyBundleList{}, {3});
    c.add_versioned(t, "contact-card", proto::ContactCard{}, {4});
    c.add_versioned(t, "introduction", proto::Introduction{}, {5});
    each_alternative(c, t, "contact-proof", &proto::ContactProof::value, {6});
    c.add_versioned(t, "contact-request", proto::ContactRequest{}, {7});
    // The texts are a lower-case address, the same one in capitals with a trailing space, and a
    // bare name with no second part.
    for (std::string_view text : {"alice.7k2m-9qpr-x4td", "Alice.7K2M-9QPR-X4TD ", "bob"}) {
      // substr stops at the end of a short text, so "bob" gives text-bob. The selector 8 stands in
      // a literal of its own, joined to the text at run time.
      c.add_text(t, "text-" + std::string(text.substr(0, 5)), "\x08" + std::string(text));
    }
  }
  each_alternative(c, "fuzz-delivery-frame", "frame", &proto::DeliveryFrame::kind);
  {
    const std::string t = "fuzz-archive-frame";
    each_alternative(c, t, "frame", &proto::ArchiveFrame::kind);
    proto::ArchiveFrame chunk{proto::ArchiveChunkFrame{}};
    // The default chunk seeded above has no data of its own choosing; this one gets 300 bytes, a
    // length that no longer fits in one byte. The bytes pass through the field type's checked
    // constructor.
    std::get<proto::ArchiveChunkFrame>(chunk.kind).data =
        value_or_exit(decltype(proto::ArchiveChunkFrame::data)::from(Bytes(300, 0x5c)), "chunk");
    c.add_versioned(t, "chunk-bytes", chunk);
    // A default refusal is already among the alternatives; this one carries kMax as its reason
    // instead.
    c.add_versioned(
        t, "refusal-last-reason",
        proto::ArchiveFrame{proto::ArchiveRefusalFrame{{proto::ArchiveRefusalReason::kMax}}});
  }
  each_alternative(c, "fuzz-control-message", "message", &proto::ControlMessage::message);
  each_alternative(c, "fuzz-presence-message", "message", &proto::PresenceServerMessage::message);
  each_alternative(c, "fuzz-relay-message", "message", &proto::RelayMessage::message);
  {
    const std::string t = "fuzz-enroll-message";
    each_alternative(c, t, "message", &proto::EnrollMessage::message);
    c.add_versioned(t, "payload", proto::EnrollPayload{});
  }
  {
    const std::string t = "fuzz-own-state-records";
    c.add_versioned(t, "follow-ups", proto::FollowUps{});
    c.add_versioned(t, "invite-answers", proto::InviteAnswers{});
    c.add_versioned(t, "contact-notes", proto::ContactNotes{});
    c.add_versioned(t, "contact-groups", proto::ContactGroups{});
    // Filters have an encoder of their own, so the finished bytes are added directly and not
    // through add_versioned.
    c.add(t, "filters", value_or_exit(proto::encode_filters(proto::MailFilters{}), "filters"));
  }
  {
    const std::string t = "fuzz-outbox-rows";
    c.add_versioned(t, "message", proto::OutboxMessage{});
    c.add_versioned(t, "recipient", proto::OutboxRecipient{});
    c.add_versioned(t, "reach", proto::OutboxReach{});
    c.add_versioned(t, "attachments", proto::OutboxAttachments{});
    c.add_versioned(t, "envelope", proto::OutboxEnvelope{});
  }
  {
    const std::string t = "fuzz-mail-records";
    c.add_versioned(t, "content", proto::MessageContent{}, {0});
    c.add_versioned(t, "message-record", proto::MessageRecord{}, {1});
    // The record is laid out by hand as zero bytes. The extra byte leaves room for the selector at
    // index 0, so setting it does not overwrite any of the 82 record bytes. The parentheses
    // matter: braces would make a vector of two elements.
    Bytes key_record(1 + 82, 0x00);  // the selector, then a record without its bcc list
    key_record[0] = 2;
    c.add(t, "key-record", key_record);
    c.add_versioned(t, "sent-copy", proto::SentCopy{}, {3});
    c.add_versioned(t, "stranger", proto::StrangerValue{}, {4});
    c.add_versioned(t, "folder-label", proto::FolderLabelValue{7}, {5});
    c.add_versioned(t, "retention-entry", proto::RetentionEntry{}, {6});
    c.add_versioned(t, "mail-record", proto::MailRecord{}, {7});
    c.add_versioned(t, "tombstone", proto::TombstoneRecord{}, {8});
    c.add_versioned(t, "privacy", proto::MailPrivacy{}, {9});
    // encode_mailbox_meta returns finished bytes, so the selector 10 is put in front by hand,
    // where the records above pass it as a prefix. The retention record below is built the same
    // way with 11.
    Bytes meta = {10};
    const Bytes meta_row = value_or_exit(proto::encode_mailbox_meta({}), "mailbox meta");
    meta.insert(meta.end(), meta_row.begin(), meta_row.end());
    c.add(t, "mailbox-meta", meta);
    Bytes retention = {11};
    const Bytes retention_row =
        value_or_exit(proto::encode_retention_record({}), "retention record");
    retention.insert(retention.end(), retention_row.begin(), retention_row.end());
    c.add(t, "retention", retention);
  }
  {
    const std::string t = "fuzz-pq-inputs";
    const auto identity = value_or_exit(crypto::generate_identity_key(), "identity key");
    const auto pk = crypto::hybrid_public_key_to_bytes(identity.public_key());
    // The selector is followed by the bytes of a real generated key, whereas zeros-1 below has the
    // same selector with zeros behind it.
    Bytes key = {1};
    key.insert(key.end(), pk.begin(), pk.end());
    c.add(t, "public-key", key);
    for (std::uint8_t pick = 0; pick < 4; ++pick) {
      // 65 bytes are the selector and 64 zeros, so each of the selectors 0 to 3 gets a body of the
      // same length.
      Bytes zeros(65, 0);
      zeros[0] = pick;
      c.add(t, "zeros-" + std::to_string(pick), zeros);
    }
    // The selector must stay in a literal of its own: a hex escape takes every hex digit that
    // follows, so "\x04abandon" would absorb the letters a, b and a. The phrase has twelve words,
    // and its last word satisfies the BIP-39 checksum.
    c.add_text(t, "phrase",
               "\x04"
               "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
               "abandon about");
  }
  {
    const std::string t = "fuzz-device-secrets";
    // Each pass generates a new key set, so the two seeds differ in their keys as well as in the
    // time they were made for.
    for (std::uint64_t now : {1'700'000'000ull, 1'800'000'000ull}) {
      auto set = value_or_exit(crypto::generate_device_key_set(now), "device key set");
      auto record = value_or_exit(crypto::encode_device_secrets(set), "device secrets");
      // The encoded secrets are copied by iterator into a plain Bytes, the type the corpus takes.
      c.add(t, "set-" + std::to_string(now), Bytes(record.begin(), record.end()));
    }
  }
  {
    const std::string t = "fuzz-directory-records";
    c.add_versioned(t, "error", proto::DirectoryErrorBody{}, {0});
    c.add_versioned(t, "lookup", proto::LookupAnswer{}, {1});
    c.add_versioned(t, "support-contact", proto::SupportContactAnswer{}, {2});
    c.add_versioned(t, "sponsorship", proto::SponsorshipAnswer{}, {3});
    c.add_versioned(t, "binding-offers", proto::BindingOffersAnswer{}, {4});
    c.add_versioned(t, "domain", proto::DomainAnswer{}, {5});
    c.add_versioned(t, "environment", proto::EnvironmentAnswer{}, {6});
    c.add_versioned(t, "kt-changes", proto::KtChangesAnswer{}, {7});
    c.add_versioned(t, "tombstone", proto::TombstoneAnswer{}, {8});
    c.add_versioned(t, "removal", proto::RemovalAnswer{}, {9});
  }
  {
    // text_seeds adds to this target too, so names must stay distinct across both functions.
    const std::string t = "fuzz-billing-bodies";
    c.add_versioned(t, "anchor", proto::AnchorRecord{});
    c.add_versioned(t, "since-cursor", proto::SinceCursor{});
    c.add_versioned(t, "push-token", proto::PushToken{});
    c.add_versioned(t, "sponsor-upgrade", proto::SponsorUpgrade{});
    c.add_versioned(t, "policy-receipts", proto::PolicyReceiptList{});
  }
  {
    const std::string t = "fuzz-directory-answers";
    c.add_versioned(t, "empty", proto::EmptyAnswer{});
    c.add_versioned(t, "config", proto::ConfigAnswer{});
    // The designated initialiser changes a single field, so this seed and the default one differ
    // only in the difficulty.
    c.add_versioned(t, "config-hard", proto::ConfigAnswer{.pow_difficulty = 20});
    c.add_versioned(t, "handle-check", proto::HandleCheckAnswer{});
    c.add_versioned(t, "handle-check-free", proto::HandleCheckAnswer{.available = true});
    c.add_versioned(t, "handle-reservation", proto::HandleReservationAnswer{});
    c.add_versioned(t, "register", proto::RegisterAnswer{});
    c.add_versioned(t, "org-address", proto::OrgAddressAnswer{});
    c.add_versioned(t, "account-delete-receipt", proto::AccountDeleteReceipt{});
    c.add_versioned(t, "kt-key", proto::KtKeyAnswer{});
    c.add_versioned(t, "kt-latest", proto::KtEpoch{});
  }
  {
    const std::string t = "fuzz-account-rows";
    proto::ProfileRecord profile;
    profile.display_name = "Alice";
    profile.avatar = bytes_of("png");
    c.add(t, "identity", value_or_exit(proto::encode_profile_record(profile), "profile"));
    c.add(t, "identity-empty", value_or_exit(proto::encode_profile_record({}), "profile"));
    c.add(t, "signatures", value_or_exit(proto::encode_signature_set({}), "signatures"));
    c.add(t, "sponsor-state", value_or_exit(proto::encode_sponsor_state({}), "sponsor state"));
    proto::AppLockRecord lock;
    lock.auto_lock_minutes = 5;
    // Salt and verifier are fillers of 16 and 32 bytes and match no code. Records made from an
    // actual PIN and password are filed under fuzz-crypto-rows further down.
    lock.salt = Bytes(16, 1);
    lock.verifier = Bytes(32, 2);
    c.add(t, "engine-settings", proto::encode_engine_settings(lock));
    c.add(t, "engine-settings-empty", proto::encode_engine_settings({}));
    c.add(t, "pref-appearance", proto::encode_pref(proto::AppearancePrefs{}));
    c.add(t, "pref-notify", proto::encode_pref(proto::NotifyPrefs{}));
    c.add(t, "pref-discovery", proto::encode_pref(proto::Discovery{.qr_code = true}));
    c.add(t, "pref-disappear", proto::encode_pref(proto::DisappearPrefs{}));
    c.add(t, "pref-searches", proto::encode_pref(proto::SearchesPrefs{}));
    c.add(t, "pref-pinned", proto::encode_pref(proto::PinnedSearchesPrefs{{1, 2, 3}}));
    c.add(t, "pref-safety",
          proto::encode_pref(proto::SafetyPrefs{std::nullopt, {}, false, std::nullopt}));
    c.add(t, "pref-personal-code", proto::encode_pref(proto::PersonalCodePrefs{}));
    c.add(t, "pref-legal", proto::encode_pref(proto::LegalPrefs{}));
    c.add(t, "pref-notices", proto::encode_pref(proto::NoticesPrefs{3, {"a", "b"}}));
    c.add(t, "pref-flag", proto::encode_pref(proto::PrefFlag{true}));
    proto::DraftAttachment attachment;
    attachment.id = 1;
    attachment.name = "a.txt";
    attachment.mime = "text/plain";
    attachment.size = 3;
    // One id goes with the one attachment, so the encoded list has a list nested inside its
    // element.
    attachment.blob_ids = {proto::Id16{}};
    c.add(t, "draft-attachments",
          value_or_exit(proto::encode(std::vector<proto::DraftAttachment>{attachment}), "list"));
    proto::SyncedDraftAttachment synced;
    synced.id = 2;
    synced.name = "b.bin";
    synced.data = bytes_of("abc");
    c.add(t, "synced-draft-attachments",
          value_or_exit(proto::encode(std::vector<proto::SyncedDraftAttachment>{synced}), "list"));
    // The two ids are equal, so the list contains a duplicate.
    c.add(t, "id-list",
          value_or_exit(proto::encode(std::vector<proto::Id16>{proto::Id16{}, proto::Id16{}}),
                        "list"));
  }
  {
    const std::string t = "fuzz-crypto-rows";
    // A default session may have no encoding. The result is tested here and the seed left out in
    // that case, where the other encoders go through value_or_exit.
    auto session = crypto::encode_ratchet_session(crypto::RatchetSession{});
    if (session) c.add(t, "ratchet-session-empty", Bytes(session->begin(), session->end()));
    // Both sides of an agreed session, and the responder after opening a message.
    const testing::Party alice = testing::Party::make("alice");
    const testing::Party bob = testing::Party::make("bob");
    testing::SessionPair pair = testing::agree(alice, bob);
    // Both sides are stored before any message passes between them. Opening the message changes
    // pair.b, so moving these lines below the exchange would make the responder seed equal to the
    // opened one.
    c.add(t, "ratchet-session-initiator", testing::stored(pair.a));
    c.add(t, "ratchet-session-responder", testing::stored(pair.b));
    auto message =
        value_or_exit(crypto::ratchet_encrypt(pair.a, testing::text("seed"), testing::kT0), "seal");
    // The opened text is not needed. The call is made for its effect on pair.b, and value_or_exit
    // makes sure the message really opened before that state is stored.
    value_or_exit(crypto::ratchet_decrypt(pair.b, message, bob.lookup()), "open");
    c.add(t, "ratchet-session-opened", testing::stored(pair.b));
    for (auto method : {proto::LockMethod::Pin, proto::LockMethod::Password}) {
      // Each method gets a secret of its own kind, digits for the PIN and words for the password,
      // and both records use the same remaining settings.
      auto record = value_or_exit(
          crypto::make_app_lock_record(
              method, method == proto::LockMethod::Pin ? "123456" : "correct horse", 5, false),
          "app lock record");
      // The name contains the enumerator's number, so renumbering LockMethod would rename these
      // seeds.
      c.add(t, "app-lock-" + std::to_string(static_cast<int>(method)),
            proto::encode_engine_settings(record));
    }
  }
}

// Seeds of the text readers: texts the project's writers make, and the texts of faults found
// before (kept as reproducers).

// The text `encode` makes of a default record, or the bare prefix when the default does not
// make one (the fuzzer then starts from the prefix).
template <class T, class Encode>
void link_text(Corpora& c, const std::string& target, const std::string& name,
               std::string_view prefix, Encode encode) {
  // The result is tested before it is read. If a default record that had no text later gains one,
  // the seed of the same name changes from the bare prefix to the full text.
  auto text = encode(T{});
  c.add_text(target, name, text ? std::string(*text) : std::string(prefix));
}

// A deployment text: the root keys, then `rest`.
std::string deployment(std::string_view mode, std::string_view rest) {
  // The mode is placed between quotes without escaping, so it must not contain a quote or a
  // backslash. In TOML, keys in rest that come before its first table header still belong to the
  // root table.
  return "version = 1\nname = \"seed\"\nmode = \"" + std::string(mode) + "\"\n" + std::string(rest);
}

// Some targets here also get seeds from record_seeds, so a new name has to be free in both
// functions. Texts that a reader must accept are parsed back before they are filed, and
// Corpora::fail is called when the reader refuses them.
void text_seeds(Corpora& c) {
  {
    const std::string t = "fuzz-url-and-addresses";
    // In the idna text the c is written as \x63, because a plain c after \xbc would be read as
    // another digit of that escape. The bytes c3 bc are the UTF-8 form of ü, so the host is
    // bücher.example.
    for (auto [name, text] : std::initializer_list<std::pair<const char*, std::string_view>>{
             {"https", "https://dir.example.test/v1/lookup?x=1#f"},
             {"wss", "wss://presence.example.test:8443/v1/presence"},
             {"ipv6", "https://[::1]:443/"},
             {"ipv4", "http://127.0.0.1:8080/a/../b"},
             {"idna", "https://b\xc3\xbc\x63her.example/"},
             {"relative", "../a?b"},
             {"mail", "alice@example.test"},
             {"mail-quoted", "\"a b\"@example.test"},
             {"domain", "example.test"},
             {"discovery", "v=vantrel1; directory=https://dir.example.test"}}) {
      c.add_text(t, name, text);
    }
  }
  {
    const std::string t = "fuzz-link-texts";
    link_text<proto::OrgAdminRequest>(
        c, t, "org-admin", proto::kOrgAdminTextPrefix,
        [](const auto& r) { return proto::encode_org_admin_text(r); });
    link_text<proto::OrgSyncRecord>(c, t, "org-sync", proto::kOrgSyncTextPrefix,
                                    [](const auto& r) { return proto::encode_org_sync_text(r); });
    link_text<proto::OrgGrant>(c, t, "org-grant", proto::kOrgGrantTextPrefix,
                               [](const auto& r) { return proto::encode_org_grant_text(r); });
    link_text<proto::OrgRekey>(c, t, "org-rekey", proto::kOrgRekeyTextPrefix,
                               [](const auto& r) { return proto::encode_org_rekey_text(r); });
    // Both kinds share the record types Invitation and JoinRequest, and the kind passed to the
    // encoder decides the text. Each tuple therefore keeps a kind together with its own two
    // prefixes; a mismatch would go unnoticed whenever link_text falls back to the prefix. The
    // seeds are org-invite, org-join, family-invite and family-join.
    for (auto [kind, invite_prefix, join_prefix, name] :
         {std::tuple{proto::InviteKind::Organisation, proto::kOrgInviteTextPrefix,
                     proto::kOrgJoinTextPrefix, "org"},
          std::tuple{proto::InviteKind::Family, proto::kFamilyInviteTextPrefix,
                     proto::kFamilyJoinTextPrefix, "family"}}) {
      link_text<proto::Invitation>(c, t, std::string(name) + "-invite", invite_prefix,
                                   [kind](const auto& r) { return encode_invite_text(r, kind); });
      link_text<proto::JoinRequest>(c, t, std::string(name) + "-join", join_prefix,
                                    [kind](const auto& r) { return encode_join_text(r, kind); });
    }
    c.add_versioned(t, "account-delete", proto::AccountDeleteStatement{});
    link_text<proto::IntroducedCardBody>(c, t, "introduction", proto::kIntroductionTextPrefix,
                                         [](const auto& r) { return proto::introduction_text(r); });
    // The address takes its fingerprint from the first 8 bytes of this digest, and the link
    // receives the same digest, so the two agree.
    proto::Digest32 digest{};
    digest.fill(0x42);
    const std::array<std::uint8_t, 16> key{7};
    proto::InviteLink link = proto::invite_link_new(
        proto::UserAddress{"alice", proto::fingerprint_from_prefix(
                                        std::span<const std::uint8_t, 8>(digest.data(), 8))},
        digest, key);
    c.add_text(t, "invite-app", proto::format_invite_link(link, "vantrel"));
    // The expiry is set only after the app link has been formatted, so only the web link is
    // written with this time. Swapping the steps would give it to both.
    link.expires_at = 1'800'000'000;
    c.add_text(t, "invite-web", proto::format_invite_web_link(link, "https://links.example"));
  }
  {
    const std::string t = "fuzz-billing-bodies";
    c.add_text(t, "sso-link", proto::org_sso_link_text(proto::Id16{1, 2, 3}));
    c.add_text(t, "sponsor-invite", proto::kSponsorInvitePrefix);
    for (std::string_view json : {"\"billing\"", "\"high\"", "\"open\""}) {
      // The name drops the two quotes while the seed keeps them: "high" with its quotes has 6
      // characters, and substr(1, 4) leaves high.
      c.add_text(t, "json-" + std::string(json.substr(1, json.size() - 2)), json);
    }
  }
  {
    const std::string t = "fuzz-proto-texts";
    proto::PairingCode code;
    code.device_id = proto::Id16{7};
    code.expires_at = 1'800'000'000;
    const auto pairing =
        value_or_exit(proto::pairing_code_text(code, proto::kPairingScheme), "pairing");
    // The text must read back under the scheme it was written with, so that the fuzzer starts from
    // a code the parser accepts.
    if (!proto::parse_pairing_code(pairing, proto::kPairingScheme)) Corpora::fail(t, "pairing");
    c.add_text(t, "pairing-code", pairing);
    // The same code with a space before it and a newline after it, for the handling of surrounding
    // blanks.
    c.add_text(t, "pairing-code-padded",
               " " +
                   value_or_exit(proto::pairing_code_text(code, proto::kPairingScheme), "pairing") +
                   "\n");
    link_text<proto::ArchiveNodeCard>(
        c, t, "archive-node", proto::kArchiveNodeTextPrefix,
        [](const auto& r) { return proto::encode_archive_node_text(r); });
    // The loop walks the numeric values from 0 up to and including SponsoredReplyOnly, so it
    // relies on the tiers being numbered without gaps. A tier placed after SponsoredReplyOnly gets
    // no seed until this bound is moved.
    for (std::uint32_t i = 0; i <= static_cast<std::uint32_t>(proto::PlanTier::SponsoredReplyOnly);
         ++i) {
      const auto tier = static_cast<proto::PlanTier>(i);
      c.add_text(t, "tier-" + std::string(proto::tier_name(tier)), proto::tier_name(tier));
    }
    for (auto interval : {proto::BillingInterval::Monthly, proto::BillingInterval::Yearly}) {
      const auto name = proto::billing_interval_name(interval);
      c.add_text(t, "interval-" + std::string(name), name);
    }
  }
  {
    const std::string t = "fuzz-crypto-rows";
    link_text<proto::ArchiveNodeCard>(
        c, t, "archive-node-unsigned", proto::kArchiveNodeTextPrefix,
        [](const auto& r) { return proto::encode_archive_node_text(r); });
    // A card signed by its node, which the verifying reader accepts.
    const auto node_key = value_or_exit(crypto::generate_identity_key(), "node key");
    std::array<std::uint8_t, crypto::kKemSeedLen> kem_seed{};
    // The KEM key comes from a fixed seed and takes nothing from the random source; only the
    // node's identity key is generated.
    kem_seed.fill(3);
    proto::ArchiveNodeCard card;
    card.org_id.fill(1);
    card.node.kind = proto::DeviceKind::Archive;
    card.node.identity_key = node_key.public_key();
    // The device id is derived from the same public key that the card names as its identity key,
    // so the two fields belong together.
    card.node.device_id = crypto::device_id_of_key(node_key.public_key());
    card.kem_key = crypto::kem_keypair_from_seed(kem_seed).public_key();
    card.stamp = 1'700'000'000;
    // Signing comes last, once every field is set, because a change made afterwards would no
    // longer match the signature. The signed card replaces the unsigned one.
    card = value_or_exit(crypto::sign_archive_node_card(node_key, card), "archive card");
    const auto card_text = value_or_exit(proto::encode_archive_node_text(card), "card text");
    if (!crypto::parse_archive_node_text(card_text)) Corpora::fail(t, "archive-node");
    c.add_text(t, "archive-node", card_text);
    // The same text also goes to the target that reads without checking the signature. It needs
    // another name there, since archive-node is already taken by the default card.
    c.add_text("fuzz-proto-texts", "archive-node-signed", card_text);
  }
  {
    const std::string t = "fuzz-deployment-text";
    c.add_text(t, "builtin", config::builtin_deployment_text());
    c.add_text(t, "minimal", deployment("federated", ""));
    // The root lines must come before the first header, or they would belong to that table. Their
    // values mix a boolean, a float, a date, a multi-line string and inline tables inside an
    // array; the tables below them use literal strings.
    c.add_text(
        t, "every-table",
        deployment("federated",
                   "insecure_local_transport = true\n"
                   "endpoints.discovery = { any = [1, 2.5, { deep = true }] }\n"
                   "trust = { discovery_measurements = 1979-05-27, kt_keys = \"\"\"k\"\"\" }\n"
                   "[endpoints]\ndirectory = 'https://d.test'\n"
                   "presence = 'wss://p.test/v1/presence'\nrelays = ['https://r.test']\n"
                   "[federation]\nenabled = true\ndomains = ['example.test']\n"
                   "[support]\nuser_id = 'u'\nrequests_per_day = 3\n"
                   "[portal]\ncheckout = 'embedded'\n"
                   "[updates]\nmode = 'off'\n"
                   "[operations]\ntenant = 't'\n"
                   "[contacts]\ninvite_link_base = 'https://i.test/'\n"
                   "[environment]\nkt_anchors = []\n"));
    c.add_text(t, "sovereign",
               deployment("sovereign",
                          "[endpoints]\ndirectory = \"https://dir.example.test\"\n"
                          "presence = \"wss://presence.example.test/v1/presence\"\n"
                          "relays = [\"https://relay.example.test\"]\n"));
    c.add_text(t, "strings",
               deployment("federated",
                          "# it's \"quoted\" '''\n[endpoints]\n"
                          "directory = \"\"\"https://d.test\"\"\"\"\"\n"
                          "billing = '''https://b.test''''\n"
                          "policy = \"https://p.test/\\u0041\\\"\"\n"));
    // 61 inline tables surround one array, which makes 62 levels inside the value. The two counts
    // of 61 must stay equal, or the brackets no longer balance.
    c.add_text(t, "nesting-at-bound",
               deployment("federated", "endpoints.discovery = " + chain("{ a = ", 61) + "[1]" +
                                           chain("}", 61) + "\n"));
    // The guard's two bypasses: a literal string closed by four quotes hiding a long dotted key,
    // and nesting built up over the lines of a multi-line array.
    c.add_text(t, "repro-four-quotes",
               deployment("federated", "endpoints.discovery = { s = '''x'''', " +
                                           chain("a.", 30000) + "b = 1 }\n"));
    // Each of the 120 rounds opens a table and an array and ends its line, so no single line nests
    // deeply although 240 brackets are open at the end. Every round also has a dotted key of 61
    // parts.
    c.add_text(t, "repro-over-lines",
               deployment("federated", "endpoints.discovery = [\n" +
                                           chain("{ " + chain("a.", 60) + "b = [\n", 120) +
                                           chain("]}", 120) + "]\n"));
    // The key texts a description holds.
    const auto identity = value_or_exit(crypto::generate_identity_key(), "identity key");
    const std::array<std::uint8_t, 32> vrf_seed{9};
    proto::KtKeyAnswer kt;
    kt.kt_key = identity.public_key();
    kt.vrf_key = crypto::VrfSecretKey::from_seed(vrf_seed).public_key().bytes;
    // The text is the versioned record in base64url. It is parsed back below with the real key
    // checks, which is why both keys are made by the crypto library and not filled with a
    // constant.
    const auto kt_text =
        proto::base64url_encode(value_or_exit(proto::encode_versioned(kt), "kt keys"));
    if (!config::parse_kt_keys(kt_text, crypto::deployment_key_checks())) Corpora::fail(t, "kt");
    c.add_text(t, "kt-keys", kt_text);
    const auto trust = crypto::hybrid_public_key_to_bytes(identity.public_key());
    // The same key stands on two lines, with a newline between them and none after the last.
    c.add_text(t, "trust-keys",
               proto::base64url_encode(trust) + "\n" + proto::base64url_encode(trust));
    // The layout is the two letters Ed, 8 bytes of key id and 32 bytes of key, 42 bytes in all.
    // The id bytes 0x42 are what the comment line of the key file spells out as 4242424242424242.
    Bytes minisign = bytes_of("Ed");
    minisign.insert(minisign.end(), 8, 0x42);
    minisign.insert(minisign.end(), 32, 0x17);
    // The standard base64 of the whole minisign key file.
    const std::string key_file = "untrusted comment: minisign public key 4242424242424242\n" +
                                 proto::base64_encode(minisign) + "\n";
    // Base64 is applied twice: once to the 42 key bytes, which become the second line of the file,
    // and once to the whole file with its comment line.
    const std::string update_key = proto::base64_encode(bytes_of(key_file));
    if (!config::parse_update_pubkey(update_key)) Corpora::fail(t, "update-key");
    c.add_text(t, "update-key", update_key);
  }
}

// Seeds of the store's readers and of the sealed streams: envelopes, key-store rows and backup
// files made by the store itself under the keys the targets hold.

void store_seeds(Corpora& c) {
  // One target reads three kinds of input, told apart by the first byte: 0 for an envelope, 1 for
  // the key store and 2 for a backup. The keys and the associated text must stay equal to those
  // the target holds, or it could no longer open these seeds.
  const std::string t = "fuzz-store-readers";
  {
    const auto key = key_of(0x11);
    const std::string_view ad_text = "vantrel/fuzz/envelope";
    const ByteView ad(reinterpret_cast<const std::uint8_t*>(ad_text.data()), ad_text.size());
    // The lengths 0, 1 and 25 become part of the names, so another plaintext needs a length not
    // used yet.
    for (std::string_view plain : {"", "a", "a secret row of the store"}) {
      Bytes seed = {0};
      const auto envelope = value_or_exit(
          store::seal_envelope(
              key.view(), ad,
              ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())),
          "envelope");
      seed.insert(seed.end(), envelope.begin(), envelope.end());
      c.add(t, "envelope-" + std::to_string(plain.size()), seed);
    }
  }
  // Key store: flags only (the genuine rows, some replaced or deleted).
  for (std::uint8_t flags : {0x08, 0x88, 0x18, 0x28, 0x48, 0x00, 0x0C, 0x09}) {
    // The seed has 16 bytes: selector, flags and 14 bytes that are the same for all eight seeds,
    // so only the flags set them apart.
    Bytes seed = {1, flags, 4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    char name[32];
    std::snprintf(name, sizeof name, "key-store-%02x", flags);
    c.add(t, name, seed);
  }
  {
    // Backups of a store with a few items, rows and blobs, under the key the target holds.
    const auto dir = std::filesystem::temp_directory_path() / "vantrel-fuzz-seeds";
    // A run that stopped early may have left a store behind. Without this removal it would be
    // opened again, and its old contents would end up in the backups.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto backup_key = value_or_exit(store::backup_key(key_of(0x44).view()), "backup key");
    auto s = value_or_exit(store::open_store(dir / "store", key_of(0x55).view()), "store");
    // The backup is taken before the pass adds its item, so backup-0 shows an empty store,
    // backup-1 one item and backup-2 two. What the last pass adds appears in no backup.
    for (int items = 0; items < 3; ++items) {
      const auto file = dir / ("backup-" + std::to_string(items));
      // The time is a constant and not the clock, so that repeated runs can write the same file.
      value_or_exit(store::backup_to_file(s, backup_key.view(), 1'700'000'000, file), "backup");
      std::ifstream in(file, std::ios::binary);
      Bytes seed = {2};
      // istreambuf_iterator reads raw characters and skips no white space, and the empty braces
      // are its end-of-stream value. Together with the binary mode this keeps every byte of the
      // backup.
      seed.insert(seed.end(), std::istreambuf_iterator<char>(in), {});
      c.add(t, "backup-" + std::to_string(items), seed);
      const auto item = value_or_exit(store::store_create_item_txn(s), "item");
      store::RowId row{};
      // The first byte of the row id is the pass number, so the three rows have different ids.
      row[0] = static_cast<std::uint8_t>(items);
      value_or_exit(store::store_insert_row(s, "mail", row, item, bytes_of("row")), "row");
      value_or_exit(store::store_put_blob(s, item, bytes_of("blob")), "blob");
    }
    (void)store::close_store(s);
    // The store is closed first, because some platforms refuse to remove files that are still
    // open.
    std::filesystem::remove_all(dir);
  }
  {
    // The plain record stream is not reachable from outside the store; its target starts from
    // the piece size and a few record heads.
    const std::string r = "fuzz-backup-records";
    // Each seed is the piece size alone with no record data after it.
    for (std::uint8_t piece : {0, 7, 255})
      c.add(r, "piece-size-" + std::to_string(piece), Bytes{piece});
  }
  {
    const std::string a = "fuzz-attachment-stream";
    // The two seeds are an input of no bytes at all and one of 64 zero bytes.
    c.add(a, "empty", Bytes{});
    c.add(a, "chunk", Bytes(64, 0));
  }
  {
    // Each genuine message of the fixed session, unchanged, and the raw form.
    const std::string r = "fuzz-ratchet-decrypt";
    // A seed is a single selector byte from 0 to 3.
    for (std::uint8_t pick : {0, 1, 2, 3}) c.add(r, "pick-" + std::to_string(pick), Bytes{pick});
  }
}

}  // namespace vantrel::fuzz_seeds

int main(int argc, char** argv) {
  // Exactly one argument is accepted; anything else prints the usage line to stderr and returns 2
  // before any seed is made.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-fuzz-seeds <corpus directory>\n");
    return 2;
  }
  using namespace vantrel;
  using namespace vantrel::fuzz_seeds;
  // The source is declared before the guard that refers to it, so it is destroyed after it. Both
  // must exist before the first seed function runs, since keys are generated along the way.
  crypto::DeterministicRandomSource source(0x5E);
  crypto::ScopedRandomSource scoped(source);
  Corpora c;
  // All these functions draw from the one random stream. Adding, removing or moving a call that
  // uses it changes the generated keys in the calls after it, and the committed corpora must then
  // be written again.
  record_seeds(c);
  text_seeds(c);
  store_seeds(c);
  org_seeds(c);
  ipc_seeds(c);
  device_record_seeds(c);
  quic_seeds(c);
  state_seeds(c);
  scan_seeds(c);
  account_seeds(c);
  sync_seeds(c);
  platform_seeds(c);
  net_seeds(c);
  html_seeds(c);
  service_answer_seeds(c);
  mail_seeds(c);
  update_seeds(c);
  search_seeds(c);
  support_seeds(c);
  org_key_seeds(c);
  sso_request_seeds(c);
  // Writing comes last, when every function has added its seeds to c.
  c.write(argv[1]);
  return 0;
}
