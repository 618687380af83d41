// The stored mail records: round trips of random values, the mutations the canonical read
// refuses, the edges of their bounds, and the two records with a format byte of their own.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vantrel/proto/delivery/control_message.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

ProtoError wire(WireErrorKind k) { return ProtoError::wire_error(k); }

// Deterministic random values of the records.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // One draw in four is a full 32-bit output of the engine, the others are below 300. One-byte
  // varints (up to 127) and two-byte ones (128 to 299) therefore both turn up often, with a longer
  // one now and then. No value exceeds 4,294,967,295, so u32() narrows without loss.
  std::uint64_t u64() { return pick(4) == 0 ? rng_() : rng_() % 300; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  bool flag() { return pick(2) == 1; }
  // Gives 0 to n - 1. As the divisor, n must not be zero; callers that want 0 to n inclusive pass
  // n + 1.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  Id16 id() {
    Id16 v{};
    for (auto& b : v) b = static_cast<std::uint8_t>(rng_());
    return v;
  }
  // At most 20 letters, however large `max` is. Texts near the real bounds are left to
  // EdgesOfTheBounds.
  std::string text(std::size_t max) {
    std::string s(pick(std::min<std::size_t>(max, 20) + 1), 'a');
    for (auto& c : s) c = static_cast<char>('a' + pick(26));
    return s;
  }
  template <std::size_t N>
  BoundedString<N> bounded(std::size_t max = N) {
    // The dereference needs a text that fits. With the default `max` of N it does; a caller
    // passing more than N would lose that guarantee.
    return *BoundedString<N>::from(text(max));
  }
  template <class T, class F>
  std::optional<T> maybe(F f) {
    // `f` runs just when the flag is true, so the number of draws varies. Adding or removing a
    // field in a generator therefore changes the values drawn after it.
    if (flag()) return f();
    return std::nullopt;
  }
  MailParty party() {
    // Items in braces are evaluated left to right, which fixes the order of the draws. As function
    // arguments their order would be open, and one seed could give different values on different
    // compilers.
    return {bounded<47>(), bounded<64>(),
            maybe<BoundedString<254>>([&] { return bounded<254>(); })};
  }
  MailPartyList parties(std::size_t n) {
    std::vector<MailParty> v(pick(n + 1));
    for (auto& p : v) p = party();
    return *MailPartyList::from(std::move(v));
  }
  MailIdList ids(std::size_t n) {
    std::vector<Id16> v(pick(n + 1));
    for (auto& i : v) i = id();
    return *MailIdList::from(std::move(v));
  }
  AttachmentRef attachment() {
    AttachmentRef a;
    a.name = bounded<kAttachmentNameMaxLen>();
    a.mime = bounded<kAttachmentMimeMaxLen>();
    a.size = u64();
    a.attachment_key.fill(static_cast<std::uint8_t>(pick(256)));
    std::vector<Digest32> chunks(pick(4));
    for (auto& c : chunks) c.fill(static_cast<std::uint8_t>(pick(256)));
    a.chunks = *BoundedList<Digest32, kAttachmentMaxChunks>::from(std::move(chunks));
    return a;
  }
  MessageContent content() {
    MessageContent c;
    c.from = party();
    c.to = parties(3);
    c.cc = parties(2);
    c.subject = bounded<kMailSubjectMaxLen>();
    c.time = u64();
    c.message_id = id();
    c.in_reply_to = maybe<Id16>([&] { return id(); });
    c.references = ids(3);
    c.options.hide_if_forwarded = flag();
    c.options.read_receipt = flag();
    c.options.disappear_after_secs = maybe<std::uint64_t>([&] { return u64(); });
    if (flag()) c.options.reply_token = ReplyToken{id(), {}, u64(), {}};
    c.html_body = bounded<kMailBodyMaxLen>();
    c.text_body = bounded<kMailBodyMaxLen>();
    std::vector<AttachmentRef> atts(pick(3));
    for (auto& a : atts) a = attachment();
    c.attachments = *AttachmentRefList::from(std::move(atts));
    if (flag()) c.origin = ArchivedReplyRef{party(), u64(), id()};
    return c;
  }
  FolderRef folder() {
    // The range 0 to 8 ends just below the index that the "folder 9" case expects to be refused.
    // kUser, index 6, carries a number of its own and so needs the other factory.
    const auto n = static_cast<std::uint32_t>(pick(9));
    return n == FolderRef::kUser ? FolderRef::user(u32()) : FolderRef::of(n);
  }
  MailItem item() {
    MailItem m;
    m.id = id();
    m.message_id = id();
    m.in_reply_to = maybe<Id16>([&] { return id(); });
    for (std::size_t i = pick(4); i > 0; --i) m.references.push_back(id());
    m.date = u64();
    m.origin = static_cast<MailOrigin>(pick(4));
    m.folder = folder();
    m.previous_folder = maybe<FolderRef>([&] { return folder(); });
    // The set drops repeated numbers, so an item may hold fewer labels than were drawn.
    for (std::size_t i = pick(4); i > 0; --i) m.labels.insert(u32());
    m.read = flag();
    m.starred = flag();
    m.pinned = flag();
    m.kept = flag();
    m.snoozed_until = maybe<std::uint64_t>([&] { return u64(); });
    m.has_attachments = flag();
    m.size = u64();
    m.sender = maybe<std::string>([&] { return text(47); });
    m.read_at = maybe<std::uint64_t>([&] { return u64(); });
    m.expires_at = maybe<std::uint64_t>([&] { return u64(); });
    return m;
  }
  RetentionRule rule() {
    RetentionRule r;
    switch (pick(6)) {
      case 0:
        r.scope = ScopeMailbox{};
        break;
      case 1:
        r.scope = ScopeFolder{folder()};
        break;
      case 2:
        r.scope = ScopeLabel{u32()};
        break;
      case 3:
        r.scope = ScopeContact{text(47)};
        break;
      case 4:
        r.scope = ScopeConversation{id()};
        break;
      default:
        r.scope = ScopeTrash{};
        break;
    }
    r.older_than = u64();
    // Two values here and for the action below: the reader refuses a 2 in either, so a wider draw
    // would break the round trip.
    r.age_from = static_cast<RuleAgeFrom>(pick(2));
    r.read = maybe<bool>([&] { return flag(); });
    r.has_attachments = maybe<bool>([&] { return flag(); });
    r.min_size = maybe<std::uint64_t>([&] { return u64(); });
    r.sender = maybe<std::string>([&] { return text(47); });
    r.label = maybe<std::uint32_t>([&] { return u32(); });
    r.action = static_cast<RuleAction>(pick(2));
    return r;
  }
  MailboxMeta meta() {
    MailboxMeta m;
    for (std::size_t i = pick(4); i > 0; --i) {
      m.folders[u32()] = {text(30), maybe<std::uint32_t>([&] { return u32(); }),
                          maybe<std::uint32_t>([&] { return u32(); })};
    }
    for (std::size_t i = pick(4); i > 0; --i) {
      m.labels[u32()] = {text(30), maybe<std::string>([&] { return text(7); }),
                         maybe<std::uint32_t>([&] { return u32(); })};
    }
    // Parentheses matter: Bytes(n, 7) is n bytes of value 7, with n from 0 to 8, where braces
    // would give the two bytes n and 7.
    for (std::size_t i = pick(3); i > 0; --i) m.templates.push_back({text(10), Bytes(pick(9), 7)});
    for (std::size_t i = pick(3); i > 0; --i) m.signatures.push_back({text(10), Bytes(pick(9), 8)});
    m.node_counter = u32();
    return m;
  }
  RetentionRecord retention() {
    RetentionRecord r;
    for (std::size_t i = pick(4); i > 0; --i) r.rules[u32()] = {rule(), flag()};
    r.rule_counter = u32();
    r.last_run = maybe<std::uint64_t>([&] { return u64(); });
    r.first_run = maybe<std::uint64_t>([&] { return u64(); });
    for (std::size_t i = pick(3); i > 0; --i) r.removed_counts[u32()] = u64();
    r.weekly_summary = flag();
    r.org_min_age = maybe<std::uint64_t>([&] { return u64(); });
    r.org_max_age = maybe<std::uint64_t>([&] { return u64(); });
    return r;
  }

 private:
  std::mt19937 rng_;
};

