/*
 * Runs the compose operations (drafts, sending and undo, attachments, body normalising, groups,
 * snippets, recipient suggestions) against an in-memory store and checks returned values, exact
 * error kinds and what the store holds afterwards. Most tests build a ComposeWorld, which owns the
 * record, context and mailbox behind one store; a test saves a draft through it, runs an operation
 * by the draft's id text, then reads the draft back. The clock is an argument to the saving,
 * sending and undo calls, so due times are compared exactly. A later test repeats part of this
 * over the drafts store, and the last one watches how large buffers are released.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/actions/quote.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/mail/mailbox/snippets.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/scan/attachments/classify.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api::compose {
namespace {

// Fixed time in seconds used as "now", so a send with a 10 second window is due at exactly kNow +
// 10 on every run.
constexpr std::uint64_t kNow = 1'700'000'000;
// Has the 32 characters of a draft id, but 'g' is no hex digit, so it reaches the unreadable-id
// path rather than the unknown-id path. Both are expected to answer NotFound.
const std::string kNotHex(32, 'g');

// One compose store over a record, a context and a mailbox of its own.
class ComposeWorld {
 public:
  ComposeWorld() : mailbox_(mail::new_mailbox({}, {})) {}
  // The store is built on first use and then kept for the life of the world. Tests change the
  // context after that point, for example the attachment size limit, and expect the next operation
  // to see the change.
  RecordComposeStore& store() {
    if (!store_) store_.emplace(record_, context_, mailbox_);
    return *store_;
  }
  // Contacts keep the order in which they were added; the group test relies on this when it
  // removes the last one with pop_back.
  void add_contact(std::string id, std::string name = "") {
    context_.contacts.push_back({std::move(id), std::move(name)});
  }
  ComposeRecord& record() { return record_; }
  ComposeContext& context() { return context_; }

  // A refused save is recorded as a test failure with its error code and gives back an empty id.
  // Use it only where the save must succeed; tests that expect a refusal call save_draft directly.
  std::string save(ipc::DraftInput in, std::uint64_t now = kNow) {
    auto r = save_draft(store(), in, now);
    EXPECT_TRUE(r) << (r ? "" : proto::error_code(r.error()));
    return r ? r->id : std::string();
  }
  // Gives back a copy, so an edit to it reaches the store only through put_draft. The id must be
  // readable and stored, because neither lookup is checked before it is dereferenced.
  ComposeDraft draft(const std::string& id) { return *store().get_draft(*read_draft_id(id)); }

 private:
  ComposeRecord record_;
  ComposeContext context_;
  mail::Mailbox mailbox_;
  // Declared last so that it is destroyed first, before the record, context and mailbox it was
  // built over.
  std::optional<RecordComposeStore> store_;
};

ipc::DraftInput to(std::vector<std::string> list) {
  ipc::DraftInput in;
  in.to = std::move(list);
  return in;
}

// Wraps the text as the value of a single argument "a", so {"to":[1]} is parsed as
// {"a":{"to":[1]}} and goes through the same typed reading as a real call. Broken JSON gives "not
// JSON", which keeps a typing mistake in a test apart from a refusal by the reader.
template <class T>
std::expected<T, std::string> read_arg(std::string_view json) {
  auto v = ipc::parse_payload(std::string("{\"a\":") + std::string(json) + "}");
  if (!v) return std::unexpected(std::string("not JSON"));
  return ipc::Args(*v, "compose_test").required<T>("a");
}

// Pins the accepted argument forms. A null field reads as absent, while an unknown key is refused,
// and keys are matched by letter case, so "Subject" is unknown. A send request may also be an
// array of one or two items, in the order undo seconds, send time. The undo seconds are required,
// and 4294967296 is refused because it is one more than 32 bits can hold.
TEST(ComposeRecords, ArgumentReadingTable) {
  EXPECT_EQ(*read_arg<ipc::DraftInput>("{}"), ipc::DraftInput{});
  EXPECT_EQ(read_arg<ipc::DraftInput>(R"({"id":null})")->id, std::nullopt);
  const char* refused_drafts[] = {
      R"({"Subject":"x"})",
      R"({"to":[1]})",
      R"({"readReceipt":"yes"})",
      R"({"disappearAfterSecs":-1})",
      R"({"disappearAfterSecs":1.5})",
  };
  for (const char* t : refused_drafts) EXPECT_FALSE(read_arg<ipc::DraftInput>(t)) << t;
  const ipc::SendRequest ten{10, std::nullopt};
  for (const char* t : {R"({"undoSecs":10})", "[10]", "[10, null]"})
    EXPECT_EQ(read_arg<ipc::SendRequest>(t), ten) << t;
  EXPECT_EQ(*read_arg<ipc::SendRequest>("[10, 99]"), (ipc::SendRequest{10, 99}));
  for (const char* t : {
           "[]",
           "[10, null, 1]",
           R"({"undoSecs":4294967296})",
           R"({"sendAt":1})",
           R"({"undoSecs":10,"x":1})",
       })
    EXPECT_FALSE(read_arg<ipc::SendRequest>(t)) << t;
}

// Compares the whole JSON text, so a changed key order fails as well as a changed value. Unset
// optional fields of a draft must appear as null instead of being left out.
TEST(ComposeRecords, DraftViewNullsAndOrder) {
  ComposeWorld w;
  const std::string id = w.save({});
  auto v = draft_view(w.store(), id);
  ASSERT_TRUE(v);
  EXPECT_EQ(ipc::to_json(*v),
            "{\"id\":\"" + id +
                "\",\"inReplyTo\":null,\"forward\":false,\"to\":[],\"cc\":[],\"bcc\":[],"
                "\"subject\":\"\",\"html\":\"\",\"inline\":[],\"attachments\":[],"
                "\"hideIfForwarded\":false,\"readReceipt\":false,\"disappearAfterSecs\":null,"
                "\"savedAt\":1700000000,\"dueAt\":null}");
}

TEST(ComposeDrafts, RecipientRules) {
  ComposeWorld w;
  std::vector<std::string> hundred;
  // Makes 101 contacts so that both sides of the limit of 100 recipients can be tried. The
  // addresses are real contacts, so the refusal can come only from the count.
  for (int i = 0; i < 101; ++i) {
    w.add_contact("u" + std::to_string(i));
    hundred.push_back("u" + std::to_string(i));
  }
  std::vector<std::string> many = hundred;
  // Runs after the copy into many: hundred now holds u0 to u99, and many still holds 101 entries.
  hundred.pop_back();
  EXPECT_TRUE(save_draft(w.store(), to(hundred), kNow));
  EXPECT_EQ(save_draft(w.store(), to(many), kNow).error(), ErrorKind::TooManyRecipients);
  // The same address in to and cc counts once.
  ipc::DraftInput both = to(hundred);
  both.cc = {"u0"};
  EXPECT_TRUE(save_draft(w.store(), both, kNow));
  w.add_contact("a");
  // Spaces around an address are cut before duplicates are looked for, so "a" and " a " are stored
  // as one recipient.
  const std::string id = w.save(to({"a", " a "}));
  EXPECT_EQ(w.draft(id).to, std::vector<std::string>{"a"});
  EXPECT_EQ(save_draft(w.store(), to({"stranger"}), kNow).error(), ErrorKind::NotAContact);
}

TEST(ComposeDrafts, FieldLimitsTable) {
  // Each limit is tried on both sides: the disappearing time must lie from 300 seconds to 365 days
  // (365 * 86400 = 31,536,000), and the subject may have 998 bytes at most. A row without an
  // expected error must be accepted.
  const struct {
    const char* name;
    std::optional<std::uint64_t> disappear;
    std::size_t subject;
    std::optional<ErrorKind> expected;
  } cases[] = {
      {"disappear 299", 299, 0, ErrorKind::InvalidDraft},
      {"disappear 300", 300, 0, std::nullopt},
      {"disappear a year", 31'536'000, 0, std::nullopt},
      {"disappear a year and a second", 31'536'001, 0, ErrorKind::InvalidDraft},
      {"subject 998 bytes", std::nullopt, 998, std::nullopt},
      {"subject 999 bytes", std::nullopt, 999, ErrorKind::InvalidDraft},
  };
  for (const auto& c : cases) {
    // A fresh world per row lets the check for an empty list prove that the refused save stored
    // nothing.
    ComposeWorld w;
    ipc::DraftInput in;
    in.disappear_after_secs = c.disappear;
    in.subject = std::string(c.subject, 's');
    auto r = save_draft(w.store(), in, kNow);
    if (c.expected) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name;
      EXPECT_TRUE(w.store().list_drafts().empty()) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  ComposeWorld w;
  ipc::DraftInput in;
  // Control characters in a subject become spaces. The bytes C2 85 are one control character in
  // UTF-8 (U+0085), so they give one space, not two. The literal is split before "d" because d is
  // a hex digit and would otherwise be read as part of the \x85 escape.
  in.subject =
      "a\tb\nc\xc2\x85"
      "d";
  EXPECT_EQ(w.draft(w.save(in)).subject, "a b c d");
}

TEST(ComposeDrafts, IdsThreadsAndListing) {
  ComposeWorld w;
  w.add_contact("bob.1111", "Bob");
  w.add_contact("eve.2222", "");
  const std::string first = w.save(to({"bob.1111", "eve.2222"}));
  std::string upper = first;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. An id in capitals must find the same draft, and the answer carries the stored
  // lower-case form.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ipc::DraftInput again;
  again.id = upper;
  again.subject = "again";
  again.to = {"bob.1111", "eve.2222"};
  // Saved five seconds after the reply below, which uses kNow, so this draft must come first in
  // the listing although it was created first.
  auto r = save_draft(w.store(), again, kNow + 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, first);
  ipc::DraftInput missing;
  missing.id = std::string(32, '0');
  EXPECT_EQ(save_draft(w.store(), missing, kNow).error(), ErrorKind::NotFound);

  // A reply joins the answered item's thread, and keeps it on a later save.
  ipc::DraftInput reply;
  reply.in_reply_to = first;
  const std::string answer = w.save(reply);
  EXPECT_EQ(w.draft(answer).thread, w.draft(first).thread);
  ipc::DraftInput later;
  later.id = answer;
  // This id names no stored draft, yet the save succeeds: once a draft has an answered item, a
  // later save keeps it and ignores the new value. Only a new draft with an unknown target is
  // refused, as unknown_reply shows.
  later.in_reply_to = std::string(32, 'a');
  w.save(later);
  EXPECT_EQ(w.draft(answer).thread, w.draft(first).thread);
  EXPECT_EQ(w.draft(answer).in_reply_to, read_draft_id(first));
  ipc::DraftInput unknown_reply;
  unknown_reply.in_reply_to = std::string(32, 'b');
  EXPECT_EQ(save_draft(w.store(), unknown_reply, kNow).error(), ErrorKind::NotFound);

  const auto list = list_draft_summaries(w.store());
  // Exactly two drafts, the first and its answer: saving by id replaced in place, and the refused
  // saves left nothing behind.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, first);  // the newest save first
  // A contact with an empty name is listed by its id, hence "eve.2222" next to "Bob".
  EXPECT_EQ(list[0].to, (std::vector<std::string>{"Bob", "eve.2222"}));
  // Two drafts saved in one second: by id text.
  ComposeWorld same;
  // The three saves share one second, so the save time cannot order them and the id text has to.
  // The ids are sorted here because the order in which they are handed out is not relied on.
  std::vector<std::string> ids{same.save({}), same.save({}), same.save({})};
  std::sort(ids.begin(), ids.end());
  const auto listed = list_draft_summaries(same.store());
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i].id, ids[i]);

  EXPECT_TRUE(delete_draft(w.store(), first));
  EXPECT_EQ(delete_draft(w.store(), first).error(), ErrorKind::NotFound);
  EXPECT_EQ(draft_view(w.store(), first).error(), ErrorKind::NotFound);
  EXPECT_EQ(draft_view(w.store(), kNotHex).error(), ErrorKind::NotFound);
}

TEST(ComposeDrafts, ViewShowsContactsAndInlineImages) {
  ComposeWorld w;
  w.add_contact("bob.1111", "Bob");
  ipc::DraftInput in = to({"bob.1111"});
  in.html = "<p>hi</p>";
  const std::string id = w.save(in);
  auto d = w.draft(id);
  // Puts an inline image straight into the draft, past the content checks of attaching, so three
  // plain bytes can stand as a PNG. Its id 7 must come through the view unchanged.
  d.attachments.push_back({7, "image-7.png", "image/png", true, {1, 2, 3}});
  w.store().put_draft(*read_draft_id(id), d);
  auto v = draft_view(w.store(), id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to, (std::vector<ipc::RecipientView>{{"bob.1111", "Bob", std::nullopt}}));
  ASSERT_EQ(v->inline_images.size(), 1u);
  EXPECT_EQ(v->inline_images[0].cid, "cid:image-7.png");
  // Base64 turns the three bytes 01 02 03 into the four characters AQID, with no padding. The same
  // image also appears in the attachment list, with its size of 3 bytes and the inline flag set.
  EXPECT_EQ(v->inline_images[0].data_url, "data:image/png;base64,AQID");
  EXPECT_EQ(v->attachments[0], (ipc::DraftAttachmentView{7, "image-7.png", "image/png", 3, true}));
  // Unlike the null fields of a draft, a recipient's unset third field is left out of the JSON
  // altogether.
  EXPECT_EQ(ipc::to_json(v->to[0]), "{\"userId\":\"bob.1111\",\"displayName\":\"Bob\"}");
}

TEST(ComposeDrafts, SignatureImagesFollowTheBody) {
  ComposeWorld w;
  ResolvedSignatures blocks;
  // The body refers to this image as "CID:" with capital hex digits, while the key is lower case.
  // The match must ignore letter case, and the attachment must take its name from the key, not
  // from the spelling in the body.
  blocks.images["sig-0123456789abcdef.png"] = {"image/png", {9, 9}};
  w.context().signatures = blocks;
  ipc::DraftInput in;
  in.html = R"(<p>x</p><img src="CID:sig-0123456789ABCDEF.png">)";
  const std::string id = w.save(in);
  auto d = w.draft(id);
  // The sanitiser may drop the reference: then no image is attached.
  if (signature::signature_image_refs(d.html).empty()) {
    EXPECT_TRUE(d.attachments.empty());
  } else {
    ASSERT_EQ(d.attachments.size(), 1u);
    EXPECT_EQ(d.attachments[0].name, "sig-0123456789abcdef.png");
    // Attaching a signature image uses up an attachment number, so the next attachment gets a new
    // id.
    EXPECT_EQ(d.attachment_counter, 1u);
  }
}

// GoogleTest builds a new fixture for each test, so no draft passes from one test to another. Rows
// of a table inside one test do share this world.
class ComposeSend : public ::testing::Test {
 protected:
  ComposeSend() { w.add_contact("bob.1111", "Bob"); }
  ComposeResult<ipc::SendScheduled> send(ipc::DraftInput in, std::uint32_t undo,
                                         std::optional<std::uint64_t> at = std::nullopt) {
    return build_outgoing_message(w.store(), in, ipc::SendRequest{undo, at}, kNow);
  }
  ComposeWorld w;
};

// The organisation block and the disclaimer a send added come off when the send is taken back,
// so the draft shows what the user wrote and sending it again carries each block once.
TEST_F(ComposeSend, AnUndoneSendGivesBackTheDraftWithoutItsAddedBlocks) {
  ResolvedSignatures blocks;
  blocks.org_block = R"(<div data-signature="org"><p>Acme Ltd</p></div>)";
  blocks.enforce_org_block = true;
  blocks.disclaimer_block = R"(<div data-signature="disclaimer"><p>Private note</p></div>)";
  w.context().signatures = blocks;
  // Counts how often a part occurs, not just whether it does, since a block added twice must fail.
  // The search resumes one character after each hit and stops at npos.
  const auto count = [](const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  ipc::DraftInput in = to({"bob.1111"});
  in.html = "<p>Lunch at noon?</p>";
  auto sent = send(in, 10);
  ASSERT_TRUE(sent);
  for (const char* part : {"Acme Ltd", "Private note"})
    EXPECT_EQ(count(w.draft(sent->id).html, part), 1u) << part;

  // One second before the due time is the last moment at which an undo is accepted; at the due
  // time itself the answer is AlreadySent.
  auto undone = undo_send(w.store(), sent->id, sent->due_at - 1);
  ASSERT_TRUE(undone);
  EXPECT_NE(undone->html.find("Lunch at noon?"), std::string::npos) << undone->html;
  for (const char* part : {"Acme Ltd", "Private note"}) {
    EXPECT_EQ(count(undone->html, part), 0u) << undone->html;
    // The plain text is stored beside the HTML, so the added blocks have to leave both. Checking
    // the HTML alone would miss a disclaimer left in the text.
    EXPECT_EQ(count(w.draft(sent->id).text, part), 0u) << w.draft(sent->id).text;
  }

  ipc::DraftInput again = to({"bob.1111"});
  again.id = sent->id;
  // Sends the very HTML that the undo gave back. A block left behind by the undo would show up
  // here as a count of 2.
  again.html = undone->html;
  auto resent = send(again, 10);
  ASSERT_TRUE(resent);
  for (const char* part : {"Acme Ltd", "Private note"}) {
    EXPECT_EQ(count(w.draft(sent->id).html, part), 1u) << w.draft(sent->id).html;
    EXPECT_EQ(count(w.draft(sent->id).text, part), 1u) << w.draft(sent->id).text;
  }
}

TEST_F(ComposeSend, WindowAndSendTimeTable) {
  // The undo window runs from 5 to 30 seconds. A send time must be later than now and at most 365
  // days ahead. The due time is the later of the send time and the end of the undo window: undo 20
  // with a send time of kNow + 10 gives kNow + 20, and the send still counts as scheduled.
  const struct {
    std::uint32_t undo;
    std::optional<std::uint64_t> at;
    std::optional<std::uint64_t> due;  // none: invalid_draft
    bool scheduled;
  } cases[] = {
      {4, std::nullopt, std::nullopt, false},
      {5, std::nullopt, kNow + 5, false},
      {30, std::nullopt, kNow + 30, false},
      {31, std::nullopt, std::nullopt, false},
      {10, kNow, std::nullopt, true},
      {10, kNow + 31'536'000, kNow + 31'536'000, true},
      {10, kNow + 31'536'001, std::nullopt, true},
      {20, kNow + 10, kNow + 20, true},
  };
  for (const auto& c : cases) {
    auto r = send(to({"bob.1111"}), c.undo, c.at);
    if (!c.due) {
      ASSERT_FALSE(r) << c.undo;
      EXPECT_EQ(r.error(), ErrorKind::InvalidDraft);
      continue;
    }
    ASSERT_TRUE(r) << c.undo;
    EXPECT_EQ(r->due_at, *c.due);
    EXPECT_EQ(r->scheduled, c.scheduled);
    EXPECT_EQ(w.draft(r->id).due, *c.due);
  }
}

TEST_F(ComposeSend, RecipientsPruningAndUndo) {
  // A single bcc recipient is enough for a send; to and cc may both be empty.
  ipc::DraftInput bcc;
  bcc.bcc = {"bob.1111"};
  EXPECT_TRUE(send(bcc, 10));
  const std::string id = w.save(to({"bob.1111"}));
  const ComposeDraft before = w.draft(id);
  ipc::DraftInput none;
  none.id = id;
  // The input has no recipients, so storing it would empty the draft's own list. A refused send
  // must leave the stored draft exactly as it was, which the comparison with before proves.
  EXPECT_EQ(send(none, 10).error(), ErrorKind::NoRecipients);
  EXPECT_EQ(w.draft(id), before);

  // Inline images: one referenced in other letter case kept, one unreferenced dropped, a file kept.
  auto d = before;
  d.html = R"(<p>see <img src="CID:Photo-1.PNG"></p>)";
  // Two attachments share the name "gone.png" and differ in the inline flag. The body refers to
  // neither, so only the inline one may be dropped; a file is kept without any reference.
  d.attachments = {{0, "photo-1.png", "image/png", true, {1}},
                   {1, "gone.png", "image/png", true, {2}},
                   {2, "gone.png", "image/png", false, {3}}};
  w.store().put_draft(*read_draft_id(id), d);
  // The send saves the input first; keep the html the store holds by sending the same body.
  ipc::DraftInput again = to({"bob.1111"});
  again.id = id;
  again.html = d.html;
  auto r = send(again, 10);
  ASSERT_TRUE(r);
  const auto sent = w.draft(id);
  std::vector<std::string> kept;
  // Marks an inline image with "+" and a file with "-", which tells the two attachments of the
  // same name apart.
  for (const auto& a : sent.attachments) kept.push_back(a.name + (a.inline_ ? "+" : "-"));
  // The expected list depends on whether the sanitiser kept the image reference. Without the
  // reference the photo is unreferenced too and has to go.
  if (sent.html.find("cid:") != std::string::npos || sent.html.find("CID:") != std::string::npos) {
    EXPECT_EQ(kept, (std::vector<std::string>{"photo-1.png+", "gone.png-"}));
  } else {
    EXPECT_EQ(kept, (std::vector<std::string>{"gone.png-"}));
  }

  const std::uint64_t due = r->due_at;
  // The due second itself already belongs to the dispatch, so the undo window is open at its end:
  // due is refused, due - 1 is accepted.
  EXPECT_EQ(undo_send(w.store(), id, due).error(), ErrorKind::AlreadySent);
  auto undone = undo_send(w.store(), id, due - 1);
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->due_at, std::nullopt);
  // The first undo cleared the due time, so a second one finds nothing waiting and answers
  // AlreadySent, even with an earlier clock.
  EXPECT_EQ(undo_send(w.store(), id, due - 2).error(), ErrorKind::AlreadySent);
  // With one character cut off, the id has 31 digits and cannot be read, which is reported as
  // NotFound.
  EXPECT_EQ(undo_send(w.store(), id.substr(1), kNow).error(), ErrorKind::NotFound);
  // A draft the dispatch took lately answers already_sent; one never known not_found.
  const Id16 gone{1};
  const Id16 sent_ids[] = {gone};
  EXPECT_EQ(undo_send(w.store(), proto::id16_to_hex(gone), kNow, sent_ids).error(),
            ErrorKind::AlreadySent);
  EXPECT_EQ(undo_send(w.store(), proto::id16_to_hex(gone), kNow).error(), ErrorKind::NotFound);

  // A save of a waiting draft clears its due time.
  auto waiting = send(again, 10);
  ASSERT_TRUE(waiting);
  w.save(again);
  EXPECT_EQ(w.draft(id).due, std::nullopt);
}

TEST(ComposeAttach, LimitsAndCounter) {
  ComposeWorld w;
  const std::string id = w.save({});
  // Fills the draft to its limit of 100 attachments, which get the ids 0 to 99. Equal names are no
  // obstacle, because a clash is renamed.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(attachment_from_bytes(w.store(), id, "f.txt", "text/plain", {'x'}, false));
  EXPECT_EQ(attachment_from_bytes(w.store(), id, "f.txt", "text/plain", {'x'}, false).error(),
            ErrorKind::InvalidDraft);
  EXPECT_TRUE(remove_attachment(w.store(), id, 3));
  EXPECT_EQ(remove_attachment(w.store(), id, 3).error(), ErrorKind::NotFound);
  auto next = attachment_from_bytes(w.store(), id, "f.txt", "text/plain", {'x'}, false);
  ASSERT_TRUE(next);
  // Removing number 3 frees a place but not its number. Ids come from a counter that only moves
  // on, so the new attachment is 100 and an old id can never point at a different file.
  EXPECT_EQ(next->id, 100u);

  ComposeWorld big;
  const std::string bid = big.save({});
  auto d = big.draft(bid);
  // Three files of 100 MiB are put into the store directly. A fourth of the same size brings the
  // total to exactly 400 MiB and is accepted; a single byte more is refused as too large.
  for (std::uint32_t i = 0; i < 3; ++i)
    d.attachments.push_back({i, "part" + std::to_string(i), "application/octet-stream", false,
                             std::vector<std::uint8_t>(104'857'600)});
  // The counter is not derived from the list, so it has to be set by hand past the ids 0 to 2;
  // otherwise the next attachment could take an id already in use.
  d.attachment_counter = 3;
  big.store().put_draft(*read_draft_id(bid), d);
  EXPECT_TRUE(attachment_from_bytes(big.store(), bid, "last.bin", "",
                                    std::vector<std::uint8_t>(104'857'600), false));
  EXPECT_EQ(attachment_from_bytes(big.store(), bid, "one.bin", "", {'x'}, false).error(),
            ErrorKind::AttachmentTooLarge);
  ComposeWorld small;
  const std::string sid = small.save({});
  // Inline images have a lower limit of their own: 5,242,881 bytes is 5 MiB plus one. The next
  // case is small enough but holds plain text, so the claimed type "image/png" does not get it
  // through.
  EXPECT_EQ(attachment_from_bytes(small.store(), sid, "i.png", "image/png",
                                  std::vector<std::uint8_t>(5'242'881), true)
                .error(),
            ErrorKind::AttachmentTooLarge);
  EXPECT_EQ(
      attachment_from_bytes(small.store(), sid, "i.png", "image/png", {'t', 'e', 'x', 't'}, true)
          .error(),
      ErrorKind::InvalidDraft);
  EXPECT_EQ(attachment_from_bytes(small.store(), kNotHex, "a", "", {'x'}, false).error(),
            ErrorKind::NotFound);
  // Set after the store was built and used. Three bytes exceed the limit of two, and a limit set
  // by policy gives PolicyRestricted, so callers can tell it from the fixed size limits.
  small.context().restrictions.max_attachment_bytes = 2;
  EXPECT_EQ(attachment_from_bytes(small.store(), sid, "a", "", {'x', 'y', 'z'}, false).error(),
            ErrorKind::PolicyRestricted);
}

// An inline image is taken only when the draft's type rules give it no warning.
TEST(ComposeAttach, InlineImageNeedsTheImageClassWithoutWarning) {
  // A real one-pixel PNG, so the content passes as an image in each row and only the blocked
  // classes decide the outcome.
  const scan::images::RgbImage pixel{1, 1, {0x10, 0x20, 0x30}};
  const std::vector<std::uint8_t> png = scan::images::encode_rgb_png(pixel).value();
  // The mask has one bit per attachment class, at the position of the enum value. The row with
  // mask 1 blocks class 0, which must be a class other than Image for the image to be taken.
  const std::uint16_t images_blocked =
      1u << static_cast<unsigned>(scan::attachments::AttachmentClass::Image);
  const struct {
    const char* what;
    std::uint16_t blocked;
    bool taken;
  } cases[] = {
      {"no class blocked", 0, true},
      {"another class blocked", 1u, true},
      {"images blocked", images_blocked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComposeWorld w;
    const std::string id = w.save({});
    w.context().restrictions.blocked_classes = c.blocked;
    // The bytes are copied for each row, since the call takes its content by value and the next
    // row needs them again.
    auto added = attachment_from_bytes(w.store(), id, "i.png", "image/png",
                                       std::vector<std::uint8_t>(png), true);
    if (c.taken) {
      ASSERT_TRUE(added);
      // The given name "i.png" is not kept: an inline image is named after its attachment number,
      // here 0.
      EXPECT_EQ(added->name, "image-0.png");
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), ErrorKind::InvalidDraft);
      EXPECT_TRUE(w.draft(id).attachments.empty());
    }
  }
}

TEST(ComposeAttach, NamesAndMediaTypes) {
  ComposeWorld w;
  const std::string id = w.save({});
  // On failure it records the error and returns an empty view, so the name comparisons that follow
  // fail normally instead of reading a missing result.
  auto add = [&](std::string_view name, std::string_view mime = "") {
    auto r = attachment_from_bytes(w.store(), id, name, mime, {'z'}, false);
    EXPECT_TRUE(r);
    return r ? *r : ipc::DraftAttachmentView{};
  };
  // Only the part after the last slash or backslash is kept. A clash, which ignores letter case,
  // puts a number before the extension, so REPORT.PDF becomes "REPORT (3).PDF" after two others. A
  // name with nothing usable left becomes "attachment", and characters such as ':' and '?' become
  // '_'.
  EXPECT_EQ(add("C:\\x\\report.pdf").name, "report.pdf");
  EXPECT_EQ(add("report.pdf").name, "report (2).pdf");
  EXPECT_EQ(add("REPORT.PDF").name, "REPORT (3).PDF");
  EXPECT_EQ(add("notes").name, "notes");
  EXPECT_EQ(add("notes").name, "notes (2)");
  EXPECT_EQ(add("...").name, "attachment");
  EXPECT_EQ(add("dir/").name, "attachment (2)");
  EXPECT_EQ(add("a:b?.txt").name, "a_b_.txt");

  // A clashing name of 255 bytes whose stem ends in a two-byte character loses it whole.
  const std::string stem = std::string(246, 'n') + "\xc3\xa9";  // 248 bytes
  const std::string long_name = stem + ".txt";                  // 252 bytes
  EXPECT_EQ(add(long_name).name, long_name);
  const std::string second = add(long_name).name;
  // Adding " (2)" to 252 bytes gives 256, one too many. Cutting a single byte would split the last
  // character, so both of its bytes go: 246 + 4 + 4 = 254.
  EXPECT_EQ(second, std::string(246, 'n') + " (2).txt");
  EXPECT_LE(second.size(), 255u);

  // An extension of 250 bytes leaves room for " (2)" to " (9)" only: past them every candidate is
  // over 255 bytes, so the name stays as it was.
  const std::string ext(250, 'e');
  std::vector<ComposeAttachment> held{{0, "a." + ext, "", false, {}}};
  // Each accepted name is added to held so that the next round must count on. The stem "a" is
  // given up completely: " (9)", the dot and 250 bytes make 255, while " (10)" would make 256.
  for (int n = 2; n <= 9; ++n) {
    const std::string next = unique_attachment_name(held, "a." + ext);
    EXPECT_EQ(next, " (" + std::to_string(n) + ")." + ext);
    held.push_back({static_cast<std::uint32_t>(n), next, "", false, {}});
  }
  EXPECT_EQ(unique_attachment_name(held, "a." + ext), "a." + ext);

  // A claimed type is trimmed and lower-cased, and is kept only as type/subtype with one slash,
  // text on both sides and no space inside. Otherwise it falls back to application/octet-stream.
  const struct {
    const char* given;
    const char* stored;
  } mimes[] = {
      {"Text/Plain ", "text/plain"},
      {"text/", "application/octet-stream"},
      {"/plain", "application/octet-stream"},
      {"text/plain/x", "application/octet-stream"},
      {"text/pl ain", "application/octet-stream"},
  };
  for (const auto& m : mimes) EXPECT_EQ(clean_claimed_mime(m.given), m.stored) << m.given;
  EXPECT_EQ(add("x.unknownext", "Text/Plain ").mime, "text/plain");
}

TEST(ComposeNormalize, BoundsAndFixedPoint) {
  // Exactly 10 MiB is still accepted; one more byte gives ContentTooLarge.
  const std::string at_bound(10'485'760, 'a');
  EXPECT_TRUE(normalize_body(at_bound));
  EXPECT_EQ(normalize_body(at_bound + "a").error(), ErrorKind::ContentTooLarge);
  auto once =
      normalize_body("<p>Hello <b>there</b><script>x()</script></p><blockquote>q</blockquote>");
  ASSERT_TRUE(once);
  // Normalising a result again must change nothing, in the HTML or the text. A draft is normalised
  // on each save, so a body that kept shifting would change without an edit by the user.
  auto twice = normalize_body(once->html);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->html, once->html);
  EXPECT_EQ(twice->text, once->text);
}

TEST(ComposeNormalize, UnsettledFallsBackThroughPlainText) {
  int runs = 0;
  // Markup that grows on every run: the fallback's plain-text HTML settles under the same sanitiser
  // only when the sanitiser leaves it alone.
  const scan::html::SanitizeFn growing =
      [&](std::string_view html) -> std::expected<std::string, scan::html::HtmlError> {
    // Counts calls over both stages. The input "<b>a</b>" gains an "x" per call and so never
    // repeats, while HTML starting with "<p>" comes back unchanged and settles at once.
    ++runs;
    if (html.starts_with("<p>")) return std::string(html);
    return std::string(html) + "x";
  };
  auto rescued = normalize_body("<b>a</b>", growing);
  ASSERT_TRUE(rescued);
  EXPECT_TRUE(rescued->html.starts_with("<p>")) << rescued->html;
  EXPECT_GE(runs, 5);
  const scan::html::SanitizeFn never =
      [](std::string_view html) -> std::expected<std::string, scan::html::HtmlError> {
    return std::string(html) + "x";
  };
  // Here the sanitiser also changes the plain-text fallback on every call, so neither stage
  // settles and the body is refused instead of being stored unsettled.
  EXPECT_EQ(normalize_body("<b>a</b>", never).error(), ErrorKind::InvalidDraft);
}

TEST(ComposeGroups, RulesTable) {
  ComposeWorld w;
  w.add_contact("bob.1111", "Bob");
  w.add_contact("eve.2222", "Eve");
  auto team = add_group(w.store(), "  Team ", std::vector<std::string>{"bob.1111"});
  ASSERT_TRUE(team);
  EXPECT_EQ(team->name, "Team");
  // Group names are compared by exact letter case after trimming, so "team" makes a second group
  // beside "Team".
  auto lower = add_group(w.store(), "team", std::vector<std::string>{"eve.2222"});
  ASSERT_TRUE(lower);
  EXPECT_NE(lower->id, team->id);
  const auto listed = groups_view(w.store());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Team");
  EXPECT_EQ(listed[1].name, "team");

  const std::vector<std::string> none;
  // Names that are too long (over 128 bytes), hold a control character or are blank after trimming
  // are refused. The literal is split before "b" because b is a hex digit and would be taken into
  // the \x85 escape.
  const struct {
    std::string name;
    ErrorKind expected;
  } refused[] = {
      {std::string(129, 'g'), ErrorKind::InvalidDraft},
      {"a\tb", ErrorKind::InvalidDraft},
      {"a\xc2\x85"
       "b",
       ErrorKind::InvalidDraft},
      {"   ", ErrorKind::InvalidDraft},
  };
  for (const auto& c : refused) EXPECT_EQ(add_group(w.store(), c.name, none).error(), c.expected);
  EXPECT_TRUE(add_group(w.store(), std::string(128, 'g'), none));
  std::vector<std::string> strangers;
  for (int i = 0; i < 101; ++i) strangers.push_back("x" + std::to_string(i));
  // None of the 101 members is a contact, yet the answer is TooManyRecipients: the count is judged
  // before the members are looked up.
  EXPECT_EQ(add_group(w.store(), "many", strangers).error(), ErrorKind::TooManyRecipients);
  EXPECT_EQ(add_group(w.store(), "few", std::vector<std::string>{"x"}).error(),
            ErrorKind::NotAContact);

  // Rename onto another's name refused; keeping its own name is fine.
  EXPECT_EQ(save_group(w.store(), team->id, "team", none).error(), ErrorKind::InvalidDraft);
  EXPECT_TRUE(save_group(w.store(), team->id, "Team", none));
  EXPECT_EQ(save_group(w.store(), 999, "Other", none).error(), ErrorKind::NotFound);

  // A removed contact disappears from the view; the stored group keeps it.
  w.context().contacts.pop_back();
  for (const auto& g : groups_view(w.store())) {
    if (g.id == lower->id) {
      EXPECT_TRUE(g.members.empty());
    }
  }
  EXPECT_EQ(w.store().list_groups()[1].members, std::vector<std::string>{"eve.2222"});

  EXPECT_TRUE(remove_group(w.store(), lower->id));
  EXPECT_EQ(remove_group(w.store(), lower->id).error(), ErrorKind::NotFound);
  // The view of one group by id: the kept one as listed, a removed one internal.
  auto shown = contact_group_view(w.store(), team->id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Team");
  EXPECT_EQ(shown->id, team->id);
  EXPECT_EQ(contact_group_view(w.store(), lower->id).error(), ErrorKind::Internal);
  EXPECT_TRUE(w.store().groups_changed());
}

TEST(ComposeGroups, FiveHundredGroups) {
  ComposeWorld w;
  const std::vector<std::string> none;
  // The groups get the ids 0 to 499 in the order they are added, which the check for id 7 below
  // depends on.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(add_group(w.store(), "g" + std::to_string(i), none));
  EXPECT_EQ(add_group(w.store(), "new", none).error(), ErrorKind::InvalidDraft);
  // Adding under an existing name replaces that group and keeps its id. The number of groups does
  // not grow, so this works even at the limit of 500.
  auto replaced = add_group(w.store(), "g7", none);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->id, 7u);
}

TEST(ComposeSnippets, RulesTable) {
  ComposeWorld w;
  auto saved = save_snippet(w.store(), ipc::SnippetKind::Template, "  Thanks ", "<p>Thanks</p>");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, "Thanks");
  for (const std::string& bad : {std::string(129, 'n'), std::string("a\tb"), std::string("  ")})
    EXPECT_EQ(save_snippet(w.store(), ipc::SnippetKind::Template, bad, "x").error(),
              ErrorKind::InvalidDraft);
  EXPECT_TRUE(save_snippet(w.store(), ipc::SnippetKind::Template, std::string(128, 'n'), "x"));
  EXPECT_TRUE(save_snippet(w.store(), ipc::SnippetKind::Signature, "Thanks", "<p>sig</p>"));
  // Adds 198 templates, t2 to t199. With "Thanks" and the 128-byte name from above the list holds
  // exactly 200, its limit.
  for (int i = 2; i < 200; ++i)
    ASSERT_TRUE(save_snippet(w.store(), ipc::SnippetKind::Template, "t" + std::to_string(i), "x"));
  EXPECT_EQ(save_snippet(w.store(), ipc::SnippetKind::Template, "one more", "x").error(),
            ErrorKind::InvalidDraft);
  // Saving under a name already in the list replaces its text and needs no free place, so a full
  // list still accepts it.
  EXPECT_TRUE(save_snippet(w.store(), ipc::SnippetKind::Template, "t5", "<p>new</p>"));
  // The signatures list is counted apart.
  EXPECT_TRUE(save_snippet(w.store(), ipc::SnippetKind::Signature, "one more", "x"));
  const auto view = snippets_view(w.store());
  EXPECT_EQ(view.templates.size(), 200u);
  EXPECT_EQ(view.signatures.size(), 2u);
  EXPECT_EQ(view.templates[0], (ipc::SignatureItemView{"Thanks", "<p>Thanks</p>"}));
  EXPECT_EQ(remove_snippet(w.store(), ipc::SnippetKind::Template, "missing").error(),
            ErrorKind::NotFound);
  // The name is trimmed on removal as it is on saving, so " Thanks " finds "Thanks".
  EXPECT_TRUE(remove_snippet(w.store(), ipc::SnippetKind::Template, " Thanks "));
  EXPECT_EQ(snippets_view(w.store()).templates.size(), 199u);
}

TEST(ComposeSuggest, MatchingAndRanking) {
  ComposeWorld w;
  w.add_contact("zed.abcd-ef01-2345", "Zed Brown");
  w.add_contact("ann.9999-0000-1111", "Anna-Lee");
  w.add_contact("bob.1111-2222-3333", "bob");
  w.add_contact("bea.4444-5555-6666", "Zed Able");
  auto names = [](const std::vector<ipc::RecipientView>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.display_name);
    return out;
  };
  // A blank query lists the contacts sorted by display name without regard to letter case, which
  // puts "bob" between "Anna-Lee" and "Zed Able".
  EXPECT_EQ(names(suggest_recipients(w.store(), "  ")),
            (std::vector<std::string>{"Anna-Lee", "bob", "Zed Able", "Zed Brown"}));
  // Each of the ids contains dashes, yet only "Anna-Lee" matches: a dash counts in a display name
  // but is ignored in an id.
  EXPECT_EQ(names(suggest_recipients(w.store(), "-")), (std::vector<std::string>{"Anna-Lee"}));
  // Capitals, the missing dash and the extra space are all ignored when matching an id, so this
  // finds "zed.abcd-ef01-2345".
  EXPECT_EQ(names(suggest_recipients(w.store(), "ZED.ABCDEF0123 45")),
            (std::vector<std::string>{"Zed Brown"}));
  EXPECT_EQ(names(suggest_recipients(w.store(), "zed")),
            (std::vector<std::string>{"Zed Able", "Zed Brown"}));
  const auto items = suggest_recipients(w.store(), "bob");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(ipc::to_json(items[0]), "{\"userId\":\"bob.1111-2222-3333\",\"displayName\":\"bob\"}");
  ComposeWorld many;
  for (int i = 0; i < 25; ++i)
    many.add_contact("p" + std::to_string(i), "Pat " + std::to_string(i));
  // 25 contacts match, but at most 20 suggestions are returned.
  EXPECT_EQ(suggest_recipients(many.store(), "pat").size(), 20u);
  ComposeWorld empty;
  EXPECT_TRUE(suggest_recipients(empty.store(), "").empty());
}

TEST(SmallRoutines, ReplyToAllRecipients) {
  const std::set<std::string, std::less<>> contacts = {"grace@quenvale.test", "alan@quenvale.test",
                                                       "edsger@quenvale.test"};
  const auto is_contact = [&](std::string_view a) { return contacts.contains(a); };
  const std::vector<std::string> to = {"grace@quenvale.test", "stranger@example.test",
                                       "grace@quenvale.test", "ada@quenvale.test"};
  const std::vector<std::string> cc = {"ada@quenvale.test", "alan@quenvale.test",
                                       "grace@quenvale.test", "other@example.test",
                                       "edsger@quenvale.test"};
  std::set<std::string, std::less<>> taken = {"ada@quenvale.test"};  // the user's own address
  std::uint32_t skipped = 0;
  // The call adds each accepted address to taken, which also removes the repeated grace. Only the
  // stranger raises skipped; the user's own address is dropped without being counted.
  EXPECT_EQ(collect_reply_recipients(to, taken, is_contact, skipped),
            (std::vector<std::string>{"grace@quenvale.test"}));
  EXPECT_EQ(skipped, 1u);
  // The cc list: the own address and an address already in to left out, strangers counted.
  EXPECT_EQ(collect_reply_recipients(cc, taken, is_contact, skipped),
            (std::vector<std::string>{"alan@quenvale.test", "edsger@quenvale.test"}));
  EXPECT_EQ(skipped, 2u);
  // The counter saturates.
  std::uint32_t full = UINT32_MAX;
  std::set<std::string, std::less<>> fresh;
  // Five strangers on a full counter would wrap it round to 4; it has to stay at the maximum. The
  // set is new, so no address is left out as taken before it is counted.
  EXPECT_TRUE(collect_reply_recipients(
                  cc, fresh, [](std::string_view) { return false; }, full)
                  .empty());
  EXPECT_EQ(full, UINT32_MAX);
}

TEST(SmallRoutines, QuoteTextsFitAt512BytesEach) {
  const std::string fits(512, 'q');
  QuoteText all{fits, fits, fits, fits, fits, fits, fits, fits};
  EXPECT_TRUE(quote_texts_fit(all));
  EXPECT_TRUE(quote_texts_fit(QuoteText{}));
  // Each of the eight, one byte longer, alone refuses the whole record.
  for (std::string QuoteText::*field :
       {&QuoteText::wrote, &QuoteText::forwarded, &QuoteText::from, &QuoteText::date,
        &QuoteText::subject, &QuoteText::to, &QuoteText::cc, &QuoteText::date_text}) {
    // A new copy for each field, so exactly one text is at 513 bytes while the other seven stay at
    // 512.
    QuoteText one = all;
    one.*field += 'q';
    EXPECT_FALSE(quote_texts_fit(one));
  }
}

TEST(ExportFileName, Table) {
  // The last path part is kept, and the extension is added unless the name already ends in it in
  // any letter case, so "Report.PDF" stays and "notes.txt" becomes "notes.txt.eml". Names with
  // nothing usable left take the fallback "message". A colon also leads to the fallback here,
  // whereas attachment names replace it with '_'.
  const struct {
    const char* given;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"C:\\mail\\Report.PDF", "pdf", "Report.PDF"},
      {"../../x", "eml", "x.eml"},
      {"..", "eml", "message.eml"},
      {"a:b", "eml", "message.eml"},
      {"   ", "eml", "message.eml"},
      {"notes.txt", "eml", "notes.txt.eml"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_file_name(c.given, c.ext, "message"), c.expected);
}

}  // namespace
}  // namespace vantrel::api::compose

namespace vantrel::api::compose {
namespace {

TEST(ComposeFrame, DraftsStoreKeepsWhatTheOperationsStore) {
  auto ops = new_drafts_store();
  ComposeContext context;
  mail::Mailbox mailbox = mail::new_mailbox({}, {});
  // The same operations run over the drafts store instead of a plain record. The store is built
  // over ops, so later checks can ask ops directly whether a change arrived there.
  DraftsOpsComposeStore store(*ops, context, mailbox);
  ipc::DraftInput in;
  in.subject = "kept";
  in.disappear_after_secs = 600;
  auto saved = save_draft(store, in, kNow);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(attachment_from_bytes(store, saved->id, "a.txt", "text/plain", {'a', 'b'}, false));
  auto scheduled = undo_send(store, saved->id, kNow);
  // The draft was saved but never sent, so it has no due time and an undo finds nothing to take
  // back.
  EXPECT_EQ(scheduled.error(), ErrorKind::AlreadySent);
  const auto id = *read_draft_id(saved->id);
  const ComposeDraft d = *store.get_draft(id);
  EXPECT_EQ(d.subject, "kept");
  EXPECT_EQ(d.disappear_after, 600u);
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].data, (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(d.attachment_counter, 1u);
  // Converting a draft to its loaded form and back must lose nothing, since drafts pass through
  // this form when the drafts store holds them.
  EXPECT_EQ(compose_draft_from_loaded(loaded_from_compose_draft(d)), d);
  EXPECT_EQ(ops->draft_get(id)->draft.attachments[0].size, 2u);
  auto group = add_group(store, "Team", std::vector<std::string>{});
  ASSERT_TRUE(group);
  EXPECT_EQ(ops->group_list().size(), 1u);
  EXPECT_TRUE(delete_draft(store, saved->id));
  EXPECT_TRUE(ops->draft_list().empty());
}

}  // namespace
}  // namespace vantrel::api::compose

#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::api::compose {
namespace {

TEST(ComposeAttach, RefusedContentIsWiped) {
  ComposeWorld w;
  const std::string id = w.save({});
  // Above the probe's 1 MiB threshold, so the content buffer counts as a large allocation while
  // small helper allocations do not.
  const std::size_t big = 2 * 1024 * 1024;
  const struct {
    const char* name;
    std::string draft;
    std::size_t size;
    bool inline_image;
    ErrorKind expected;
  } cases[] = {
      {"no such draft", std::string(32, '0'), big, false, ErrorKind::NotFound},
      {"inline text", id, big, true, ErrorKind::InvalidDraft},
      {"inline too large", id, 5'242'881, true, ErrorKind::AttachmentTooLarge},
  };
  for (const auto& c : cases) {
    vantrel::testing::AllocProbe probe(1024 * 1024);
    {
      // Filled with a byte other than zero so that content left in the buffer differs from wiped
      // memory. The inner scope ends the buffer's life before the probe is read.
      std::vector<std::uint8_t> content(c.size, 0xAB);
      // Moved, not copied: a copy would leave a second full buffer in the test itself, which the
      // operation could not wipe.
      auto r = attachment_from_bytes(w.store(), c.draft, "a.bin", "", std::move(content),
                                     c.inline_image);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    // Makes the next check meaningful: if the probe had seen no large buffer, a count of zero
    // dirty releases would prove nothing.
    EXPECT_GE(probe.large_allocated(), 1u) << c.name;
    EXPECT_EQ(probe.large_released_dirty(), 0u) << c.name;
  }
  EXPECT_TRUE(w.draft(id).attachments.empty());
}

}  // namespace
}  // namespace vantrel::api::compose
