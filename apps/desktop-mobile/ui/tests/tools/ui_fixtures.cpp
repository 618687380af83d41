// vantrel-ui-fixtures: writes the replies the interface's browser tests answer with, one JSON file
// per reply, each written by the core-ipc writer of the record the command answers with. The fake
// bridge reads only these files, so a reply shape the core changes changes the fixtures with it.
//
//   vantrel-ui-fixtures <output folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "vantrel/api/records/command_utilities.hpp"
#include "vantrel/api/support/ticket_views.hpp"
#include "vantrel/crypto/org/policy_summary.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/account/onboarding_views.hpp"
#include "vantrel/ipc/account/recovery_views.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/ipc/billing/family_status.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/compose/signatures.hpp"
#include "vantrel/ipc/contacts/contact_views.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/ipc/mail/filters.hpp"
#include "vantrel/ipc/mail/invite_answers.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/ipc/org/business_status.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/ipc/settings/notify.hpp"
#include "vantrel/ipc/settings/sections.hpp"
#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/ipc/shell/about.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/ipc/support/support.hpp"
#include "vantrel/proto/account/theme_file.hpp"
#include "vantrel/shell/command_table.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/sso/sso_commands.hpp"
#include "vantrel/shell/updater/updater.hpp"

namespace fixtures {

using namespace vantrel;

using ipc::OnboardingStarted;
using ipc::OnboardingStatus;
using ipc::RecoveryWordsView;

}  // namespace fixtures