// Round trip, then the mutations every canonical read refuses: a byte after the end, and the
// leading version spelled as two bytes.
template <class T>
void check_versioned(const T& value) {
  auto bytes = encode_versioned(value);
  ASSERT_TRUE(bytes);
  auto back = decode_versioned<T>(*bytes);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(*back, value);
  Bytes longer = *bytes;
  longer.push_back(0);
  EXPECT_EQ(decode_versioned<T>(longer).error(), ProtoError::trailing_bytes());
  // 80 00 is the number 0 in two bytes: the 80 holds seven zero bits and the flag that another
  // byte follows. The version still reads as 0, so the refusal is for the spelling and not for an
  // unsupported version. Overwriting the first byte is right just while the version is 0.
  Bytes spelled = *bytes;
  spelled[0] = 0x80;
  spelled.insert(spelled.begin() + 1, 0x00);
  EXPECT_EQ(decode_versioned<T>(spelled).error(), ProtoError::not_canonical());
}

TEST(MailRecords, RandomValuesRoundTripAndMutationsAreRefused) {
  // The seed is fixed, so a failing round named by the trace comes back with the same values on
  // the next run.
  Gen g(20261219);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const MessageContent content = g.content();
    check_versioned(content);
    MessageRecord rec{g.id(),
                      g.id(),
                      g.bounded<47>(),
                      g.u64(),
                      content,
                      g.flag(),
                      g.maybe<MailPartyList>([&] { return g.parties(2); }),
                      g.ids(3),
                      g.flag(),
                      g.flag()};
    check_versioned(rec);
    check_versioned(SentCopy{content, g.parties(2)});
    check_versioned(StrangerValue{g.u64(), *BoundedList<Id16, kStrangerMaxIds>::from({g.id()})});
    check_versioned(FolderLabelValue{g.maybe<std::uint32_t>([&] { return g.u32(); })});
    check_versioned(RetentionEntry{g.rule(), g.flag()});
    check_versioned(MailRecord{g.item(), g.maybe<Id16>([&] { return g.id(); }), g.ids(3)});
    check_versioned(TombstoneRecord{g.u64()});
    check_versioned(MailPrivacy{g.flag(), static_cast<AttachmentPolicy>(g.pick(3))});

    // This record has no version byte, so it goes through encode and decode_canonical and cannot
    // use check_versioned.
    const KeyRecord key{
        g.id(), {}, {}, g.flag(), g.maybe<MailPartyList>([&] { return g.parties(2); })};
    auto kb = encode(key);
    ASSERT_TRUE(kb);
    EXPECT_EQ(decode_canonical<KeyRecord>(*kb), key);

    const MailboxMeta meta = g.meta();
    auto mb = encode_mailbox_meta(meta);
    ASSERT_TRUE(mb);
    EXPECT_EQ(decode_mailbox_meta(*mb), meta);
    const RetentionRecord ret = g.retention();
    auto rb = encode_retention_record(ret);
    ASSERT_TRUE(rb);
    EXPECT_EQ(decode_retention_record(*rb), ret);
  }
}

