// Templates and signatures, and the stored and synced forms of the meta.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/mail/mailbox/snippets.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::mail {
namespace {

// Drives a mailbox's two snippet lists through put, replace, refusal and removal, then checks the
// encoded bytes of the mailbox meta. The first test keeps one mailbox throughout, so later checks
// rest on the list contents and dirty flag that earlier steps left. The second sets the full
// encoding, which decodes to an equal meta, against the sync encoding, which leaves out folders
// and labels.
proto::Bytes body_of(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

TEST(Snippets, ReplaceAddRefuseRemove) {
  Mailbox box = new_mailbox({}, {});
  ASSERT_EQ(put_snippet(box, SnippetKind::Template, "  Greeting ", body_of("a")).value(),
            "Greeting");
  ASSERT_TRUE(put_snippet(box, SnippetKind::Template, "Other", body_of("o")).has_value());
  ASSERT_TRUE(put_snippet(box, SnippetKind::Template, "Greeting", body_of("b")).has_value());
  ASSERT_TRUE(put_snippet(box, SnippetKind::Template, "greeting", body_of("c")).has_value());
  // Four puts leave three entries: the padded name was stored trimmed, so the third put replaced
  // it, while "greeting" differs in case and counts as a name of its own.
  ASSERT_EQ(templates(box).size(), 3u);
  EXPECT_EQ(templates(box)[0], (proto::Snippet{"Greeting", body_of("b")}));  // in place
  EXPECT_EQ(templates(box)[2].name, "greeting");
  EXPECT_TRUE(signatures(box).empty());

  struct Case {
    std::size_t body;
    std::string name;
    bool ok;
  };
  // The body limit is inclusive, 65536 bytes passing and 65537 failing. A slash is allowed here,
  // unlike in folder names.
  for (const Case& c : std::vector<Case>{{65536, "big", true},
                                         {65537, "bigger", false},
                                         {1, "", false},
                                         {1, "a\x01", false},
                                         {1, "a/b", true}}) {
    auto r = put_snippet(box, SnippetKind::Signature, c.name, proto::Bytes(c.body, 'x'));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), proto::ErrorKind::InvalidDraft);
    }
  }

  // A full list refuses a new name but replaces an old one's body; the other list is apart.
  for (int i = static_cast<int>(templates(box).size()); i < 200; ++i) {
    // Counting starts at the present size, 3, so t3 to t199 bring the list to exactly 200.
    ASSERT_TRUE(put_snippet(box, SnippetKind::Template, "t" + std::to_string(i), {}).has_value());
  }
  // Cleared so that the refused put can be seen to leave the meta unmarked.
  box.pending.meta_dirty = false;
  EXPECT_FALSE(put_snippet(box, SnippetKind::Template, "new", {}).has_value());
  EXPECT_FALSE(box.pending.meta_dirty);
  EXPECT_TRUE(put_snippet(box, SnippetKind::Template, "Other", body_of("x")).has_value());
  EXPECT_TRUE(put_snippet(box, SnippetKind::Signature, "new", {}).has_value());

  // Removal trims the name too, so the padded form finds the entry and the second call finds
  // nothing.
  EXPECT_TRUE(remove_snippet(box, SnippetKind::Template, "  Other  "));
  EXPECT_FALSE(remove_snippet(box, SnippetKind::Template, "Other"));
  EXPECT_EQ(templates(box).size(), 199u);
}

TEST(Snippets, StoredAndSyncedForms) {
  Mailbox fresh = new_mailbox({}, {});
  EXPECT_EQ(vantrel::testing::to_hex(encode_meta(*fresh.meta).value()), "020000000000");
  EXPECT_EQ(vantrel::testing::to_hex(encode_meta_for_sync(*fresh.meta).value()), "020000000000");

  proto::MailboxMeta meta;
  for (std::uint32_t i = 1; i <= 3; ++i) meta.folders.emplace(i, proto::FolderEntry{"f", {}, {}});
  for (std::uint32_t i = 4; i <= 5; ++i) meta.labels.emplace(i, proto::LabelEntry{"l", {}, {}});
  meta.templates.push_back({"T", body_of("hi")});
  // 300 is 2 * 128 + 44, written low seven bits first: 44 with the continuation bit is ac, then
  // 02.
  meta.node_counter = 300;
  // version, two empty trees, one template ("T", "hi"), no signatures, counter 300.
  EXPECT_EQ(vantrel::testing::to_hex(encode_meta_for_sync(meta).value()),
            "02000001015402686900ac02");
  auto synced = proto::decode_mailbox_meta(encode_meta_for_sync(meta).value());
  ASSERT_TRUE(synced.has_value());
  EXPECT_TRUE(synced->folders.empty() && synced->labels.empty());
  EXPECT_EQ(synced->templates, meta.templates);
  EXPECT_EQ(proto::decode_mailbox_meta(encode_meta(meta).value()).value(), meta);
}

}  // namespace
}  // namespace vantrel::mail