namespace fixtures {
namespace {

// The folder that write_text joins every file name to. main sets it before the first group
// function runs; while it is empty, the join gives a bare file name and the reply would land in
// the current working folder.
std::filesystem::path g_out;

// Writes one reply as <name>.json in the output folder, ending in a newline. The extension is
// appended to the string instead of set on the path, so a name with a dot keeps its variant:
// "mail_list.page1" becomes "mail_list.page1.json". Opening with trunc means that a second write
// under the same name replaces the first one.
void write_text(const std::string& name, const std::string& json) {
  std::ofstream f(g_out / (name + ".json"), std::ios::binary | std::ios::trunc);
  f << json << '\n';
  // A stream that failed to open keeps its failure through both insertions, so this one test also
  // covers a folder that cannot be written to.
  if (!f) {
    std::cerr << "cannot write " << name << '\n';
    // The run stops at the first failure with status 1, which a build step can tell from the 2
    // that main returns for wrong arguments. Files written before it stay in the folder.
    std::exit(1);
  }
}

// Picks the JSON writer at compile time by the static type of the value, so the type a caller
// passes decides the shape on disk. Text that is already JSON must go to write_text instead;
// passed here as a string, it would be encoded a second time.
template <class T>
void reply(const std::string& name, const T& value) {
  write_text(name, ipc::to_json(value));
}

// Writes the error record the core builds from the kind, so code and message follow the core. The
// file name is the caller's own text and is not derived from the kind: whoever changes one has to
// change the other.
void failure(const std::string& name, proto::ErrorKind kind) {
  reply(name, ipc::UiError::from_kind(kind));
}

// Builds 32 lower-case hex digits from a fixed group, n, n times an odd constant, and n + 7. The
// unsigned arithmetic wraps at 2^32, so a group stays at eight digits: hex_id(1) is 5eed0000,
// 00000001, 9e3779b1 and 00000008 joined. The second group keeps the ids of different n apart, and
// the same n gives the same id in every function, which is how replies of different groups refer
// to one message or draft.
std::string hex_id(std::uint32_t n) {
  // Thirty-two digits and the terminating NUL that snprintf writes; one byte less would cut off
  // the last digit.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", 0x5eed0000u, n, n * 2654435761u, n + 7u);
  return buf;
}

// The account the replies are written for. The mail, contacts, signature and session groups share
// it, so a page that compares a sender or recipient with the signed-in user finds the same text in
// all of them.
const std::string kOwnId = "ada@quenvale.test";
// The other side of most fixture mail. contacts() lists the same id as a contact, so the sender of
// a fixture conversation is a person the contact replies know.
const std::string kPeerId = "grace@quenvale.test";

// Makes the n-th row of a mail list from n alone, so a test can work out what a row holds from its
// number. The remainders below spread the marks over the rows: row 20, for instance, is unread and
// also has attachments.
ipc::ListingItemView item(std::uint32_t n) {
  ipc::ListingItemView it;
  it.id = hex_id(n);
  it.subject = "Conversation " + std::to_string(n);
  it.participants = {"Grace Hopper"};
  it.participant_ids = {kPeerId};
  it.preview = "The text of conversation " + std::to_string(n);
  // One hour older per step: item(1) is at 1,766,996,400 and item(2) at 1,766,992,800. Counting n
  // upwards therefore yields a list that runs from newest to oldest.
  it.latest = 1'767'000'000u - n * 3600u;
  // Cycles through 2, 3, 1 for n = 1, 2, 3, so the count is at least one.
  it.message_count = 1 + n % 3;
  // Every fourth row is unread. Of items(120) that is 30, the unread number mail_replies gives the
  // inbox folder; a change to this rule or to the list length has to be carried over there.
  it.unread = n % 4 == 0 ? 1 : 0;
  it.has_attachments = n % 5 == 0;
  it.verified = true;
  return it;
}

// Rows item(1) to item(count), so the row at index 0 is number 1 and carries hex_id(1), the id of
// the conversation that mail_replies writes. A count of zero gives an empty list.
std::vector<ipc::ListingItemView> items(std::uint32_t count) {
  std::vector<ipc::ListingItemView> all;
  for (std::uint32_t n = 1; n <= count; ++n) all.push_back(item(n));
  return all;
}

// Writes the folder, list, search and conversation replies. Most variants are made by changing a
// record that was already written and writing it again under another name, so the order of the
// statements matters: `folders`, `m`, `sent` and `just_sent` carry their last state into whatever
// is copied from them later.
void mail_replies() {
  ipc::FoldersView folders;
  // The core names no system folder and no view: the interface gives them their names.
  auto sys = [](std::string id, std::uint32_t unread, std::uint32_t total) {
    // Takes id and counts and leaves the name at its default. The same helper later makes the
    // "unread" view, whose kind is then overwritten.
    ipc::FolderItemView f;
    f.id = std::move(id);
    f.kind = ipc::FolderItemKind::System;
    f.unread = unread;
    f.total = total;
    return f;
  };
  // The counts follow the lists below: the inbox has 120 messages with 30 unread, as items(120)
  // does, and sent has the four of items(4). The number of entries matters too, since the tree
  // variant keeps exactly the first five.
  folders.folders = {sys("inbox", 30, 120), sys("sent", 0, 4), sys("drafts", 0, 1),
                     sys("archive", 0, 0), sys("trash", 0, 0)};
  ipc::FolderItemView work;
  work.id = "f1";
  work.kind = ipc::FolderItemKind::Folder;
  work.name = "Projects";
  work.total = 3;
  // Copied from its parent, so kind and total (3) carry over, and then given its own id, name,
  // parent and unread count. `parent` holds the id "f1" and `depth` is 1 to match that one level.
  ipc::FolderItemView sub = work;
  sub.id = "f2";
  sub.name = "Harbour";
  sub.parent = "f1";
  sub.depth = 1;
  sub.unread = 2;
  folders.folders.push_back(work);
  folders.folders.push_back(sub);
  ipc::FolderItemView label;
  label.id = "l1";
  label.kind = ipc::FolderItemKind::Label;
  label.name = "Family";
  label.color = "#2a7f62";
  folders.labels = {label};
  // Thirty unread of thirty: the view gathers the inbox's unread rows, so both of its counts equal
  // the inbox's unread number.
  ipc::FolderItemView view = sys("unread", 30, 30);
  view.kind = ipc::FolderItemKind::View;
  folders.views = {view};
  reply("mail_folders", folders);

  // The person's own tree as the core names it ("folder:N", "label:N"): Clients with Acme inside,
  // then Beta made inside Clients, renamed Bravo, and a label with its colour.
  auto tree = folders;
  // Drops "f1" and "f2" and keeps the five system entries that were put in first. A sixth system
  // folder added above would be cut here unless this number grows with it.
  tree.folders.resize(5);
  // Builds a folder at the top level or one level below "Clients". Without a parent, depth is 0
  // and the path is the name; with one, depth is 1 and the path starts with the fixed text
  // "Clients/". So ("folder:2", "Acme", "folder:1") gives the path "Clients/Acme". A folder under
  // any other parent needs a different path rule.
  auto user_folder = [](std::string id, std::string name, std::optional<std::string> parent) {
    ipc::FolderItemView f;
    f.id = std::move(id);
    f.kind = ipc::FolderItemKind::Folder;
    f.name = name;
    f.depth = parent ? 1 : 0;
    f.path = parent ? "Clients/" + name : name;
    // Moved last, because the depth and path above still test `parent`.
    f.parent = std::move(parent);
    return f;
  };
  tree.folders.push_back(user_folder("folder:1", "Clients", std::nullopt));
  tree.folders.push_back(user_folder("folder:2", "Acme", "folder:1"));
  // Changes the copied label in place, so it keeps the kind and colour set on "Family". The id
  // "label:9" is the one that the filed conversation and the targeted filter refer to.
  tree.labels[0].id = "label:9";
  tree.labels[0].name = "Urgent";
  reply("mail_folders.tree", tree);
  // Appended after the first tree is written, so the two replies differ by this one folder and a
  // test can move from one to the other as the result of creating it.
  tree.folders.push_back(user_folder("folder:3", "Beta", "folder:1"));
  reply("mail_folders.tree_created", tree);
  // Replaces the folder just pushed and keeps its id, so the change reads as a rename and not as a
  // new folder. It relies on "folder:3" still being the last entry.
  tree.folders.back() = user_folder("folder:3", "Bravo", "folder:1");
  reply("mail_folders.tree_renamed", tree);
  // The explicit std::string matters: a bare literal would deduce a character array as the type in
  // reply. The value is the id of the folder that the tree_created reply adds.
  reply("mail_folder_create", std::string("folder:3"));
  reply("mail_label_create", std::string("label:10"));
  failure("error.invalid_name", proto::ErrorKind::InvalidName);
  failure("error.invalid_setting", proto::ErrorKind::InvalidSetting);
  failure("error.storage_failed", proto::ErrorKind::StorageFailed);
  reply("mail_empty_trash", ipc::DeleteForeverResult{2, 1});
  reply("mail_delete_forever", ipc::DeleteForeverResult{3, 0});
  // The count is typed as a 32-bit unsigned number so that reply picks the writer for that type
  // rather than the one for int.
  reply("mail_remote_delete", std::uint32_t{1});
  reply("mail_outbox_cancel", std::uint32_t{1});
  reply("mail_import", ipc::MailImportResult{3, 1, 0});
  reply("mail_import_files", ipc::ImportResult{3, 5, 1, 1, 2});
  reply("mail_export_all", ipc::ExportAllResult{3, 12, 1});
  failure("error.invalid_import", proto::ErrorKind::InvalidImport);

  const ipc::ListOptions defaults;
  // One list of 120 rows cut by offset and limit: offsets 0 and 50 take 50 rows each, and offset
  // 100 leaves the last 20. The whole list is passed each time, so the page writer can work out
  // its totals from it.
  auto all = items(120);
  reply("mail_list.page1", ipc::listing_page("inbox", all, 0, 50, defaults));
  reply("mail_list.page2", ipc::listing_page("inbox", all, 50, 50, defaults));
  reply("mail_list.page3", ipc::listing_page("inbox", all, 100, 50, defaults));
  // The same 120 rows and one more, cut with the same window as page1. Row 121 is dated 121 hours
  // before the base time, which makes it the oldest of them.
  auto fresh = items(121);
  reply("mail_list.received", ipc::listing_page("inbox", fresh, 0, 50, defaults));
  reply("mail_list.empty", ipc::listing_page("inbox", {}, 0, 50, defaults));
  auto hostile = items(3);
  // Markup held as ordinary text in the first row; the other two rows stay plain for comparison.
  // Shown as text, the brackets appear literally. Were the script to run, it would set
  // window.__owned to 1, a mark that a test can look for.
  hostile[0].subject = "<img src=x onerror=alert(1)>";
  hostile[0].preview = "<script>window.__owned = 1</script>";
  reply("mail_list.hostile", ipc::listing_page("inbox", hostile, 0, 50, defaults));
  // The limit is raised to 200 to match the list, so all rows come in a single reply instead of
  // the usual 50.
  reply("mail_list.render200", ipc::listing_page("inbox", items(200), 0, 200, defaults));
  // Sent mail: listed under its recipients, with the counts of their delivery states.
  auto sent = items(4);
  // One set of counts per row of items(4). The loop runs over `sent` and indexes this array, so
  // both must have the same length: a fifth row without a fifth entry here would read past the
  // end.
  const ipc::DeliveryCountsView states[] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 1}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i].participants = {"Grace Hopper"};
    sent[i].participant_ids = {kPeerId};
    // Overwrites the mark that item(4) sets, since 4 is divisible by four; that way the sent list
    // agrees with the folder's unread count of 0.
    sent[i].unread = 0;
    sent[i].delivery = states[i];
  }
  reply("mail_list.sent", ipc::listing_page("sent", sent, 0, 50, defaults));
  // The message just sent (dated after any page clock of the flows): waiting, then delivered.
  auto just_sent = std::vector{sent[0]};
  just_sent[0].subject = "Plans";
  // Still fits an unsigned 32-bit number, whose largest value is 4,294,967,295.
  just_sent[0].latest = 4'000'000'000u;
  reply("mail_list.sent_waiting", ipc::listing_page("sent", just_sent, 0, 50, defaults));
  // Changes nothing but the counts, from {1, 0, 0, 0} taken from sent[0] to {0, 1, 0, 0}. Id,
  // subject and time stay the same, so the page sees one row changing state.
  just_sent[0].delivery = ipc::DeliveryCountsView{0, 1, 0, 0};
  reply("mail_list.sent_delivered", ipc::listing_page("sent", just_sent, 0, 50, defaults));
  // A subject of the longest a message may carry, one word.
  auto long_subject = items(3);
  // 4 + 994 = 998 characters without a space, so a layout finds no word boundary to wrap at. The
  // same text is built again for the conversation reply further down.
  long_subject[0].subject = "Long" + std::string(994, 'g');
  reply("mail_list.long_subject", ipc::listing_page("inbox", long_subject, 0, 50, defaults));

  // Search: three hits of different folders and marks, 200 of a truncated search, none.
  const auto hit = [](std::uint32_t n) {
    // Derives a hit from n so that the first three differ: hit 1 is the unread one, hit 2 has the
    // attachment, and hit 3 lies in the archive.
    ipc::SearchHitView h;
    h.message_id = hex_id(7000 + n);
    // Even hits are their own conversation, while odd hits share hex_id(9000). Hits 1 and 3 are
    // therefore two messages of one conversation, in different folders.
    h.conversation_id = hex_id(n % 2 == 0 ? 7000 + n : 9000);
    h.folder = n % 3 == 0 ? "archive" : "inbox";
    h.subject = "Harbour note " + std::to_string(n);
    // A sender without a name is its whole address, as the mail list gets it.
    h.from = n % 2 == 0 ? "Grace Hopper" : n == 3 ? "ben.k7m2-x9pq-r4td" : kPeerId;
    h.preview = "The ferry leaves at nine from pier " + std::to_string(n) + ".";
    h.date = 1767225600 - n * 3600;
    // True for the first hit alone, even in the list of 200, as has_attachments is for the second
    // alone.
    h.unread = n == 1;
    h.has_attachments = n == 2;
    return h;
  };
  ipc::SearchResults found;
  for (std::uint32_t n = 1; n <= 3; ++n) found.hits.push_back(hit(n));
  reply("search_messages", found);
  ipc::SearchResults many;
  for (std::uint32_t n = 1; n <= 200; ++n) many.hits.push_back(hit(n));
  // Set by hand: the 200 hits do not imply it, since this flag is what tells the page that more
  // matches exist than were returned.
  many.truncated = true;
  reply("search_messages.truncated", many);
  reply("search_messages.none", ipc::SearchResults{});
  proto::SavedSearch saved;
  saved.id = 7;
  saved.name = "Harbour";
  saved.request.query = "harbour";
  reply("search_save", saved);
  failure("error.invalid_settings", proto::ErrorKind::InvalidSettings);
  // The side pane's list: none by default; two kept, the second pinned.
  reply("search_saved", std::vector<proto::SavedSearch>{});
  reply("search_pinned", std::vector<std::uint32_t>{});
  // A second search, which also asks for attachments, so the two saved entries differ in more than
  // their text. Its id, 9, is what the pinned lists refer to.
  proto::SavedSearch bills;
  bills.id = 9;
  bills.name = "Bills";
  bills.request.query = "invoice";
  bills.request.has_attachment = true;
  reply("search_saved.two", std::vector<proto::SavedSearch>{saved, bills});
  reply("search_pinned.second", std::vector<std::uint32_t>{9});
  // The pinned order is its own and differs from the saved order, which has 7 before 9. A page
  // that showed pinned searches in saved order would differ from this reply.
  reply("search_pinned.both", std::vector<std::uint32_t>{9, 7});
  reply("search_saved.first", std::vector<proto::SavedSearch>{saved});

  // The message most conversation replies are built from. Its attachments are replaced before each
  // variant and its invitation is set and later cleared, so what a copy of `m` contains depends on
  // where in the function the copy is made.
  ipc::ConversationMessageView m;
  m.id = hex_id(9001);
  m.from = {kPeerId, "Grace Hopper", std::nullopt};
  m.to = {{kOwnId, "Ada Lovelace", std::nullopt}};
  m.subject = "Conversation 1";
  // Equal to the latest time of item(1), and the subject is the same too, so the first list row
  // and the conversation opened from it agree.
  m.date = 1'767'000'000u - 3600u;
  m.verified = true;
  m.folder = "inbox";
  m.html = "<p>The plans are attached. See <a href=\"https://example.org/plans\">the site</a>.</p>";
  m.text = "The plans are attached. See the site.";
  ipc::LinkView link;
  link.index = 0;
  link.text = "the site";
  link.href = "https://example.org/plans";
  link.host = "example.org";
  // Asked of the core's own rule instead of being written as true, so the fixture follows the core
  // if it changes which addresses may be opened.
  link.openable = ipc::link_openable(link.href);
  m.links = {link};
  ipc::AttachmentEntry entry;
  entry.index = 0;
  entry.name = "plans.pdf";
  entry.declared_mime = "application/pdf";
  entry.size = 48'213;
  // Facts of a finished scan in which the name and the content fall into the same class. It is
  // used again for the calendar file, which keeps these Pdf classes.
  ipc::ScanFacts scan;
  scan.verdict = ipc::ScanVerdict::Normal;
  scan.content_class = ipc::ContentClass::Pdf;
  scan.name_class = ipc::ContentClass::Pdf;
  scan.scanned = true;
  scan.complete = true;
  m.attachments = {ipc::attachment_view(entry, scan)};
  // The conversation id is hex_id(1), the id of the first row in the mail lists, so opening that
  // row leads to this reply. The variants below keep the id and change the messages.
  auto conv = ipc::conversation_view(hex_id(1), {m});
  reply("mail_conversation", *conv);
  ipc::AttachmentEntry risky_entry;
  risky_entry.index = 0;
  risky_entry.name = "setup.exe";
  risky_entry.declared_mime = "application/x-msdownload";
  risky_entry.size = 1'200'000;
  ipc::ScanFacts risky_scan;
  // Content and name agree on a program here. The named_program variant further down splits the
  // two, and the blocked variant starts from this record.
  risky_scan.content_class = ipc::ContentClass::Executable;
  risky_scan.name_class = ipc::ContentClass::Executable;
  risky_scan.verdict = ipc::ScanVerdict::Warn;
  risky_scan.scanned = true;
  risky_scan.complete = true;
  m.attachments = {ipc::attachment_view(risky_entry, risky_scan)};
  reply("mail_conversation.risky", *ipc::conversation_view(hex_id(1), {m}));
  // A received invitation in the conversation, the answers record, an answer sent, and the
  // follow-ups: one due, one not yet.
  ipc::CalendarInviteView invite;
  invite.attachment_index = 0;
  invite.method = "request";
  // The uid links the invitation to its answer: mail_invite_answers.tentative stores its entry
  // under the same text, and a page finds the stored answer by it.
  invite.uid = "walk-1@quenvale.test";
  invite.summary = "Harbour walk";
  invite.location = "Pier 4";
  // Start and end lie 86,400 seconds apart, which is one day, and the date strings name those same
  // two days. The number and the text have to be changed together.
  invite.start = ipc::InviteTimeView{1'767'225'600, "2026-01-01", std::nullopt, true};
  invite.end = ipc::InviteTimeView{1'767'312'000, "2026-01-02", std::nullopt, true};
  invite.organizer = ipc::InvitePartyView{kPeerId, "Grace Hopper", std::nullopt};
  invite.attendees = {ipc::InvitePartyView{kOwnId, std::nullopt, "needs_action"}};
  ipc::AttachmentEntry ics_entry;
  ics_entry.index = 0;
  ics_entry.name = "invite.ics";
  ics_entry.declared_mime = "text/calendar";
  ics_entry.size = 612;
  m.attachments = {ipc::attachment_view(ics_entry, scan)};
  // Set before `asked` and `accepted` are copied from `m`, because both reach into the invitation
  // through the optional and need it to be present.
  m.invite = invite;
  reply("mail_conversation.invite", *ipc::conversation_view(hex_id(1), {m}));
  // One's own invitation and the answer that came back: the attendee's reply, a received
  // message whose invitation is of method "reply".
  ipc::ConversationMessageView asked = m;
  asked.from = {kOwnId, "Ada Lovelace", std::nullopt};
  asked.to = {{kPeerId, "Grace Hopper", std::nullopt}};
  asked.origin = ipc::MessageOrigin::Sent;
  asked.folder = "sent";
  // Turns the invitation round: the own account becomes the organizer and the contact the
  // attendee. The uid and times remain as copied, so it is still the same event.
  asked.invite->organizer = ipc::InvitePartyView{kOwnId, "Ada Lovelace", std::nullopt};
  asked.invite->attendees = {ipc::InvitePartyView{kPeerId, "Grace Hopper", "needs_action"}};
  ipc::ConversationMessageView accepted = m;
  accepted.id = hex_id(9004);
  accepted.subject = "Accepted: Harbour walk";
  // Fifteen minutes after the request, which puts the answer after it in time order.
  accepted.date = m.date + 900u;
  // The method separates an answer from a request. The attendee entry then carries the outcome,
  // "accepted", where the request still has "needs_action".
  accepted.invite->method = "reply";
  accepted.invite->attendees = {ipc::InvitePartyView{kPeerId, "Grace Hopper", "accepted"}};
  reply("mail_conversation.invite_answered", *ipc::conversation_view(hex_id(1), {asked, accepted}));
  // Without this, the later variants copied from `m`, such as the pending file and the sent
  // messages, would show the invitation as well.
  m.invite.reset();
  reply("mail_invite_answers", proto::InviteAnswers{});
  proto::InviteAnswers answered;
  // The entry is keyed by the invitation's uid, so this reply only affects a conversation whose
  // invitation has that uid.
  answered.entries["walk-1@quenvale.test"] = {proto::InviteAnswer::Tentative, 1'767'000'000u};
  reply("mail_invite_answers.tentative", answered);
  reply("mail_invite_respond", hex_id(7005));
  ipc::FollowUpView due;
  due.message_id = hex_id(9001);
  due.conversation_id = hex_id(1);
  due.subject = "Conversation 1";
  due.to = {"Grace Hopper"};
  due.sent = 1'767'000'000u - 3600u;
  due.due = 1'767'000'000u;
  due.is_due = true;
  // Keeps the conversation, recipient and sending time, and moves the due time 500,000 seconds on.
  // is_due is a stored flag and does not follow from the times, so it has to be changed along with
  // them.
  ipc::FollowUpView later = due;
  later.message_id = hex_id(9002);
  later.subject = "Rope order";
  later.due = 1'767'500'000u;
  later.is_due = false;
  reply("mail_follow_ups", std::vector<ipc::FollowUpView>{due, later});
  // The list once the due entry is gone; the remaining one is unchanged.
  reply("mail_follow_ups.after", std::vector<ipc::FollowUpView>{later});
  // The events' payloads, as the program sends them.
  for (const char* reason : {"received", "deleted", "synced", "status", "read", "lagged"})
    reply(std::string("event.mail_changed.") + reason, ipc::MailChanged{reason});
  // A received file no scan has looked at yet: no scan record.
  ipc::AttachmentEntry pending_entry;
  pending_entry.index = 0;
  pending_entry.name = "report.bin";
  pending_entry.declared_mime = "application/octet-stream";
  pending_entry.size = 1u << 20;
  // nullopt in place of the scan facts: "not scanned yet" is the absence of a record, not a record
  // with an empty verdict.
  m.attachments = {ipc::attachment_view(pending_entry, std::nullopt)};
  reply("mail_conversation.pending", *ipc::conversation_view(hex_id(1), {m}));
  // A file the scan blocked.
  ipc::ScanFacts blocked_scan = risky_scan;
  // Same file and same classes as the risky variant, with a harder verdict and the name of a
  // matching rule. The two replies therefore show how the verdict alone changes what the page
  // offers.
  blocked_scan.verdict = ipc::ScanVerdict::Blocked;
  blocked_scan.rule_matches = {"test.rule"};
  m.attachments = {ipc::attachment_view(risky_entry, blocked_scan)};
  reply("mail_conversation.blocked", *ipc::conversation_view(hex_id(1), {m}));
  // Random bytes named as a program: the name's class decides, the content is of no known type.
  ipc::AttachmentEntry named_entry;
  named_entry.index = 0;
  named_entry.name = "figures.BIN";
  named_entry.declared_mime = "application/octet-stream";
  named_entry.size = 1u << 20;
  ipc::ScanFacts named_scan;
  // The two classes disagree on purpose: the content is recognised as nothing in particular, while
  // the name counts as a program. The verdict is Warn all the same.
  named_scan.content_class = ipc::ContentClass::Other;
  named_scan.name_class = ipc::ContentClass::Executable;
  named_scan.verdict = ipc::ScanVerdict::Warn;
  named_scan.scanned = true;
  named_scan.complete = true;
  m.attachments = {ipc::attachment_view(named_entry, named_scan)};
  reply("mail_conversation.named_program", *ipc::conversation_view(hex_id(1), {m}));
  // One's own message with its recipient's delivery state, and the conversation with the same
  // message delivered.
  ipc::ConversationMessageView own = m;
  // A new id, with sender and recipient swapped and the origin and folder set to sent. The text,
  // link, subject and date stay those of the received message.
  own.id = hex_id(9002);
  own.from = {kOwnId, "Ada Lovelace", std::nullopt};
  own.to = {{kPeerId, "Grace Hopper", std::nullopt}};
  own.origin = ipc::MessageOrigin::Sent;
  own.folder = "sent";
  // At this point `m` still holds the file of the variant above, and the copy took it along.
  own.attachments.clear();
  // Delivery is a list with one entry per recipient. The third argument is 0 here for a waiting
  // copy, 2 in the delivered replies and 4 for the expired one; the time at the end stays 0 until
  // there is a delivery.
  own.delivery =
      std::vector<ipc::DeliveryView>{ipc::delivery_view(kPeerId, "Grace Hopper", 0, 0, 0)};
  reply("mail_conversation.sent_waiting", *ipc::conversation_view(hex_id(1), {own}));
  own.delivery = std::vector<ipc::DeliveryView>{
      ipc::delivery_view(kPeerId, "Grace Hopper", 2, 0, 1'767'000'200u)};
  reply("mail_conversation.sent_delivered", *ipc::conversation_view(hex_id(1), {own}));
  // A copy that expired before it reached its recipient beside one delivered.
  own.delivery = std::vector<ipc::DeliveryView>{
      ipc::delivery_view(kPeerId, "Grace Hopper", 4, 0, 0),
      ipc::delivery_view("linus@quenvale.test", std::nullopt, 2, 0, 1'767'000'200u)};
  reply("mail_conversation.sent_expired", *ipc::conversation_view(hex_id(1), {own}));
  // The conversation once one's own reply is in it.
  m.attachments = {};
  // Starts from `own` so that sender, recipient, origin and folder are already those of a sent
  // message; the id, subject and text are then replaced.
  ipc::ConversationMessageView answer = own;
  answer.id = hex_id(9003);
  answer.subject = "Re: Conversation 1";
  answer.html = "<p>Thanks, they look right.</p>";
  answer.text = "Thanks, they look right.";
  // The copied link belongs to the old text. The new one has no anchor, so a list that still held
  // it would describe a link that is not there.
  answer.links.clear();
  // Clears the states left from the expired variant, so the answer is written without any delivery
  // information.
  answer.delivery = std::nullopt;
  reply("mail_conversation.answered", *ipc::conversation_view(hex_id(1), {m, answer}));
  // The conversation with a reply being written in it (the draft the core made of it, stored
  // after the message), and the same message labelled and starred.
  ipc::ConversationMessageView draft_message;
  // The id is that of the draft which compose() writes as compose_load_draft.reply and which
  // mail_reply returns. The entry leaves subject and text unset; the page can load them through
  // that id.
  draft_message.id = hex_id(7002);
  draft_message.origin = ipc::MessageOrigin::Draft;
  draft_message.folder = "drafts";
  // Ten minutes after the received message, so by date the draft comes second.
  draft_message.date = m.date + 600u;
  reply("mail_conversation.with_draft", *ipc::conversation_view(hex_id(1), {m, draft_message}));
  ipc::ConversationMessageView filed = m;
  // The id of the "Urgent" label in mail_folders.tree. With the plain mail_folders reply, whose
  // label is "l1", this id has no entry.
  filed.labels = {"label:9"};
  filed.starred = true;
  reply("mail_conversation.filed", *ipc::conversation_view(hex_id(1), {filed}));
  // A subject of the longest a message may carry, one word, in the list and the reading pane.
  const std::string long_text = "Long" + std::string(994, 'g');
  ipc::ConversationMessageView long_message = answer;
  long_message.subject = long_text;
  // The copied answer counts as sent, so origin, sender and recipient are put back to those of the
  // received message.
  long_message.origin = ipc::MessageOrigin::Received;
  long_message.from = m.from;
  long_message.to = m.to;
  reply("mail_conversation.long_subject", *ipc::conversation_view(hex_id(1), {long_message}));

  // A typed variable instead of a literal 1, so that reply writes it as the unsigned 32-bit count.
  const std::uint32_t one = 1;
  reply("mail_action", one);
  reply("mail_undo", one);
  reply("mail_open_conversation", one);
  ipc::UndoableActionResult undoable;
  undoable.changed = 1;
  // The token is text although it looks like a number; the page hands it back as it came.
  undoable.undo = "17";
  reply("mail_action_undoable", undoable);
  // The conversation to open is hex_id(1), for which the mail_conversation replies exist.
  reply("notification_pending_open.message", hex_id(1));
}

// Writes the composer's replies. Two drafts run through them: hex_id(7001), which is saved, sent,
// undone and loaded again, and hex_id(7002), the reply to the fixture message. Their ids have to
// match across the replies, or a flow that saves and then reloads would end at a different draft.
void compose() {
  ipc::DraftSaved saved;
  saved.id = hex_id(7001);
  saved.saved_at = 1'767'000'100u;
  reply("compose_save_draft", saved);
  ipc::SendScheduled sent;
  sent.id = saved.id;
  // Ten seconds after saved_at, which leaves a window in which the sending can still be undone.
  sent.due_at = 1'767'000'110u;
  reply("compose_send", sent);
  ipc::DraftView back;
  // Undoing returns the draft under its old id, so the composer continues with the same draft. The
  // same record also answers a plain load.
  back.id = saved.id;
  back.to = {{kPeerId, "Grace Hopper", std::nullopt}};
  back.subject = "Plans";
  back.html = "<p>Here they are.</p>";
  reply("compose_undo_send", back);
  reply("compose_load_draft", back);
  // The reply the core makes of the fixture conversation's message, one recipient left out.
  reply("mail_reply", ipc::QuickReplyResult{hex_id(7002), 1, 0});
  ipc::DraftView answer;
  answer.id = hex_id(7002);
  // Points at the received message `m` of mail_replies, hex_id(9001), whose text is the one quoted
  // below. The quoted day is the day of that message's date in UTC.
  answer.in_reply_to = hex_id(9001);
  answer.to = {{kPeerId, "Grace Hopper", std::nullopt}};
  answer.subject = "Re: Conversation 1";
  answer.html =
      "<p>On 29 Dec 2025, Grace Hopper wrote:</p><blockquote><p>The plans are attached.</p>"
      "<p>See <a href=\"https://example.org/plans\">the site</a>.</p></blockquote>";
  reply("compose_load_draft.reply", answer);
  // A stored draft holding its signature above the quote, with the picture it shows.
  ipc::DraftView signed_draft = answer;
  signed_draft.html =
      "<p>Thanks!</p><div data-signature=\"user\"><p>Ann Lee<br>Engineer <img "
      "src=\"cid:sig-0123456789abcdef.png\"></p></div><p>On 29 Dec 2025, Grace Hopper "
      "wrote:</p><blockquote><p>The plans are attached.</p></blockquote>";
  // The key must be the same text as the src in the HTML above, because that is how the page finds
  // the picture to show for a cid reference.
  signed_draft.inline_images = {
      {"cid:sig-0123456789abcdef.png", "data:image/png;base64,iVBORw0KGgo="}};
  reply("compose_load_draft.signed", signed_draft);
  ipc::DraftSummaryView summary;
  // Id, subject and time are taken from the records above, so the drafts list and the loaded draft
  // cannot drift apart.
  summary.id = back.id;
  summary.subject = back.subject;
  summary.to = {kPeerId};
  summary.saved_at = saved.saved_at;
  reply("compose_drafts", std::vector<ipc::DraftSummaryView>{summary});
  ipc::DraftAttachmentView att;
  att.id = 1;
  att.name = "notes.txt";
  att.mime = "text/plain";
  att.size = 11;
  reply("compose_attach", att);
  // A copy, so that `back` stays without a file for the replies already written; the file is the
  // same record that compose_attach returns.
  ipc::DraftView with_file = back;
  with_file.attachments = {att};
  reply("compose_load_draft.with_file", with_file);
  ipc::DraftAttachmentView ics;
  ics.id = 2;
  ics.name = "invite.ics";
  ics.mime = "text/calendar";
  ics.size = 702;
  reply("compose_attach_invite", ics);
  std::vector<ipc::RecipientView> suggestions = {{kPeerId, "Grace Hopper", std::nullopt}};
  reply("compose_contacts", suggestions);
  // A compose window's own draft.
  reply("window_compose_draft", saved.id);
  ipc::SendCheckView check;
  check.ok = true;
  reply("contacts_send_check", check);
  ipc::SendCheckView refused;
  refused.ok = false;
  refused.not_contacts = {"mallory@quenvale.test"};
  reply("contacts_send_check.refused", refused);
  // Two forms of recipient in one refusal: an organisation address, and a user id made of a name
  // and code groups. Replacing the list leaves `ok` false.
  refused.not_contacts = {"ann@acme.test", "ann.abcd-efgh-jkmn"};
  reply("contacts_send_check.org", refused);
  failure("error.invalid_draft", proto::ErrorKind::InvalidDraft);
  // The same refusal naming the part it is about, as the compose commands answer it.
  for (const char* part : {"subject", "html", "attachment"}) {
    // Made anew in each pass, so a part does not carry over to the next one. The part goes into
    // both the record and the file name, as in error.invalid_draft.html.
    ipc::CommandError named = ipc::CommandError::from_kind(proto::ErrorKind::InvalidDraft);
    named.part = part;
    reply(std::string("error.invalid_draft.") + part, named);
  }
  // The organisation's refusal of a file as it is attached (its size limit or a blocked type).
  ipc::CommandError forbidden = ipc::CommandError::from_kind(proto::ErrorKind::PolicyRestricted);
  // Shares the part name "attachment" with the draft refusal above; the kind is what tells the two
  // apart.
  forbidden.part = "attachment";
  reply("error.policy_restricted.attachment", forbidden);
}

// The signature setup as the signature commands answer it: before anything is saved, with one
// signature and a picture, and with the organisation's locked block and disclaimer.
void signatures() {
  // The defaults are stored per address, and the own id is the one address here. Its three
  // optional names are for new mail, replies and forwards, in that order, as the compose variant
  // at the end shows.
  const std::string me = kOwnId;
  ipc::SignaturesView empty;
  empty.defaults = {{me, std::nullopt, std::nullopt, std::nullopt}};
  reply("signature_setup", empty);
  // Keeps the empty defaults: a signature can exist without being chosen for anything.
  ipc::SignaturesView saved = empty;
  saved.signatures = {
      {"Work", "<p>Ann Lee<br>Engineer <img src=\"cid:sig-0123456789abcdef.png\"></p>"}};
  saved.images = {{"cid:sig-0123456789abcdef.png", "data:image/png;base64,iVBORw0KGgo="}};
  reply("signature_setup.saved", saved);
  ipc::SignaturesView chosen = saved;
  // "Work" refers to a signature by name, so it must be the name of an entry in `signatures`. The
  // middle value is none, so replies get no signature.
  chosen.defaults = {{me, "Work", std::nullopt, "Work"}};
  chosen.placement = proto::Placement::BelowQuote;
  chosen.details.title = "Engineer";
  reply("signature_setup.chosen", chosen);
  // Starts from `saved` and not from `chosen`, so the placement and details set above stay out of
  // the organisation's variant.
  ipc::SignaturesView org = saved;
  org.org = ipc::SignatureOrgView{
      "Acme", "<div data-signature=\"org\"><p>Acme Ltd, <b>Berlin</b></p></div>", {},   true,
      true,   "<div data-signature=\"disclaimer\"><p>Confidential.</p></div>",    true, {}};
  reply("signature_setup.org", org);
  // What the composer reads: a signature for new mail and forwards, another for replies, placed
  // above the quote.
  ipc::SignaturesView compose = saved;
  // Has to be added along with the defaults below, which name "Short" for replies.
  compose.signatures.push_back({"Short", "<p>Ann</p>"});
  compose.defaults = {{me, "Work", "Short", "Work"}};
  reply("signature_setup.compose", compose);
  failure("error.attachment_too_large", proto::ErrorKind::AttachmentTooLarge);
}

// The mail filters as the filter commands answer them: never saved, and one saved rule with its
// number; the run over the inbox.
void mail_filters() {
  reply("mail_filters", proto::MailFilters{});
  // One rule and an automatic reply together, since both live in the same record and are saved in
  // one step.
  proto::MailFilters saved;
  proto::FilterRule rule;
  rule.id = 1;
  rule.name = "Bills";
  rule.enabled = true;
  rule.subject = "invoice";
  rule.mark_read = true;
  saved.rules = {rule};
  saved.auto_reply.enabled = true;
  saved.auto_reply.subject = "Away";
  saved.auto_reply.html = "<p>Back on Monday.</p>";
  saved.auto_reply.start = 1'900'000'000;
  reply("mail_filters.saved", saved);
  // A refused record naming its part, as mail_set_filters answers it.
  for (const char* part : {"rules", "resendAfterDays", "end"}) {
    // The part names are the field names as they appear in the JSON, hence the spelling
    // "resendAfterDays".
    ipc::CommandError named = ipc::CommandError::from_kind(proto::ErrorKind::InvalidSettings);
    named.part = part;
    reply(std::string("error.invalid_settings.") + part, named);
  }
  reply("mail_run_filters", ipc::FilterRunResult{2});
  // Rules naming the folders and labels of mail_folders.tree: one alive, one whose folder and
  // label were deleted since.
  proto::MailFilters targeted;
  // Copied from the first rule and then narrowed: the subject test is cleared and the read mark is
  // taken off, which leaves the sender test, the label and the move.
  proto::FilterRule filed = rule;
  filed.id = 2;
  filed.name = "Acme mail";
  filed.from = "acme";
  filed.subject.reset();
  filed.mark_read = false;
  // "label:9" and "folder:2" are the Urgent label and the Acme folder in mail_folders.tree, so the
  // page can show their names.
  filed.add_label = "label:9";
  filed.move_to = "folder:2";
  proto::FilterRule orphan = filed;
  orphan.id = 3;
  orphan.name = "Old client";
  // Neither "label:4" nor "folder:8" occurs in any folder reply, so this rule has to be shown
  // without names for its targets.
  orphan.add_label = "label:4";
  orphan.move_to = "folder:8";
  targeted.rules = {filed, orphan};
  reply("mail_filters.targeted", targeted);
}

// The app lock as lock_view answers it: a passphrase, 15 minutes; after the delay is changed to
// 5; after a change to a PIN; under an organisation that asks for locking within 30 minutes; an
// account whose key the passphrase itself wraps (no chip), whose secret cannot be changed.
void lock() {
  ipc::LockView v;
  v.method = proto::LockMethod::Password;
  v.auto_lock_minutes = 15;
  v.effective_minutes = 15;
  // The choices come from the core, with no upper limit passed. They are stored in the record, so
  // a policy set later does not change them by itself.
  v.choices = ipc::auto_lock_choices(std::nullopt);
  v.can_change_secret = true;
  v.compliant = true;
  reply("lock_view", v);
  ipc::LockView shorter = v;
  // Both values move together: with no policy in the way, the minutes in effect equal the minutes
  // chosen.
  shorter.auto_lock_minutes = shorter.effective_minutes = 5;
  reply("lock_view.five", shorter);
  ipc::LockView pin = v;
  pin.method = proto::LockMethod::Pin;
  reply("lock_view.pin", pin);
  ipc::LockView managed = v;
  managed.policy.max_auto_lock_minutes = 30;
  managed.policy.required = true;
  // Computed again with the policy's limit of 30, because the copied list was made without one.
  // The chosen 15 minutes lie below the limit, so the minutes in effect stay as they are.
  managed.choices = ipc::auto_lock_choices(30);
  reply("lock_view.managed", managed);
  // Copied from `v`, so the organisation's policy is not part of this variant and the fixed secret
  // is its one difference.
  ipc::LockView fixed = v;
  fixed.can_change_secret = false;
  reply("lock_view.fixed", fixed);
  failure("error.weak_secret", proto::ErrorKind::WeakSecret);
  failure("error.policy_restricted", proto::ErrorKind::PolicyRestricted);
}

// The safety settings as the safety commands answer them: as stored at first and after a save;
// one contact's limit; the send limit with the minute's sends used up.
void safety() {
  // The first reply is written from untouched preferences, so it shows the core's defaults; the
  // edits below must come after it.
  proto::SafetyPrefs prefs;
  reply("safety_settings", ipc::safety_settings_view(prefs, ipc::SpamCountsView{3, 1, 2}));
  prefs.receive_default = 20;
  prefs.spam_filter = false;
  // None switches the purge off, which differs from a purge after zero days.
  prefs.spam_purge_days = std::nullopt;
  // The same limit of 5 that contacts_receive_limit reports for this person, beside the default of
  // 20 set above.
  prefs.custom_limits[kPeerId] = 5;
  reply("safety_settings.saved", ipc::safety_settings_view(prefs, ipc::SpamCountsView{3, 1, 2}));
  reply("contacts_receive_limit",
        ipc::ReceiveLimitView{kPeerId, ipc::limit::Custom{5}, std::uint32_t{20}, 4});
  ipc::ArchiveStatusView archive;
  archive.covered = true;
  archive.key_held = true;
  archive.org_name = "Acme";
  archive.keep_days = 90;
  // One message that still waits for its confirmation, beside 12 confirmed. The last confirmation
  // is 100 seconds later than this message's time.
  archive.unconfirmed = {{4, hex_id(4), "sent", 1'900'000'000, true}};
  archive.confirmed = 12;
  archive.last_confirmed_at = 1'900'000'100;
  reply("archive_status", archive);
  reply("archive_notices",
        std::vector<ipc::ArchiveNoticeView>{{kPeerId, "Grace Labs", true, 30, 1'900'000'000}});
  // A limit of 2 and two sends, 10 and 9 seconds before the given time, so both fall into the last
  // minute and no send is left.
  reply("mail_send_limit",
        ipc::send_limit_view(2, std::vector<std::uint64_t>{1'900'000'000, 1'900'000'001},
                             1'900'000'010, {}));
}

// Writes the contact list, safety number, invitation and personal code replies. The replies share
// a small cast: one contact, one person asking, one person asked and one blocked, and the
// invitation screens use the id of the person asking.
void contacts() {
  ipc::ContactsOverviewView overview;
  overview.own_user_id = kOwnId;
  ipc::ContactSummaryView c;
  c.user_id = kPeerId;
  c.display_name = "Grace Hopper";
  overview.contacts = {c};
  ipc::IncomingRequestView req;
  req.user_id = "linus@quenvale.test";
  req.display_name = "Linus";
  // Markup in a note written by someone else; shown as text, it appears with its tags.
  req.note = "<b>hello</b>";
  req.received_at = 1'767'000'000u;
  overview.requests = {req};
  ipc::OutgoingRequestView out;
  out.user_id = "ken@quenvale.test";
  out.sent_at = 1'767'000'000u;
  out.status = ipc::OutgoingStatus::Waiting;
  overview.outgoing = {out};
  ipc::BlockedPersonView b;
  b.user_id = "spam@quenvale.test";
  b.display_name = "Spam";
  // The blocked person stands in two lists, once as an id and once with a name. Both come from
  // `b`, so they cannot disagree; a second blocked person would have to go into both.
  overview.blocked = {b.user_id};
  overview.blocked_people = {b};
  reply("contacts_overview", overview);
  // Six empty lists follow the own id. The account has no contacts, yet it still knows its own
  // address.
  reply("contacts_overview.empty", ipc::ContactsOverviewView{kOwnId, {}, {}, {}, {}, {}, {}});
  // The same request after its sending failed.
  overview.outgoing[0].status = ipc::OutgoingStatus::Failed;
  reply("contacts_overview.failed", overview);
  reply("discovery_send_id_request", ipc::ContactRelation::RequestSent);

  ipc::SafetyNumberView safety;
  safety.user_id = kPeerId;
  safety.display_name = "Grace Hopper";
  // Twelve groups of five digits, 60 in all. They are text, so a leading zero as in the last group
  // survives.
  safety.groups = {"12345", "67890", "13579", "24680", "11223", "44556",
                   "77889", "90112", "23344", "55667", "88990", "01234"};
  // The side length in modules. `modules` must then hold 21 x 21 = 441 characters, row by row,
  // which the loops below append with y on the outside.
  safety.qr.size = 21;
  // The pattern is arithmetic and does not encode the safety number. Row 0 starts 10010, because x
  // * 7 % 5 runs 0, 2, 4, 1, 3 and values below 2 become 1; row 1 starts 01001. It is the same on
  // each run, which keeps screenshots and comparisons stable.
  for (std::uint32_t y = 0; y < 21; ++y)
    for (std::uint32_t x = 0; x < 21; ++x)
      safety.qr.modules += ((x * 7 + y * 3) % 5 < 2) ? '1' : '0';
  reply("contacts_safety_number", safety);
  reply("contacts_import_vcard", ipc::VcardImportResult{3, 1, 2});
  reply("contacts_extras",
        std::vector<ipc::ContactExtrasView>{
            {kPeerId, "Grace Hopper", "", "Met at the navy yard.", std::nullopt}});
  reply("contacts_extras.nicknamed",
        std::vector<ipc::ContactExtrasView>{
            {kPeerId, "Grace Hopper", "Amazing Grace", "Met at the navy yard.", std::nullopt}});
  reply("contacts_extras.renamed",
        std::vector<ipc::ContactExtrasView>{{kPeerId, "Grace Hopper", "Grace", "", std::nullopt}});
  ipc::InviteCreatedView invite;
  invite.url = "https://quenvale.test/i/abc";
  invite.app_url = "vantrel://invite/abc";
  // The expiry is read back from here by the scan result, the invitation screen and both
  // invitation routes, so all of them describe the same invitation.
  invite.expires_at = 1'767'600'000u;
  // Reuses the safety number's pattern. A test may check that a code is drawn, but not that it
  // leads to the url.
  invite.qr = safety.qr;
  reply("contacts_create_invite", invite);
  ipc::PersonalCodeView code;
  code.url = "vantrel://invite/ada@quenvale.test#gen3";
  code.qr = safety.qr;
  code.generation = 3;
  reply("personal_code", code);
  // The number after "#gen" and the `generation` field describe the same thing and have to be
  // raised together, as here from 3 to 4.
  code.url = "vantrel://invite/ada@quenvale.test#gen4";
  code.generation = 4;
  reply("personal_code_reset", code);
  reply("personal_code_export", std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"));
  reply("personal_code_save", true);
  // False is an answer and not an error: the person closed the save dialog, so no file was
  // written.
  reply("personal_code_save.cancelled", false);
  reply("contacts_scan", ipc::ScanResult(ipc::scan_result::Invite{
                             ipc::route::ContactInvite{"linus@quenvale.test", invite.expires_at}}));
  // Wrapped in ScanResult before the call, so reply picks the writer of the whole result and not
  // that of the one alternative.
  reply("contacts_scan.nothing", ipc::ScanResult(ipc::scan_result::Nothing{}));
  ipc::InviteScreenView screen;
  screen.user_id = "linus@quenvale.test";
  screen.expires_at = invite.expires_at;
  screen.status = ipc::ContactRelation::New;
  screen.fingerprint = "3f2a 91c0 77d4 0b1e";
  reply("contacts_invite_screen", screen);
  // Made from `screen`, so it differs by the status alone; the page sees the same person move from
  // new to requested, and in the next variant to contact.
  ipc::InviteScreenView sent = screen;
  sent.status = ipc::ContactRelation::RequestSent;
  reply("contacts_send_invite_request", sent);
  ipc::InviteScreenView accepted = screen;
  accepted.status = ipc::ContactRelation::AlreadyContact;
  reply("contacts_invite_screen.contact", accepted);
  reply("pending_route.invite",
        ipc::ContactRoute{ipc::route::ContactInvite{screen.user_id, screen.expires_at}});
  // The route for adding a person carries just an id, while the invitation route also has an
  // expiry.
  reply("pending_route.add", ipc::ContactRoute{ipc::route::ContactAdd{"ken@quenvale.test"}});
  reply("contacts_open_link",
        ipc::ContactRoute{ipc::route::ContactInvite{screen.user_id, screen.expires_at}});
  reply("contacts_open_link.add", ipc::ContactRoute{ipc::route::ContactAdd{"ken@quenvale.test"}});
}

// Writes the replies for start, onboarding and unlocking. The status records build on each other,
// from no account through locked to unlocked, so a field set on `locked` also appears in the two
// variants made from it.
void session() {
  ipc::SessionStatusView none;
  reply("session_status.none", none);
  ipc::SessionStatusView locked;
  locked.account_exists = true;
  locked.key_protection = "passphrase";
  reply("session_status.locked", locked);
  // A copy, so the number of attempts left shows up here alone and not in the plain locked or the
  // unlocked status.
  ipc::SessionStatusView counted = locked;
  counted.attempts_left = 4;
  reply("session_status.attempts", counted);
  ipc::SessionStatusView open = locked;
  open.unlocked = true;
  reply("session_status.unlocked", open);
  // Unlocking answers with the same record that a later status query returns, so the page needs
  // one way of reading both.
  reply("session_unlock", open);
  reply("onboarding_restore_begin", ipc::RestoreBeginView{kOwnId});
  ipc::RestoreFinished restored;
  restored.user_id = kOwnId;
  restored.key_protection = "password";
  restored.auto_lock_minutes = 15;
  reply("onboarding_restore_finish", restored);
  reply("onboarding_restore_choose_backup",
        std::optional<std::string>("/home/ada/Backups/mail-backup.vtbackup"));
  failure("error.backup_invalid", proto::ErrorKind::BackupInvalid);

  // The three flags are, in order, account exists, chip present and unlocked, as the five names
  // show. Unlocked is true only together with an existing account.
  reply("onboarding_status.none", OnboardingStatus{false, false, false});
  reply("onboarding_status.chip", OnboardingStatus{false, true, false});
  reply("onboarding_status.exists", OnboardingStatus{true, false, false});
  reply("onboarding_status.unlocked", OnboardingStatus{true, false, true});
  reply("onboarding_status.unlocked_chip", OnboardingStatus{true, true, true});

  ipc::HandleCheck free;
  free.handle = "ada";
  free.available = true;
  reply("onboarding_check_handle", free);
  ipc::HandleCheck taken;
  taken.handle = "ada";
  taken.available = false;
  reply("onboarding_check_handle.taken", taken);
  ipc::HandleCheck grace;
  grace.handle = "grace";
  grace.available = true;
  reply("onboarding_check_handle.grace", grace);
  // The three numbers lie within 1 to 24, the range of the numbered words written below.
  reply("onboarding_begin", OnboardingStarted{"ada", kOwnId, {3, 11, 20}});
  RecoveryWordsView words;
  // The words spell their own place, counted from 1: the first is "word1" and the last "word24". A
  // test can therefore work out the word at a place without reading the list.
  for (int i = 1; i <= 24; ++i) words.words.push_back("word" + std::to_string(i));
  reply("onboarding_phrase", words);
  ipc::UnlockOptions options;
  options.secret = true;
  reply("unlock_options", options);
  ipc::UnlockOptions authenticators_only;
  // The reverse of the reply above: no secret at all, but a platform authenticator and two
  // security keys, so the page has to offer the other ways in.
  authenticators_only.secret = false;
  authenticators_only.platform = true;
  authenticators_only.security_keys = 2;
  reply("unlock_options.authenticators", authenticators_only);

  failure("error.phrase_mismatch", proto::ErrorKind::PhraseMismatch);
  failure("error.unlock_failed", proto::ErrorKind::UnlockFailed);
  failure("error.authenticator_unavailable", proto::ErrorKind::AuthenticatorUnavailable);
  failure("error.not_initialized", proto::ErrorKind::NotInitialized);
  failure("error.not_found", proto::ErrorKind::NotFound);
  failure("error.handle_unavailable", proto::ErrorKind::HandleUnavailable);
  // This answer is a bare JSON string, not an error record with a code. It differs from
  // error.not_found above, which is the core's own NotFound.
  write_text("error.not_found_command", ipc::to_json(shell::not_found_text("contacts_overview")));
  write_text("error.invalid_args",
             ipc::to_json(std::string("invalid args `handle` for command `onboarding_begin`: "
                                      "invalid type: integer, expected a string")));
}

// The plan and family screens' replies.
void billing() {
  // The entry the others are copied from. 333 x 12 = 3,996, so the yearly amount is twelve times
  // the monthly one shown for yearly billing.
  proto::PlanPriceEntry personal;
  personal.head.tier = proto::PlanTier::Personal;
  personal.head.monthly_cents = 400;
  personal.head.yearly_monthly_cents = 333;
  personal.head.min_seats = 1;
  personal.head.max_users = 1;
  personal.currency = proto::Currency::Eur;
  personal.monthly_minor = 400;
  personal.yearly_minor = 3996;
  proto::PlanPriceEntry family = personal;
  family.head.tier = proto::PlanTier::Family;
  family.head.monthly_cents = 800;
  family.head.max_users = 6;
  family.monthly_minor = 800;
  family.yearly_minor = 7992;
  family.tax_inclusive = true;
  // Copied from `personal` rather than `family`, which keeps the tax flag set above out of it. Its
  // yearly price has no discount: 600 x 12 = 7,200.
  proto::PlanPriceEntry seat_plan = personal;
  seat_plan.head.tier = proto::PlanTier::Business;
  seat_plan.head.monthly_cents = 600;
  seat_plan.head.yearly_monthly_cents = 600;
  seat_plan.head.per_seat = true;
  seat_plan.head.min_seats = 3;
  seat_plan.head.max_users = 5000;
  seat_plan.monthly_minor = 600;
  seat_plan.yearly_minor = 7200;
  // The variable's name and its tier differ: this is the Enterprise entry, and `seat_plan` is the
  // Business one. The copied amounts stay in it, and `quoted` marks it as an offer without a list
  // price.
  proto::PlanPriceEntry business = personal;
  business.head.tier = proto::PlanTier::Enterprise;
  business.head.quoted = true;
  reply("plan_prices",
        std::vector<ipc::PlanOffer>{ipc::plan_offer(personal), ipc::plan_offer(family),
                                    ipc::plan_offer(seat_plan), ipc::plan_offer(business)});
  ipc::PlanScreenView screen;
  screen.offers = std::vector<ipc::PlanOffer>{ipc::plan_offer(personal), ipc::plan_offer(family),
                                              ipc::plan_offer(business)};
  // The third argument is the time the views are worked out for. 1,766,000,000 is used throughout
  // this function, so what the views derive from the time does not depend on when the program
  // runs.
  screen.plan = ipc::plan_view(false, std::nullopt, 1'766'000'000, std::nullopt);
  screen.dev_checkout = true;
  screen.checkout_mode = "portal";
  reply("plan_screen", screen);
  ipc::PlanScreenView offline = screen;
  // Offline means that the offers are absent, which differs from an empty list of offers. The
  // account's own plan stays in the record.
  offline.offers.reset();
  offline.offline = true;
  reply("plan_screen.offline", offline);
  proto::SubscriptionStatus active;
  active.state = proto::SubscriptionState::Active;
  active.plan = proto::PlanTier::Personal;
  active.interval = proto::BillingInterval::Yearly;
  active.paid_until = 1'797'000'000;
  active.grace_until = 1'798'000'000;
  // One million seconds after the time used as now, so the refund is still open in the views made
  // from this record.
  active.refundable_until = 1'767'000'000;
  reply("plan_refresh", ipc::plan_view(true, active, 1'766'000'000, std::nullopt));
  reply("plan_refresh.none", screen.plan);
  // Cancelling ends the plan at the end of the paid time, not at once. It is set after
  // plan_refresh was written, and every later copy of `active` carries it.
  active.cancel_at = active.paid_until;
  reply("plan_cancel", ipc::plan_view(true, active, 1'766'000'000, std::nullopt));
  reply("billing_cancel", ipc::plan_state_view(active, 1'766'000'000));
  proto::SubscriptionStatus refunded = active;
  refunded.state = proto::SubscriptionState::Refunded;
  reply("billing_refund", ipc::plan_state_view(refunded, 1'766'000'000));
  // The family plan at the service: paid and refundable, and never paid for.
  proto::SubscriptionStatus family_paid = active;
  family_paid.plan = proto::PlanTier::Family;
  // Takes back the cancellation that came with the copy; 0 stands for no end set.
  family_paid.cancel_at = 0;
  reply("family_plan", ipc::plan_status_view(family_paid, ipc::kFamilyMaxUsers));
  reply("family_plan.unpaid",
        ipc::plan_status_view(proto::SubscriptionStatus{}, ipc::kFamilyMaxUsers));
  reply("plan_checkout", ipc::CheckoutOpened{"test", "cs_1", false, false});
  reply("family_checkout", ipc::CheckoutOpened{"test", "cs_2", false, false});

  ipc::FamilyStatusView none;
  none.family.role = "none";
  reply("family_screen.none", none);
  ipc::FamilyStatusView organizer;
  organizer.family.role = "organizer";
  organizer.family.domain = "smith.example";
  organizer.family.max_users = 6;
  // The invitation runs from 1,766,000,000 to 1,767,209,600, which is 1,209,600 seconds or 14
  // days. The last 0 is the removal time of someone not removed.
  organizer.family.members = {ipc::MemberInviteView{"max@smith.example", std::nullopt,
                                                    ipc::MemberInviteStatus::Invited, 1'766'000'000,
                                                    1'767'209'600, 0}};
  // The same fingerprint goes into the DNS text, the file body and the sponsor view below, so a
  // page that compares them finds them equal.
  const std::string fp = "5rg7tvj2e65c6uxml3zaju6qst7xhwfngvewjrcf6sy2dtzxrylq";
  // The two ways to prove the domain carry the same text; the file version ends with a newline and
  // the DNS one does not. The dot at the end of the record name makes it a fully qualified name.
  organizer.dns = ipc::DomainProofView{"smith.example",
                                       fp,
                                       "_vantrel.smith.example.",
                                       "v=vantrel1; org=" + fp,
                                       "https://smith.example/.well-known/vantrel",
                                       "v=vantrel1; org=" + fp + "\n"};
  // The members stand in the record twice. This is a copy made at this moment, so a later change
  // to one list does not reach the other.
  organizer.members = organizer.family.members;
  reply("family_screen.organizer", organizer);
  ipc::FamilyStatusView removed = organizer;
  removed.family.members[0].status = ipc::MemberInviteStatus::Removed;
  removed.family.members[0].removed_at = 1'766'100'000;
  // Copied again after the change above; otherwise the outer list would still show the member as
  // invited.
  removed.members = removed.family.members;
  reply("family_screen.removed", removed);
  ipc::FamilyStatusView published = organizer;
  published.family.address = "ada@smith.example";
  published.family.bound = true;
  reply("family_screen.published", published);
  ipc::FamilyStatusView member;
  member.family.role = "member";
  member.family.domain = "jones.example";
  member.family.address = "ada@jones.example";
  member.family.organizer = "olga.0dct-35r3-wbdj";
  member.family.max_users = 6;
  // Describes the membership as another of the person's devices holds it, while the address and
  // domain above belong to this device's own view.
  member.elsewhere = ipc::FamilyElsewhereView{
      "Laptop (linux)", ipc::FamilyMembershipView{ipc::FamilyRole::Member, "jones.example",
                                                  "ada@jones.example", false, std::nullopt}};
  reply("family_screen.member", member);
  member.family.bound = true;
  reply("family_screen.member_bound", member);
  reply("family_invite",
        ipc::InviteView{"ann@smith.example", "vantrel-family:AAAA", 1'767'209'600});
  reply("family_join_request", std::string("vantrel-family-join:BBBB"));
  // Returns the same proof in both outcomes, so the page can go on showing what to publish when
  // the check has not succeeded.
  reply("family_verify", ipc::FamilyVerifyView{*organizer.dns, true});
  reply("family_verify.not_yet", ipc::FamilyVerifyView{*organizer.dns, false});

  // The sponsorship screen: an administrator's seats (one claimed and active, one invited, one
  // removed) priced as the service lists them; a sponsored account's own sponsorship.
  proto::SponsorshipList seats;
  const auto seat = [&](std::uint8_t id, proto::SponsorScope scope, bool claimed,
                        proto::SponsorshipState state) {
    (void)seats.push(
        proto::SponsorshipEntry{proto::Id16{id}, scope, claimed, claimed, 1'766'000'000, 0, state});
  };
  seat(1, proto::SponsorScope::TwoWay, true, proto::SponsorshipState::First);
  seat(2, proto::SponsorScope::ReplyOnly, false, proto::SponsorshipState::First);
  seat(3, proto::SponsorScope::ReplyOnly, true, proto::SponsorshipState::Second);
  proto::SponsorState known;
  proto::StoredSponsorInvite claimed;
  // Must equal the id given to the first seat, or the holder's name would belong to no seat.
  claimed.invite_id = proto::Id16{1};
  claimed.claimed_by = *proto::BoundedString<47>::copy("lee.0dct-35r3-wbdj");
  (void)known.invites.push(claimed);
  ipc::SponsorSeatsView admin;
  admin.may_sponsor = true;
  // The core joins the service's seats with the invitations known here. Seat 1 and the stored
  // invitation share the id Id16{1}, which gives that seat the name of its holder.
  admin.seats = ipc::sponsor_seat_prices(seats, known, 200, 500);
  reply("business_sponsor_screen.admin", admin);
  ipc::SponsorSeatsView after = admin;
  // Takes out the second seat, the invited one. Erasing does not recompute the total, so the next
  // line sets it by hand to 500.
  after.seats->seats.erase(after.seats->seats.begin() + 1);
  after.seats->monthly_cents = 500;
  reply("business_sponsor_remove", after);
  reply("business_sponsor_issue", admin);
  // The expiry is 2,592,000 seconds, or 30 days, after the 1,766,000,000 this function uses as
  // now.
  reply("business_sponsor_invite",
        ipc::SponsorInviteView{"0a000000000000000000000000000000", "two_way",
                               "vantrel-sponsor:DDDD", 1'768'592'000});
  reply("business_sponsor_checkout", ipc::CheckoutOpened{"test", "cs_9", false, false});
  ipc::SponsorSeatsView admin_offline;
  admin_offline.may_sponsor = true;
  admin_offline.offline = true;
  reply("business_sponsor_screen.offline", admin_offline);
  reply("business_sponsor_billing",
        ipc::SponsorBillingView{true, 1, 1, 1'768'000'000, 1'768'600'000, 0});
  // Differs from the reply above in the last field, which goes from 0 to the instant in the fourth
  // field: the seats run until the paid time ends, as plan_cancel does for a plan.
  reply("business_sponsor_cancel",
        ipc::SponsorBillingView{true, 1, 1, 1'768'000'000, 1'768'600'000, 1'768'000'000});
  ipc::SponsorSeatsView sponsored;
  // The sponsored side has no seats and does not sponsor; just `own` is set. Its two times lie 30
  // days apart.
  sponsored.own =
      ipc::SponsorView{"Acme", fp, "reply_only", "active", 1'798'000'000, 1'800'592'000};
  reply("business_sponsor_screen.sponsored", sponsored);
  reply("business_sponsor_screen.none", ipc::SponsorSeatsView{});
  ipc::SponsorSeatsView renewed = sponsored;
  // Later than both times of the record it was copied from, so the page can see that the refresh
  // changed something.
  renewed.own->expires_at = 1'801'000'000;
  reply("business_sponsor_refresh", renewed);
  reply("business_sponsor_upgrade_checkout", ipc::CheckoutOpened{"test", "cs_11", false, false});
  ipc::SponsorSeatsView upgraded = sponsored;
  upgraded.own->state = "upgraded";
  reply("business_sponsor_upgrade_finish", upgraded);
  reply("business_sponsor_redeem", ipc::SponsorRedeemed{"Acme", "reply_only", ""});
  ipc::SponsorSeatsView elsewhere;
  elsewhere.own_elsewhere = ipc::OwnElsewhereView{"Laptop (linux)", {}};
  // The membership is held by another device, so `own` stays empty and the same sponsorship
  // appears under own_elsewhere.
  elsewhere.own_elsewhere->membership.sponsorship = sponsored.own;
  reply("business_sponsor_screen.elsewhere", elsewhere);
  ipc::FamilyRenewalsView renewals;
  renewals.own_expires_at = 1'800'000'000;
  renewals.members = {{"max@smith.example", 1'767'000'000, "vantrel-binding:CCCC"}};
  reply("family_renewals", renewals);
  // One renewal sent, in line with the single member listed in the reply above.
  reply("family_send_renewals", std::uint32_t{1});
  failure("error.invalid_address", proto::ErrorKind::InvalidAddress);
  failure("error.invalid_link", proto::ErrorKind::InvalidLink);
  failure("error.family_full", proto::ErrorKind::FamilyFull);
  failure("error.seats_full", proto::ErrorKind::SeatsFull);
  failure("error.server_unreachable", proto::ErrorKind::ServerUnreachable);
  failure("error.payment_required", proto::ErrorKind::PaymentRequired);
  failure("error.portal_unavailable", proto::ErrorKind::PortalUnavailable);
}

// The organisation screen's replies: no organisation, then its founder's status with one
// domain to prove and one invited member, the same once the founder published an address of its
// own, then the domain verified.
void organisation() {
  // The base of this function's other screens. The hardware flag set on it carries over into the
  // administrator's, the member's and the handover records.
  ipc::BusinessStatusView none;
  none.hardware = true;
  reply("business_screen.none", none);
  ipc::BusinessStatusView admin = none;
  admin.is_admin = true;
  admin.business.role = "admin";
  admin.business.name = "Acme";
  admin.business.admin_role = "owner";
  const std::string fp = "5rg7tvj2e65c6uxml3zaju6qst7xhwfngvewjrcf6sy2dtzxrylq";
  admin.business.org_fp = fp;
  // A verification time of 0 means not yet proven. The verified variant sets a time on this same
  // entry, which is why it needs the domain to be in the list first.
  admin.business.domains = {ipc::OrgDomainView{"acme.test", 0}};
  admin.dns = {ipc::DomainProofView{"acme.test", fp, "_vantrel.acme.test.", "v=vantrel1; org=" + fp,
                                    "https://acme.test/.well-known/vantrel",
                                    "v=vantrel1; org=" + fp + "\n"}};
  admin.members = std::vector<ipc::MemberInviteView>{
      ipc::MemberInviteView{"ben@acme.test", std::nullopt, ipc::MemberInviteStatus::Invited,
                            1'766'000'000, 1'767'209'600, 0}};
  proto::SubscriptionStatus paid;
  paid.state = proto::SubscriptionState::Active;
  paid.max_users = 3;
  paid.paid_until = 1'797'000'000;
  // The seat number 3 repeats max_users of the paid plan. The view of the plan is worked out here
  // once and does not follow later changes to `paid`.
  admin.billing = ipc::SeatsView{ipc::plan_state_view(paid, 1'766'000'000), 3, 2, ipc::kSeatCents,
                                 ipc::kMinSeats};
  reply("business_screen.admin", admin);
  ipc::BusinessStatusView own_address = admin;
  own_address.business.address = "ada@acme.test";
  // Publishing an address writes a new version of the record, so the version is one above the
  // earlier reply's.
  own_address.business.record_version = admin.business.record_version + 1;
  reply("business_screen.own_address", own_address);
  // Changes `admin` itself, so every copy taken from here on has a proven domain; own_address was
  // copied before and does not.
  admin.business.domains[0].verified_at = 1'766'050'000;
  reply("business_screen.verified", admin);
  ipc::BusinessStatusView bought = admin;
  paid.max_users = 5;
  // Worked out again from the changed `paid`, with the seats set alongside. Without this the
  // status would still describe three seats.
  bought.billing->status = ipc::plan_state_view(paid, 1'766'000'000);
  bought.billing->seats = 5;
  reply("business_screen.bought", bought);
  (*admin.members)[0].status = ipc::MemberInviteStatus::Removed;
  (*admin.members)[0].removed_at = 1'766'100'000;
  reply("business_screen.removed", admin);
  ipc::BusinessStatusView member = none;
  member.business.role = "member";
  member.business.name = "Acme";
  member.business.address = "ben@acme.test";
  // `paid` stands at five users by now, so the member sees the plan as it is after the purchase.
  member.status = ipc::plan_state_view(paid, 1'766'000'000);
  reply("business_screen.member", member);
  reply("business_join_request", std::string("vantrel-org-join:CCCC"));
  reply("business_checkout", ipc::CheckoutOpened{"test", "cs_3", false, false});
  reply("business_invite",
        ipc::InviteView{"cy@acme.test", "vantrel-org-invite:DDDD", 1'767'209'600});
  failure("error.already_initialized", proto::ErrorKind::AlreadyInitialized);
  failure("error.invalid_invite", proto::ErrorKind::InvalidInvite);

  // The handover: a device whose other device administers Acme, the same once it asked, and the
  // administrator's device with that ask, then granted.
  ipc::BusinessStatusView elsewhere = none;
  ipc::OrgMembershipView held;
  // These are facts about the person's other device. The outer record keeps is_admin unset,
  // because this device does not administer the organisation yet.
  held.admin = true;
  held.admin_role = "owner";
  held.name = "Acme";
  elsewhere.elsewhere = ipc::MembershipElsewhere{"Desktop (Linux)", held};
  reply("business_screen.elsewhere", elsewhere);
  elsewhere.handover_pending = true;
  reply("business_screen.handover_pending", elsewhere);
  // Copied from `admin` in its last state: domain verified and the invited member removed.
  ipc::BusinessStatusView asked = admin;
  asked.handover_asks = {
      ipc::HandoverAskView{"0123456789abcdef0123456789abcdef", "Laptop (Linux)", 1'766'200'000}};
  reply("business_screen.asks", asked);
  failure("error.invite_used", proto::ErrorKind::InviteUsed);
  // The administration area's gate: not required, then required and not yet signed in.
  reply("business_sso_gate.open", ipc::SsoGateView{false, true, 0});
  // The two flags are, in order, sign-in required and gate open. Open with nothing required is the
  // first reply; required and not passed is this one.
  reply("business_sso_gate.closed", ipc::SsoGateView{true, false, 0});
  // An approval: the binding, and on its second line the enrolment link.
  reply("business_approve", std::string("vantrel-binding:EEEE\nvantrel-org-enroll:FFFF"));
  reply("business_approve.alone", std::string("vantrel-binding:EEEE"));
}

// The administrators' part of the organisation screen: two administrators with one role change
// waiting for the other's approval, and what the forms' commands answer; then the directory as a
// member sees it and as an owner edits it.
void organisation_admins() {
  // A new record rather than one from organisation(), so the seats, domains and billing are absent
  // here.
  ipc::BusinessStatusView admin;
  admin.hardware = true;
  admin.is_admin = true;
  admin.business.role = "admin";
  admin.business.name = "Acme";
  admin.business.admin_role = "owner";
  admin.business.admins = {
      ipc::OrgAdminEntryView{"ann.0123-4567-89ab", "owner", 1'766'000'000, true},
      ipc::OrgAdminEntryView{"ben.0123-4567-89ac", "policy_admin", 1'766'000'100, false}};
  admin.business.rotation = ipc::KeyRotationView{};
  // An empty list, not an absent one: the members are known and there are none.
  admin.members = std::vector<ipc::MemberInviteView>{};
  reply("business_screen.admins", admin);
  write_text("false", "false");
  // The change would make the second administrator a seat_admin. The administrators' list above
  // still says policy_admin, since a waiting change is not applied.
  admin.business.pending = {ipc::PendingChangeView{hex_id(1), "set_role", "ben.0123-4567-89ac",
                                                   "seat_admin", "ann.0123-4567-89ab",
                                                   1'766'000'200, 1, 2, true}};
  reply("business_screen.pending", admin);
  reply("business_check_admin_request",
        ipc::AdminRequestCheck{"cyd.0123-4567-89ad", 1'766'000'300, false});
  reply("business_grant", std::string("vantrel-org-grant:EEEE"));
  reply("business_publish_rotation", ipc::RotationPublishView{1, 12, 2});
  failure("error.needs_approval", proto::ErrorKind::NeedsApproval);
  failure("error.verification_failed", proto::ErrorKind::VerificationFailed);

  ipc::OrgDirectoryView listed{"Acme", 2, 1'766'000'400, {}};
  // Three kinds of row in the flags at the end: the first flag alone, the second alone, and
  // neither.
  listed.entries = {
      ipc::OrgDirectoryEntryView{"ann@acme.test", "ann.0123-4567-89ab", "Ann Archer", true, false},
      ipc::OrgDirectoryEntryView{"ben@acme.test", "ben.0123-4567-89ac", "Ben Baker", false, true},
      ipc::OrgDirectoryEntryView{"cyd@acme.test", "cyd.0123-4567-89ad", "Cyd Cole", false, false}};
  reply("org_directory_view.listed", ipc::OrgDirectoryReply{ipc::DirectoryStatus::Listed, listed});
  reply("org_directory_view.none",
        ipc::OrgDirectoryReply{ipc::DirectoryStatus::NonePublished, std::nullopt});
  ipc::DirectoryAdminView roster{2, 1'766'000'400, {}, true};
  // The owner's view also contains a member who is not listed; such a row has an empty name. The
  // directory the members see, above, does not contain this person.
  roster.members = {
      ipc::ListingEntryView{"ann@acme.test", "ann.0123-4567-89ab", true, "Ann Archer"},
      ipc::ListingEntryView{"dee@acme.test", "dee.0123-4567-89ae", false, ""}};
  reply("org_directory_admin", roster);
  // Publishing raises the version by one, and the page can tell the answer from the older record
  // by it.
  roster.version = 3;
  roster.members[1].listed = true;
  roster.members[1].name = "Dee Dunn";
  reply("org_directory_publish", roster);
  reply("org_directory_request", ipc::ContactRelation::RequestSent);
}

// Writes the support replies for two sides, the user's device and the support desk. The ticket
// records are not written by hand: a list of messages is folded by the core's build_ticket_views,
// so status, order and counts are the core's results.
void support_replies() {
  const std::string support_id = "help.abcd-efgh-jkmn";
  // One reply per state of the contact with support, with the state in both the file name and the
  // record.
  for (const char* contact : {"none", "requested", "ready", "failed"}) {
    reply(std::string("support_status.") + contact,
          ipc::SupportStatusView{true, support_id, contact, false});
  }
  reply("support_status.unconfigured",
        ipc::SupportStatusView{false, std::nullopt, "unconfigured", false});
  reply("support_email", std::string("help@quenvale.test"));
  ipc::Diagnostics d;
  d.app_version = "0.1.877";
  d.os = "windows";
  d.arch = "x86_64";
  d.locale = "en-GB";
  d.settings = {{"theme", "system"}, {"auto_lock_minutes", "15"}};
  d.logs = {"1766000000 message_queued", "1766000100 send_failed code=not_found"};
  reply("support_diagnostics", d);
  reply("support_open", std::string("00112233445566778899aabbccddeeff"));
  // Two outcomes: the request went out by itself, or, in the next reply, the person gets a text to
  // pass on and nothing was sent.
  reply("support_request_contact", ipc::SupportContactResult{true, std::nullopt});
  reply("support_request_contact.text",
        ipc::SupportContactResult{false, std::string("vantrel-contact:c3VwcG9ydA")});
  reply("support_contact_text",
        ipc::ExchangeAcceptView{support_id, "vantrel-contact:c3VwcG9ydA", std::nullopt, false});
  // The tickets as the core folds them: one the user opened and support answered (unread), one
  // resolved; on the support account, one still unanswered past its first-response deadline.
  const std::string user_id = "uma.dddd-eeee-ffff";
  const std::uint64_t opened = 1'766'000'000;
  const auto item = [&](std::uint8_t n, std::uint8_t ticket, std::uint64_t at, bool from_user,
                        proto::TicketStep step, std::string text, bool read) {
    // Builds one message of a ticket; inside this function the name hides the list helper `item`.
    // `n` goes into the last byte of the message id and `ticket` into that of the ticket id, so
    // messages with the same ticket number fold into one ticket.
    api::support::SupportItem i;
    i.from = from_user ? user_id : support_id;
    i.from_name = from_user ? "Uma" : "Help desk";
    i.message_id[15] = n;
    i.at = at;
    i.part.ticket[15] = ticket;
    i.part.step = std::move(step);
    i.text = std::move(text);
    i.read = read;
    return i;
  };
  const auto open_step = [](std::string subject, proto::Severity severity) {
    return proto::OpenStep{std::move(subject), severity, proto::Category::Delivery, std::nullopt};
  };
  // Messages 1 and 2 belong to ticket 1 and messages 3 and 4 to ticket 2. The second ticket opened
  // a day (86,400 seconds) before the first and was resolved 6,400 seconds later.
  std::vector<api::support::SupportItem> mine = {
      item(1, 1, opened, true, open_step("Outbox stuck", proto::Severity::High),
           "Mail stays in the outbox.", true),
      item(2, 1, opened + 600, false, proto::MessageStep{}, "Which recipient?", false),
      item(3, 2, opened - 86'400, true, open_step("Printer offline", proto::Severity::Low),
           "It prints nothing.", true),
      item(4, 2, opened - 80'000, false, proto::StatusStep{proto::TicketStatus::Resolved},
           "Replaced the cable.", true)};
  // The direction depends on whose device shows the ticket. Here the user's own messages are
  // outgoing; the desk variant below sets the same field the other way round.
  for (auto& i : mine) i.outgoing = i.from == user_id;
  mine[1].attachments = {"trace.txt"};
  std::vector<ipc::TicketItemView> user_tickets;
  for (auto& t : api::support::build_ticket_views({support_id, false}, mine))
    user_tickets.push_back({std::move(t), std::nullopt});
  reply("support_tickets", user_tickets);
  reply("support_tickets.none", std::vector<ipc::TicketItemView>{});
  // Relies on the order the core returns: entry 0 is taken as the open ticket and entry 1 as the
  // resolved one.
  reply("support_ticket", ipc::TicketDetailView{user_tickets[0], std::nullopt});
  reply("support_ticket.resolved", ipc::TicketDetailView{user_tickets[1], std::nullopt});
  // The resolved ticket once the user has rated it.
  std::vector<api::support::SupportItem> rated = mine;
  rated.push_back(item(5, 2, opened - 70'000, true, proto::RatingStep{5, "Quick, thanks"},
                       "Quick, thanks", true));
  rated.back().outgoing = true;
  for (auto& t : api::support::build_ticket_views({support_id, false}, rated)) {
    // The ticket is found by its id and not by its place, as the added rating may change the
    // order. The comparison comes before the move that empties `t`.
    if (t.id == user_tickets[1].summary.id)
      reply("support_ticket.rated",
            ipc::TicketDetailView{{std::move(t), std::nullopt}, std::nullopt});
  }
  std::vector<api::support::SupportItem> served = mine;
  for (auto& i : served) i.outgoing = i.from == support_id;
  // Leaves the opening message alone, so the ticket has no answer yet, which the deadline below
  // depends on.
  served.resize(1);
  std::vector<ipc::TicketItemView> desk_tickets;
  for (auto& t : api::support::build_ticket_views({support_id, true}, served)) {
    ipc::TicketItemView v{std::move(t), std::nullopt};
    // Reads the summary from `v`, since `t` has already been moved from. The clock is set 20,000
    // seconds after opening, about five and a half hours, and the default support settings apply.
    v.sla = api::support::ticket_sla(v.summary, proto::SupportSettings{}, opened + 20'000);
    desk_tickets.push_back(std::move(v));
  }
  reply("support_tickets.desk", desk_tickets);
  reply("support_ticket.desk", ipc::TicketDetailView{desk_tickets[0], d});
  reply("support_status.desk", ipc::SupportStatusView{true, support_id, "ready", true});
  failure("error.attachment_too_large", proto::ErrorKind::AttachmentTooLarge);
  failure("error.support_unavailable", proto::ErrorKind::SupportUnavailable);
  failure("error.not_a_contact", proto::ErrorKind::NotAContact);
}

// Writes the single sign-on replies. `oidc` is changed in steps and copied between them, so the
// signed-in variant, taken before the token is set, does not have scim_token_set.
void sso_replies() {
  ipc::SsoScreenView empty;
  empty.sso =
      ipc::SsoConfigView{std::nullopt,
                         53682,
                         false,
                         std::nullopt,
                         {"http://127.0.0.1:53682/sso/oidc", "http://127.0.0.1:53682/sso/saml"},
                         false,
                         std::nullopt};
  empty.gate = ipc::SsoGateView{false, true, 0};
  empty.scim_url = "https://billing.quenvale.test/scim/v2";
  reply("business_sso_screen.empty", empty);
  ipc::SsoScreenView oidc = empty;
  oidc.sso->idp = ipc::idp::Oidc{"https://idp.example.com", "quenvale", "email"};
  // The port also appears in both redirect addresses below. They are plain text and do not follow
  // this field, so all three have to be changed together.
  oidc.sso->loopback_port = 8765;
  oidc.sso->admin_sign_in = true;
  oidc.sso->link = "vantrel-org-sso:AFVVVVVVVVVVVVVVVVVVVVU";
  oidc.sso->redirect_uris = {"http://127.0.0.1:8765/sso/oidc", "http://127.0.0.1:8765/sso/saml"};
  oidc.gate = ipc::SsoGateView{true, false, 0};
  // Runs once the link is in place and before the reply is written, so what it adds to the record
  // is also in the copies made afterwards.
  shell::add_sso_link_qr(oidc);
  reply("business_sso_screen.oidc", oidc);
  reply("business_sso_configure", oidc);
  // The administrator signed in at the provider: the gate open until its expiry.
  ipc::SsoScreenView signed_in = oidc;
  signed_in.gate = ipc::SsoGateView{true, true, 1'800'000'000};
  reply("business_sso_screen.signed_in", signed_in);
  // The sign-in answers with the gate alone, the same value the whole screen then contains.
  reply("business_sso_admin_sign_in", signed_in.gate);
  failure("error.sso_failed", proto::ErrorKind::SsoFailed);
  oidc.sso->scim_token_set = true;
  reply("business_sso_screen.scim", oidc);
  reply("business_scim_token", std::string("scim-4f2a9c"));
  ipc::SsoSyncResult sync;
  sync.users = {
      ipc::SsoUserView{"ann@example.com", std::string("Ann Example"), true, false, true, true,
                       false},
      ipc::SsoUserView{"bob@elsewhere.test", std::nullopt, true, false, false, false, true}};
  // One of the two users counts as new.
  sync.added = 1;
  reply("business_sso_sync", sync);
  failure("error.not_admin", proto::ErrorKind::NotAdmin);
}

// Writes the replies of the program shell: version, legal texts, start, themes, updates and the
// command list. The values that depend on the build, such as the version and the command table,
// are read from the shell's headers, so a new build changes these files without an edit here.
void shell_replies() {
  reply("app_info", ipc::AppInfo{"Quenvale", std::string(shell::kVersionText), false, false});
  reply("app_info.selftest",
        ipc::AppInfo{"Quenvale", std::string(shell::kVersionText), true, true});
  ipc::LegalInfoView legal;
  legal.version = "2026-01-01";
  legal.min_age = 16;
  legal.links = ipc::legal_links("https://quenvale.test");
  reply("legal_info", legal);
  ipc::LegalStatusView status;
  // Taken from the legal record, so the version to accept and the version shown are the same.
  // Acceptance then means that accepted_version equals it.
  status.version = legal.version;
  status.needs_acceptance = true;
  reply("legal_status.needed", status);
  status.needs_acceptance = false;
  status.accepted_version = legal.version;
  status.accepted_at = 1'766'000'000u;
  reply("legal_status.accepted", status);
  config::BuildFacts facts{std::string(shell::kVersionText), "trial", std::nullopt, std::nullopt};
  reply("settings_about",
        config::about_info(facts, std::nullopt, config::proto_linked_components()));
  // A build whose maker's details are all filled in.
  config::BuildInfo filled =
      config::about_info(facts, std::nullopt, config::proto_linked_components());
  filled.developer = {"Maker Ltd", "https://maker.test", "help@maker.test",
                      "Copyright 2026 Maker Ltd", std::nullopt};
  // Has to be worked out again after the maker's details are replaced; the copied value still
  // describes the earlier ones.
  filled.developer_placeholder = config::developer_placeholder(filled.developer);
  reply("settings_about.filled", filled);
  reply("vantrel_mode", ipc::VantrelMode{});
  ipc::StartupPrefsView startup;
  reply("startup_prefs", startup);
  ipc::StartupPrefsView reopen;
  reopen.reopen_last_view = true;
  // The last view matters together with the flag above; the default reply leaves both unset.
  reopen.last_view = "contacts";
  reply("startup_prefs.reopen", reopen);
  reply("notify_settings", proto::NotifyPrefs{true, true, std::nullopt, false, {}, {}});
  reply("network_prefs", ipc::NetworkPrefsView{});
  reply("crash_reports_status", ipc::CrashStatusView{});
  reply("crash_reports_status.pending", ipc::CrashStatusView{2, false, false});
  reply("crash_reports_preview",
        std::string("Crash report 1 of 2\n<b>vantrel 0.1.877</b>: SIGSEGV"));
  reply("error.crash_nothing_to_send", ipc::CrashCommandError{ipc::CrashFailure::NothingToSend});
  // The theme editor: a stored custom theme whose muted text is hard to read on its surfaces,
  // the same theme mended, a radius out of range, and a theme file read back.
  proto::Theme dusk;
  dusk.meta = {"Dusk", proto::Base::Light};
  // The fifth colour is the muted text. By the WCAG formula its contrast is about 2.8 on the white
  // surface and 2.3 on the darkest one, below the 4.5 asked for normal text.
  dusk.color = {{0xff, 0xff, 0xff}, {0xf0, 0xf0, 0xf0}, {0xe8, 0xe8, 0xe8}, {0x10, 0x10, 0x10},
                {0x99, 0x99, 0x99}, {0x1a, 0x2b, 0x3c}, {0xc0, 0xc0, 0xc0}, {0x0b, 0x3d, 0x91},
                {0x9c, 0x2a, 0x00}, {0x7a, 0x4b, 0x00}, {0x1d, 0x6b, 0x2f}};
  dusk.type = {"system", "system", "system", 14, {1.5}};
  dusk.layout = {proto::Density::Comfortable, 6, proto::Shadow::Low, proto::Panes::Three,
                 proto::Side::Left,           2};
  dusk.reading = {true};
  dusk.a11y = {false, proto::Toggle::System};
  reply("settings_appearance", ipc::AppearanceView{proto::ModeCustom{}, dusk});
  reply("theme_check", ipc::theme_contrast_warnings(dusk));
  proto::Theme mended = dusk;
  // Raises the contrast to about 7.5 on white and 6.1 on the darkest surface. The other colours
  // are unchanged, so the two checks differ by this value.
  mended.color.text_muted = {0x4f, 0x55, 0x60};
  reply("theme_check.none", ipc::theme_contrast_warnings(mended));
  proto::Theme wide = dusk;
  wide.layout.radius_px = 25;
  // Reads the error of a validation that must fail, so the radius has to stay outside the
  // permitted range. The rest of the theme is valid, which makes the message one about the radius.
  reply("error.theme_radius", ipc::ThemeFailure{proto::theme_validate(wide).error().text()});
  mended.meta.name = "Dawn";
  // A round trip: the theme is written as a file and read back, so the reply contains what the
  // parser makes of the text and not the record it started from.
  auto parsed = proto::theme_from_text(proto::theme_to_toml(mended));
  reply("theme_parse", ipc::ThemeParseView{*parsed, ipc::theme_contrast_warnings(*parsed)});
  reply(
      "error.theme_too_large",
      ipc::ThemeFailure{
          proto::theme_from_text(std::string(proto::kThemeFileMaxBytes + 1, '#')).error().text()});
  // The updater: checked and up to date, then what a check, a download and a staging report.
  ipc::UpdateStatusView updates;
  updates.install = "portable";
  updates.channel = "trial";
  updates.configured = true;
  updates.auto_update = false;
  updates.last_checked = 1'766'000'000u;
  updates.state = ipc::update::UpToDate{};
  reply("updates_view", updates);
  ipc::UpdateStatusView found = updates;
  // One record is moved through the update's states, available, downloading and ready, and is
  // written after each step. The other fields stay equal, so a page sees the state alone changing.
  found.state = ipc::update::Available{"2.0.0"};
  reply("updates_check_now", found);
  found.state = ipc::update::Downloading{"2.0.0", 40};
  reply("event.update_state.downloading", found);
  found.state = ipc::update::Ready{"2.0.0"};
  reply("event.update_state.ready", found);
  ipc::UpdateStatusView automatic = updates;
  automatic.auto_update = true;
  automatic.automatic = true;
  reply("updates_set_auto", automatic);
  ipc::UpdateStatusView forced = updates;
  // The update control is forced off from outside the person's own setting; auto_update stays as
  // copied.
  forced.control = ipc::UpdateControl::ForcedOff;
  reply("updates_view.forced_off", forced);
  reply("error.update_signature", shell::update_install_failure("signature"));
  // Every listed command with the windows that may call it, and the answer the host gives to a
  // command whose module this build lacks.
  std::map<std::string, std::string> windows;
  std::map<std::string, std::string> missing;
  for (const auto& row : shell::kCommandRows) {
    const char* w = row.windows == shell::Windows::Main      ? "main"
                    : row.windows == shell::Windows::Compose ? "compose"
                                                             : "both";
    // Both maps get the same keys from one loop, so each command has a window entry and a
    // not-found text. The maps iterate in the order of the names, whatever the order of the rows
    // in the table.
    windows.emplace(std::string(row.name), w);
    missing.emplace(std::string(row.name), shell::not_found_text(row.name));
  }
  reply("commands", windows);
  reply("not_found", missing);
  write_text("null", "null");
  // A command without a result answers null. The three plain words here are already JSON and go to
  // write_text as they are.
  write_text("compose_delete_draft", "null");
  write_text("true", "true");
  write_text("false", "false");
}

// The organisation's policy on a member's device: the view once enrolled, the view of a device
// the organisation revoked, the enrolment's answer and its refusals.
void organisation_policy() {
  ipc::OrgPolicyView view;
  view.org = "Example Ltd";
  view.version = 3;
  view.days_since_confirmed = 1;
  // The rows the core's summary writes for a policy, and one of a kind this build does not
  // name (a newer organisation's), which the page shows as written.
  proto::PolicyDocument document;
  document.security.max_auto_lock_minutes = 10;
  // 25 MiB: 25 x 1,048,576 bytes. With the lock time and the printing rule it is one of the three
  // settings made here, from which the core writes its rows.
  document.content.max_attachment_bytes = 26'214'400;
  document.content.print = false;
  for (auto& e : crypto::policy_summary(document, "ada@example.test"))
    view.policies.push_back({std::string(e.section), std::string(e.key), std::move(e.value)});
  view.policies.push_back({"sending", "max_sends_per_minute", "30"});
  view.key_epoch = 1;
  reply("managed_view.enrolled", view);
  ipc::OrgPolicyView revoked = view;
  revoked.compliance = ipc::PolicyCompliance::UpdatePending;
  // Lock and compliance are separate fields and both change. The policy rows stay in the record,
  // so the page can still show them on a revoked device.
  revoked.lock = ipc::OrgPolicyLock::Revoked;
  reply("managed_view.revoked", revoked);
  reply("org_enroll", std::string("Example Ltd"));
  failure("error.invalid_link", proto::ErrorKind::InvalidLink);
  failure("error.invite_expired", proto::ErrorKind::InviteExpired);
  failure("error.already_enrolled", proto::ErrorKind::AlreadyEnrolled);
}

// The administrator's policy section: a publication, an enrolment link, the stored signature
// and the archive settings of an organisation that archives nothing.
void organisation_policy_admin() {
  reply("business_publish_policy", ipc::PublishPolicyView{3, 7, true});
  reply("business_enroll_link", ipc::EnrollLinkView{"vantrel-org-enroll:EEEE", 1'767'225'600});
  ipc::OrgSignatureView signature;
  signature.template_html = "<p>{name}</p>";
  signature.locked = true;
  // The names that may stand in braces in the template; "{name}" above is the first of them.
  signature.variables = {"name",  "title",  "department", "company",
                         "phone", "mobile", "email",      "org"};
  reply("business_signature_get", signature);
  reply("business_signature_preview", std::string("<div data-signature=\"org\"><p>Ann</p></div>"));
  reply("business_archive_settings", ipc::ArchiveSettings{});
  ipc::ComplianceView compliance;
  compliance.version = 3;
  // The counts have to agree with the list below: two devices, one of them current and one not
  // reporting.
  compliance.summary = ipc::ComplianceSummaryView{2, 1, 0, 1, 0, 0, 0, 0};
  // The device ids are padded with zeros to 32 characters, the length that hex_id gives. A device
  // that does not report has neither a version nor a time.
  compliance.devices = {
      {std::string(31, '0') + "1", "u-ann", "ann@acme.test", "desktop", "linux", 3, 1'767'000'000,
       "current"},
      {std::string(31, '0') + "2", "u-ben", "ben@acme.test", "phone", "android", std::nullopt,
       std::nullopt, "not_reporting"},
  };
  reply("business_compliance", compliance);
}

// The local backup and the retention rules: a fresh account's status, the status after
// configuring and after a run, a failed run; no rule, one rule off, the same rule on.
void backup_and_retention() {
  ipc::BackupStatusView fresh;
  fresh.available = true;
  fresh.interval_days = 7;
  reply("backup_status", fresh);
  ipc::BackupStatusView configured = fresh;
  configured.enabled = true;
  configured.location = "/media/backup";
  configured.phrase_held = true;
  // Zero is a time and thus a due backup; none, as in the disabled variant, means that nothing is
  // planned.
  configured.next_due = 0;
  reply("backup_configure", configured);
  ipc::BackupRunView run;
  run.at = 1'767'000'000;
  run.ok = true;
  run.items = 1'204;
  run.rows = 3'311;
  run.blobs = 96;
  run.bytes = 48'213'004;
  reply("backup_run_now", run);
  ipc::BackupStatusView written = configured;
  written.last = run;
  // Seven days after the run, matching interval_days: 1,767,000,000 + 604,800 = 1,767,604,800. The
  // two sevens are separate numbers and must be changed together.
  written.next_due = run.at + 7 * 86'400;
  reply("backup_status.written", written);
  ipc::BackupStatusView failed = written;
  ipc::BackupRunView failed_run;
  // The failed run happens exactly when the next one was due. next_due is left as it was, so after
  // the failure the backup is still due.
  failed_run.at = run.at + 7 * 86'400;
  // Code and message come from the core's tables for the kind, so they equal those in the error
  // reply for the same kind.
  failed_run.error = std::string(proto::error_code(proto::ErrorKind::BackupLocationUnavailable));
  failed_run.message =
      std::string(proto::error_message(proto::ErrorKind::BackupLocationUnavailable));
  failed.last = failed_run;
  reply("backup_status.failed", failed);
  // Made from the successful status, so the last run stays visible after the backup is turned off.
  ipc::BackupStatusView off = written;
  off.enabled = false;
  off.phrase_held = false;
  off.next_due = std::nullopt;
  reply("backup_disable", off);
  failure("error.backup_location_unavailable", proto::ErrorKind::BackupLocationUnavailable);
  failure("error.wrong_recovery_phrase", proto::ErrorKind::WrongRecoveryPhrase);
  failure("error.preview_changed", proto::ErrorKind::PreviewChanged);

  reply("retention_rules", ipc::RetentionRulesView{});
  ipc::RetentionRuleView rule;
  rule.id = 1;
  rule.rule.scope = ipc::scope::Mailbox{};
  rule.rule.older_than_days = 365;
  ipc::RetentionRulesView one;
  one.rules = {rule};
  reply("retention_rules.off", one);
  // The rule was written switched off first, its state when it is new; this changes the flag and
  // nothing else.
  one.rules[0].enabled = true;
  reply("retention_rules.on", one);
  reply("retention_add_rule", ipc::RetentionPreview{1, 12});
  reply("retention_preview_rule", ipc::RetentionPreview{1, 13});

  ipc::StorageView storage;
  storage.messages = 1'204;
  storage.mail_bytes = 96'000'000;
  storage.with_attachments = 96;
  storage.attachment_message_bytes = 80'000'000;
  // The inbox and archive rows add up to the totals above: 1,000 + 204 = 1,204 messages, and 70 +
  // 26 = 96 million bytes. "folder:77" is in no folder reply, so the page has no name for it.
  storage.folders = {{"inbox", 1'000, 70'000'000},
                     {"archive", 204, 26'000'000},
                     {"folder:1", 1, 12'000},
                     {"folder:77", 0, 0}};
  storage.on_disk_bytes = 120'000'000;
  reply("settings_storage", storage);

  ipc::PrivacyView privacy;
  privacy.attachments = ipc::AttachmentKeep::Last90Days;
  // One day in seconds.
  privacy.default_disappear_secs = 86'400;
  privacy.reputation_available = true;
  reply("settings_privacy", privacy);
  proto::Discovery discovery{true, true, true, false, "Hana", "Quill"};
  reply("settings_discovery", discovery);
  ipc::AccountView account;
  account.account =
      ipc::AccountInfoView{"hana@example.org", "d1", "passphrase", true, "https://127.0.0.1:1"};
  reply("settings_account", account);

  ipc::ProfileView profile;
  profile.user_id = "hana@example.org";
  profile.handle = "hana";
  profile.shown_name = "hana";
  profile.identities = {{"hana@example.org", std::nullopt, std::nullopt}};
  reply("profile_get", profile);
  // The avatar is put on a copy, so the preset variant further down, made from `profile`, has no
  // picture.
  ipc::ProfileView pictured = profile;
  // A 1x1 PNG, as the core answers a stored picture.
  pictured.avatar =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AA"
      "AAMBAQDJ/pLvAAAAAElFTkSuQmCC";
  reply("profile_get.pictured", pictured);
  ipc::ProfileView preset = profile;
  preset.identities = {{"hana@example.org", "Work", std::nullopt}};
  reply("profile_get.preset", preset);
  // The sections' reply is written by the command's own writer.
  write_text("settings_sections", api::records::serialize_sections({true, false, true}));
}

// Organisation addresses: a first resolution, one whose address now names another user (its
// warning), the pending list with that warning, the own addresses and the refusals.
void org_addresses() {
  const std::string message =
      "ann@acme.test now belongs to a different key. Nothing is sent to this address until you "
      "review the change.";
  const ipc::OrgRebindWarning warning{
      "ann@acme.test", "ann.abcd-efgh-jkmn", "eve.wxyz-2345-6789", false, false, message};
  ipc::OrgAddressResolution first{"ann@acme.test",
                                  "ann.abcd-efgh-jkmn",
                                  ipc::AddressBindOutcome::FirstUse,
                                  ipc::AddressHosting::Hosted,
                                  ipc::DnssecState::Secure,
                                  std::nullopt,
                                  true,
                                  std::string("Ann Archer")};
  reply("org_resolve_address.first_use", first);
  ipc::OrgAddressResolution moved = first;
  // The new user id is the third value of the warning, and the earlier one is its second. The page
  // compares the two, so they have to stay in step.
  moved.user_id = "eve.wxyz-2345-6789";
  moved.outcome = ipc::AddressBindOutcome::RebindPending;
  moved.hosting = ipc::AddressHosting::Federated;
  moved.dnssec = ipc::DnssecState::Insecure;
  moved.warning = warning;
  moved.contact = false;
  // The name belonged to the user found first, so it must not stay beside the new id; for the same
  // reason the contact flag is cleared.
  moved.display_name.reset();
  reply("org_resolve_address.rebind_pending", moved);
  reply("org_rebind_warnings.one", std::vector<ipc::OrgRebindWarning>{warning});
  reply("org_rebind_warnings.none", std::vector<ipc::OrgRebindWarning>{});
  reply("org_own_addresses", std::vector<std::string>{"ada@acme.test"});
  failure("error.not_on_vantrel", proto::ErrorKind::NotOnVantrel);
}

// The offsite section: the account's defaults, a WebDAV destination before and after its password
// is saved, a pass that copied, and the organisation's enforced settings.
void offsite() {
  ipc::OffsiteStatusView fresh;
  // The account's defaults: nothing enabled, and one rule that selects all mail.
  fresh.user_may_configure = true;
  fresh.form.path_template = "{year}/{month}/{folder}";
  fresh.form.rules.push_back({ipc::select::All{}, true, true, true});
  fresh.credential_saved = true;
  reply("offsite_view", fresh);
  ipc::OffsiteStatusView dav = fresh;
  dav.form.enabled = true;
  dav.form.destination = ipc::dest::WebDav{"https://dav.example.org/mail", "hana"};
  dav.form.include_existing = true;
  dav.credential = ipc::CredentialKind::Password;
  // Overrides the true copied from `fresh`: a password is now needed and has not been stored. The
  // next variant sets it back, so the two show the step between them.
  dav.credential_saved = false;
  dav.status.active = true;
  reply("offsite_configure", dav);
  ipc::OffsiteStatusView saved = dav;
  saved.credential_saved = true;
  reply("offsite_set_credentials", saved);
  // A successful test changes nothing in the status, so it answers with the same record as saving
  // the password.
  reply("offsite_test", saved);
  ipc::OffsiteStatusView ran = saved;
  ran.status.last_run_at = 1'767'000'000;
  ran.status.last_success_at = 1'767'000'000;
  ran.status.archived = 42;
  ran.status.queued = 3;
  ran.status.failing = 1;
  ran.status.last_error = "busy";
  reply("offsite_run_now", ran);
  // Starts from `fresh` and takes the form from `dav`, so the person's own run history and saved
  // password stay out of the managed variant.
  ipc::OffsiteStatusView managed = fresh;
  managed.managed_by = "Acme";
  managed.user_may_configure = false;
  managed.form = dav.form;
  managed.credential = ipc::CredentialKind::Password;
  managed.credential_saved = false;
  managed.status.active = true;
  reply("offsite_view.managed", managed);
  failure("error.offsite_auth_failed", proto::ErrorKind::OffsiteAuthFailed);
}

}  // namespace
}  // namespace fixtures

// Returns 2 for a wrong call and 0 once all groups are written; a reply that cannot be written
// ends the program earlier, inside write_text.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vantrel-ui-fixtures <output folder>\n";
    return 2;
  }
  fixtures::g_out = argv[1];
  // An existing folder is accepted and its files are left in place. A reply that is no longer
  // written here therefore stays until somebody deletes it.
  std::filesystem::create_directories(fixtures::g_out);
  // The groups share no state except the output folder, so their order does not matter. Some names
  // are written by two groups, such as "false" and error.invalid_link, and both write the same
  // content. A new group must keep to that, because the last write wins.
  fixtures::mail_replies();
  fixtures::compose();
  fixtures::signatures();
  fixtures::mail_filters();
  fixtures::safety();
  fixtures::lock();
  fixtures::contacts();
  fixtures::session();
  fixtures::shell_replies();
  fixtures::billing();
  fixtures::organisation();
  fixtures::organisation_admins();
  fixtures::support_replies();
  fixtures::sso_replies();
  fixtures::backup_and_retention();
  fixtures::organisation_policy();
  fixtures::organisation_policy_admin();
  fixtures::org_addresses();
  fixtures::offsite();
  return 0;
}