TEST(MailRecords, LengthenedVarintAndRepeatedMapKeyAreNotCanonical) {
  // A tombstone at 5: 00 05; the time spelled 85 00.
  EXPECT_EQ(to_hex(*encode_versioned(TombstoneRecord{5})), "0005");
  // 85 has the same low seven bits as 05 plus the continuation flag, and the 00 adds nothing, so
  // the value is still 5. It is refused because writing 5 again gives one byte.
  EXPECT_EQ(decode_versioned<TombstoneRecord>(from_hex("008500")).error(),
            ProtoError::not_canonical());
  // Two counters keyed 1 and 2, the second key rewritten to 1: read as one entry, refused.
  RetentionRecord r;
  r.removed_counts = {{1, 7}, {2, 8}};
  Bytes b = *encode_retention_record(r);
  const std::string hex = to_hex(b);
  const std::size_t at = hex.find("0201070208");  // count 2, key 1 value 7, key 2 value 8
  ASSERT_NE(at, std::string::npos) << hex;
  // `at` counts hex digits, two to a byte, so at / 2 is the offset of the count. From there the
  // bytes are 02 01 07 02 08, and + 3 lands on the second key.
  b[at / 2 + 3] = 0x01;
  EXPECT_EQ(decode_retention_record(b).error(), ProtoError::not_canonical());
}

