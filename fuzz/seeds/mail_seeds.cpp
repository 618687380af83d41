// Seeds of the mail library's targets: a message with an attachment, an mbox file of two
// messages, an invitation and two contact cards for the file readers; and, written by the mail
// library's own encoders, each kind of stored row and an opened sync plaintext for the row
// readers.
#include "corpora.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/hub_records.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/mail/mailbox/spam.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/fanout_claims.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/mail/sync/contact_sync.hpp"
#include "vantrel/mail/sync/delivery_state.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/sync/sync_msg.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::fuzz_seeds {
namespace {

// Supplies seeds for two targets: whole mail texts for fuzz-mail-files and encoded rows for
// fuzz-mail-rows. The texts are constants filed as they stand. Each row seed starts with a
// selector byte, 0 to 17 in the order of filing, which picked puts in front or add_versioned takes
// as its prefix. A few values, such as the account ann, its key entry and one id, are built once
// and reused by several rows.
constexpr std::string_view kMessage =
    "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: Report\r\n"
    "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nMessage-ID: <r1@example.test>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n--b1\r\n"
    "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; "
    "filename=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjcK\r\n--b1--\r\n";
// The body line ">From the start" is the quoted form of a line that begins with "From ", so it
// must not count as a separator; only the two unquoted "From " lines start messages. Lines end in
// a bare LF here, unlike the other texts.
constexpr std::string_view kMbox =
    "From ann@example.test Tue Dec  1 10:00:00 2026\nFrom: ann@example.test\nSubject: One\n\n"
    "Hello\n>From the start\n\nFrom bob@example.test Tue Dec  1 11:00:00 2026\n"
    "From: bob@example.test\nSubject: Two\n\nBye\n";
// The request still awaits an answer: the attendee has NEEDS-ACTION and RSVP=TRUE.
constexpr std::string_view kInvite =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//example//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:e1@example.test\r\nDTSTAMP:20261201T100000Z\r\n"
    "DTSTART:20261205T090000Z\r\nDTEND:20261205T100000Z\r\nSUMMARY:Planning\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.test\r\n"
    "ATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:me@example.org\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";
// The cards differ in version, and the second has a folded line. Unfolding drops the line break
// and one space, so "folded", break, two spaces, "line" reads as "folded line".
constexpr std::string_view kCards =
    "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Example\r\nEMAIL:ann@example.test\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob\r\nN:Bob;;;;\r\nEMAIL;TYPE=work:bob@example.test\r\n"
    "NOTE:folded\r\n  line\r\nEND:VCARD\r\n";

// The braces make a vector of one element, the selector itself, and the body follows it: picked(6,
// "ab") gives the bytes 06 61 62.
Bytes picked(std::uint8_t pick, ByteView bytes) {
  Bytes out{pick};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}
Bytes picked(std::uint8_t pick, std::string_view text) {
  return picked(pick, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

void mail_seeds(Corpora& c) {
  const std::string f = "fuzz-mail-files";
  c.add_text(f, "message", kMessage);
  c.add_text(f, "mbox", kMbox);
  c.add_text(f, "invite", kInvite);
  c.add_text(f, "cards", kCards);

  const std::string r = "fuzz-mail-rows";
  const auto plaintext = value_or_exit(sync::sync_msg_encode(sync::msg::Ops{{}, false}), "sync");
  c.add(r, "sync-plaintext", picked(0, plaintext));
  const auto ann = mail::testing::KeyAccount::make("ann", 1);
  const proto::ContactKeyEntry entry = ann.key_entry(ann.list(1, {0}), {0});
  const auto key_record =
      value_or_exit(mail::encode_contact_key_record("ann", entry), "key record");
  c.add(r, "contact-key-record", picked(1, key_record));
  const auto contact = value_or_exit(mail::encode_contact_row(ann.text, {}), "contact");
  c.add(r, "contact-row", picked(2, contact));
  // This is the entry already used in the contact key record, now in its other row form under
  // selector 3.
  const auto keys_row = value_or_exit(mail::encode_contact_keys_row(entry), "keys row");
  c.add(r, "contact-keys-row", picked(3, keys_row));
  mail::ReachRecord reach;
  reach.message_id.fill(0x11);
  // The address has a type with a checked constructor, so the text goes through from and is
  // assigned only once it is accepted.
  reach.address = value_or_exit(decltype(reach.address)::from(ann.text), "reach");
  c.add(r, "reach-record", picked(4, value_or_exit(mail::encode_reach_record(reach), "reach")));
  proto::Id16 id{};
  id.fill(0xab);
  c.add(r, "fanout-key", picked(5, mail::fanout_key(id, 7)));
  c.add(r, "hex-id", picked(6, proto::id16_to_hex(id)));
  // The two tags have different fillers, so they stay distinguishable in the encoded row.
  std::vector<crypto::ReplayTag> tags(2);
  tags[0].fill(1);
  tags[1].fill(2);
  c.add(r, "replay-ids", picked(7, mail::encode_replay_ids(tags)));
  mail::HubRecord hub;
  hub.device_class = 1;
  hub.mode = 1;
  // The histogram comes from the library's own maker before one slot is raised to kHubHourMax.
  hub.hours = mail::new_hub_histogram();
  hub.hours[9] = mail::kHubHourMax;
  hub.level = 20;
  hub.marker = true;
  hub.written = 1'798'000'000;
  c.add(r, "hub-record", picked(8, value_or_exit(mail::encode_hub_record(hub), "hub record")));
  mail::OrgPins pins;
  pins.domains["example.test"].since = 1'798'000'000;
  c.add(r, "org-pins", picked(9, value_or_exit(mail::encode_org_pins(pins), "org pins")));
  mail::SpamSample sample;
  sample.spam = true;
  sample.at = 1'798'000'000;
  sample.tokens = {3, 17, 400};
  c.add(r, "spam-sample", picked(10, value_or_exit(mail::encode_spam_sample(sample), "spam")));
  // From here the selector travels as the prefix argument, because add_versioned does the encoding
  // itself and there are no finished bytes to hand to picked.
  c.add_versioned(r, "synced-folder", mail::SyncedFolder{"Projects", 4}, {11});
  c.add_versioned(r, "synced-label", mail::SyncedLabel{"Urgent", "#aa3311"}, {12});
  c.add_versioned(r, "synced-parent", mail::SyncedParent{7}, {13});
  mail::StrangersRecord strangers;
  // This agrees with the time used in the rows above: 1'798'000'000 divided by 86'400 is 20'810
  // with the remainder dropped.
  strangers.day = 20'810;
  strangers.ids = value_or_exit(decltype(strangers.ids)::from({id}), "strangers");
  c.add_versioned(r, "strangers-record", strangers, {14});
  mail::AbuseRecord abuse;
  abuse.times = value_or_exit(decltype(abuse.times)::from({1'798'000'000, 1'798'000'030}), "abuse");
  c.add_versioned(r, "abuse-record", abuse, {15});
  mail::SentCopyValue copy;
  copy.entries = value_or_exit(
      decltype(copy.entries)::from({mail::SentCopyEntry{ann.text, "to", std::nullopt}}), "copy");
  c.add_versioned(r, "sent-copy", copy, {16});
  // One text holds a prefix, a bar and a key that begins with that prefix; in the key the number
  // 12 is followed by a further part.
  c.add(r, "numbered-key", picked(17, std::string_view("mail/folder/|mail/folder/12/parent")));
}

}  // namespace vantrel::fuzz_seeds