// Looser twins of two records, to write what a reader must refuse.
struct Loose {
  MailParty from;
  MailPartyList to, cc;
  std::string subject;
  // Field order sets byte order, so this list must match the first four fields of MessageContent.
  // Otherwise the tail spliced on in EdgesOfTheBounds would not line up.
  VANTREL_FIELDS(from, to, cc, subject)
};
// Follows the field order of AttachmentRef, but with a plain vector and strings, so it can be
// written with more digests than the real type accepts.
struct LooseRef {
  std::string name, mime;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> key{};
  std::vector<Digest32> chunks;
  Digest32 digest{};
  VANTREL_FIELDS(name, mime, size, key, chunks, digest)
};

// Returns the versioned bytes of an empty content after `change` has edited it, for callers to
// patch by offset. The result is dereferenced unchecked, so `change` must leave something that can
// be encoded.
Bytes content_with(const std::function<void(MessageContent&)>& change) {
  MessageContent c;
  change(c);
  return *encode_versioned(c);
}

TEST(MailRecords, EdgesOfTheBounds) {
  const auto subject = [](std::size_t n) {
    // Built past the type's bound on purpose: written through a looser type.
    Loose l;
    l.subject.assign(n, 's');
    Bytes b = *encode_versioned(l);
    // Unlike encode_versioned, encode puts no version in front, so `rest` begins at `from` and its
    // offsets agree with those of an encoded Loose.
    Bytes rest = *encode(MessageContent{});
    // The rest of an empty content after its fourth field (empty subject is one byte).
    const std::size_t head = (*encode(Loose{})).size();
    b.insert(b.end(), rest.begin() + static_cast<std::ptrdiff_t>(head), rest.end());
    return b;
  };
  const auto to_list = [](std::size_t n) {
    Bytes b = content_with([](MessageContent&) {});
    // from (3 bytes: two empty texts and no option), then the `to` count.
    b[4] = static_cast<std::uint8_t>(n);
    std::vector<std::uint8_t> party{0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) b.insert(b.begin() + 5, party.begin(), party.end());
    return b;
  };
  const auto chunks = [](std::size_t n) {
    LooseRef r;
    r.chunks.resize(n);
    return *encode(r);
  };
  const auto entry_with = [](std::uint8_t scope, std::uint8_t age, std::uint8_t action) {
    // scope index, older_than 0, age_from, five absent conditions, action, enabled.
    return Bytes{0x00, scope, 0x00, age, 0, 0, 0, 0, 0, action, 0x00};
  };
  struct Case {
    const char* name;
    std::function<std::expected<void, ProtoError>()> read;
    std::optional<ProtoError> error;  // none: accepted
  };
  // Drops the decoded value and keeps the error, so that decoders of different record types fit
  // the one signature in the table.
  const auto as = [](auto r) -> std::expected<void, ProtoError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Several limits come in pairs, the last accepted value and the first refused one, such as 998
  // and 999 bytes of subject. The lambdas run later, in the loop below, and capture the helpers
  // above by reference, so those must stay in scope until then.
  const std::vector<Case> cases = {
      {"empty payload", [&] { return as(decode_versioned<MessageContent>({})); },
       wire(WireErrorKind::UnexpectedEnd)},
      {"first byte 0x01", [&] { return as(decode_versioned<MessageContent>(from_hex("01"))); },
       ProtoError::unsupported_version(1)},
      {"version 80 00",
       [&] {
         Bytes b = content_with([](MessageContent&) {});
         b[0] = 0x80;
         b.insert(b.begin() + 1, 0x00);
         return as(decode_versioned<MessageContent>(b));
       },
       ProtoError::not_canonical()},
      {"100 to", [&] { return as(decode_versioned<MessageContent>(to_list(100))); }, std::nullopt},
      {"101 to", [&] { return as(decode_versioned<MessageContent>(to_list(101))); },
       wire(WireErrorKind::Custom)},
      {"subject 998", [&] { return as(decode_versioned<MessageContent>(subject(998))); },
       std::nullopt},
      {"subject 999", [&] { return as(decode_versioned<MessageContent>(subject(999))); },
       wire(WireErrorKind::Custom)},
      {"2,048 digests", [&] { return as(decode_canonical<AttachmentRef>(chunks(2048))); },
       std::nullopt},
      {"2,049 digests", [&] { return as(decode_canonical<AttachmentRef>(chunks(2049))); },
       wire(WireErrorKind::Custom)},
      {"scope 6", [&] { return as(decode_versioned<RetentionEntry>(entry_with(6, 0, 0))); },
       wire(WireErrorKind::Custom)},
      {"age from 2", [&] { return as(decode_versioned<RetentionEntry>(entry_with(0, 2, 0))); },
       wire(WireErrorKind::Custom)},
      {"action 2", [&] { return as(decode_versioned<RetentionEntry>(entry_with(0, 0, 2))); },
       wire(WireErrorKind::Custom)},
      {"scope 5 (trash)", [&] { return as(decode_versioned<RetentionEntry>(entry_with(5, 1, 1))); },
       std::nullopt},
      {"folder 9",
       [&] {
         return as(decode_versioned<RetentionEntry>(
             Bytes{0x00, 0x01, 0x09, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0}));
       },
       wire(WireErrorKind::Custom)},
      {"meta byte 3", [&] { return as(decode_mailbox_meta(from_hex("030000000000"))); },
       wire(WireErrorKind::Custom)},
      {"meta empty", [&] { return as(decode_mailbox_meta({})); }, wire(WireErrorKind::Custom)},
      {"1,000 folders",
       [&] {
         MailboxMeta m;
         for (std::uint32_t i = 0; i < 1000; ++i) m.folders[i] = {"f", {}, {}};
         return as(decode_mailbox_meta(*encode_mailbox_meta(m)));
       },
       std::nullopt},
      {"1,001 folders",
       [&] {
         // The encoder does not enforce this limit: it writes 1,001 folders, and the refusal comes
         // from the reader. Code that builds a meta has to keep the limit itself, or it stores
         // bytes that cannot be read back.
         MailboxMeta m;
         for (std::uint32_t i = 0; i < 1001; ++i) m.folders[i] = {"f", {}, {}};
         return as(decode_mailbox_meta(*encode_mailbox_meta(m)));
       },
       wire(WireErrorKind::Custom)},
      {"201 signatures",
       [&] {
         MailboxMeta m;
         m.signatures.resize(201);
         return as(decode_mailbox_meta(*encode_mailbox_meta(m)));
       },
       wire(WireErrorKind::Custom)},
      {"101 rules",
       [&] {
         RetentionRecord r;
         for (std::uint32_t i = 0; i < 101; ++i) r.rules[i] = {};
         return as(decode_retention_record(*encode_retention_record(r)));
       },
       wire(WireErrorKind::Custom)},
      {"retention byte 0", [&] { return as(decode_retention_record(from_hex("00"))); },
       wire(WireErrorKind::Custom)},
      {"82-byte key record",
       [&] {
         // The first A5 is already message_id[0], with no version before it. The 16-byte id and
         // the two fields after it fill indices 0 to 79, the flag is at 80, and the 00 at 81 marks
         // the party list as absent.
         Bytes b(81, 0xA5);
         b[80] = 0x01;  // the kind flag
         b.push_back(0x00);
         EXPECT_EQ(b.size(), 82u);
         auto k = decode_canonical<KeyRecord>(b);
         if (k) {
           EXPECT_EQ(k->message_id[0], 0xA5);
         }
         return as(k);
       },
       std::nullopt},
      {"privacy attachments 3",
       [&] { return as(decode_versioned<MailPrivacy>(from_hex("000003"))); },
       wire(WireErrorKind::Custom)},
      {"frame kind 13", [&] { return as(decode_delivery_frame(from_hex("000d"))); },
       wire(WireErrorKind::Custom)},
      {"65 wants",
       [&] {
         // The last header byte is the count, 41 hex for 65, and 65 entries of 32 bytes do follow.
         // The input is long enough, so the refusal is for the count and not for an early end.
         Bytes b = from_hex("00020041");
         b.insert(b.end(), 65 * 32, 0x11);
         return as(decode_delivery_frame(b));
       },
       wire(WireErrorKind::Custom)},
      {"stream header kind 4, reason 2",
       [&] { return as(decode_control_message(from_hex("000402"))); }, std::nullopt},
      {"stream header kind 4, reason 3",
       [&] { return as(decode_control_message(from_hex("000403"))); }, wire(WireErrorKind::Custom)},
      {"stream header kind 5", [&] { return as(decode_control_message(from_hex("000500"))); },
       wire(WireErrorKind::Custom)},
      {"64 wants",
       [&] {
         Bytes b = from_hex("00020040");
         b.insert(b.end(), 64 * 32, 0x11);
         return as(decode_delivery_frame(b));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read();
    if (!c.error) {
      // The text after << is evaluated just when the check fails, so r.error() is not touched on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << describe(r.error());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << describe(r.error());
    }
  }
}

TEST(MailRecords, MailboxMetaFormats) {
  // A new mailbox's meta is six bytes.
  EXPECT_EQ(to_hex(*encode_mailbox_meta(MailboxMeta{})), "020000000000");
  // Format 1: folder 4 "a", label 2 "b" with colour "c", one template, counter 9.
  const Bytes v1 = from_hex(
      "01"
      "01"
      "04"
      "0161"
      "01"
      "02"
      "0162"
      "01"
      "0163"
      "01"
      "0174"
      "0100"
      "00"
      "09");
  auto m = decode_mailbox_meta(v1);
  ASSERT_TRUE(m) << describe(m.error());
  // Format 1 stores a folder as a bare name, where the current format adds two options, and a
  // label without the option that follows its colour. These read as none and are written as 00
  // bytes below.
  EXPECT_EQ(m->folders.at(4), (FolderEntry{"a", {}, {}}));
  EXPECT_EQ(m->labels.at(2), (LabelEntry{"b", "c", {}}));
  ASSERT_EQ(m->templates.size(), 1u);
  EXPECT_EQ(m->templates[0], (Snippet{"t", Bytes{0x00}}));
  EXPECT_EQ(m->node_counter, 9u);
  // Read back in the current format.
  EXPECT_EQ(to_hex(*encode_mailbox_meta(*m)),
            "02"
            "01"
            "04"
            "0161"
            "00"
            "00"
            "01"
            "02"
            "0162"
            "01"
            "0163"
            "00"
            "01"
            "0174"
            "0100"
            "00"
            "09");
}

// References in a stored item are not bounded by their type, so 101 of them can be encoded. The
// limit holds just for readers that choose decode_mail_record_bounded, whose error gives the
// actual count first and the limit second.
TEST(MailRecords, ReferencesBeyondOneHundredAreALengthError) {
  MailRecord rec;
  rec.item.references.resize(100);
  EXPECT_TRUE(decode_mail_record_bounded(*encode_versioned(rec)));
  rec.item.references.resize(101);
  auto r = decode_mail_record_bounded(*encode_versioned(rec));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProtoError::length({101, 100}));
  // The plain decoder puts no bound on them.
  EXPECT_TRUE(decode_versioned<MailRecord>(*encode_versioned(rec)));
}

TEST(MailRecords, NewItemsStartInTheirOriginsFolder) {
  EXPECT_EQ(initial_folder(MailOrigin::Received), FolderRef::of(FolderRef::kInbox));
  EXPECT_EQ(initial_folder(MailOrigin::Sent), FolderRef::of(FolderRef::kOutbox));
  EXPECT_EQ(initial_folder(MailOrigin::Draft), FolderRef::of(FolderRef::kDrafts));
  EXPECT_EQ(initial_folder(MailOrigin::Imported), FolderRef::of(FolderRef::kArchive));
  // Index 6, then 300 as a varint: 300 = 2 * 128 + 44, so AC (44 with the continuation flag) and
  // then 02. Spam below has no number and is its index alone.
  EXPECT_EQ(to_hex(*encode(FolderRef::user(300))), "06ac02");
  EXPECT_EQ(to_hex(*encode(FolderRef::of(FolderRef::kSpam))), "08");
  EXPECT_EQ(attachment_policy_name(AttachmentPolicy::Last90Days), "last90_days");
}

}  // namespace
}  // namespace vantrel::proto
