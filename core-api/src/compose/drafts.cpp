// Draft ids, member lists, the body normaliser and the four draft operations.

#include <algorithm>
#include <limits>

#include "compose/compose_text.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::compose {

// An id is 16 bytes written as 32 hex digits. Upper-case digits are lowered first, so both
// spellings give the same id, and a text of another length is refused before the fixed buffer is
// filled.
std::optional<Id16> read_draft_id(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  char lower[32];
  for (std::size_t i = 0; i < 32; ++i) lower[i] = text::ascii_lower(text[i]);
  return proto::id16_from_hex(std::string_view(lower, 32));
}

// Members are trimmed before they are compared, so " ann" and "ann" count as one, and the first
// occurrence keeps its place.
std::vector<std::string> unique_members(std::span<const std::string> members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    const std::string_view t = proto::trim_white_space(m);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.emplace_back(t);
  }
  return out;
}

ComposeResult<std::string> check_group_name(std::string_view name) {
  const std::string_view t = proto::trim_white_space(name);
  if (t.empty() || t.size() > kMaxNameBytes || text::has_control(t))
    return std::unexpected(ErrorKind::InvalidDraft);
  return std::string(t);
}

// Cleans the HTML first and derives the plain text from the cleaned result, so the two forms of a
// body match.
ComposeResult<ipc::NormalizedBody> normalize_body(std::string_view html,
                                                  const scan::html::SanitizeFn& sanitize) {
  if (html.size() > kMaxComposeHtml) return std::unexpected(ErrorKind::ContentTooLarge);
  auto cleaned = sanitize ? scan::html::settle_outgoing_html(html, sanitize)
                          : scan::html::settle_outgoing_html(html);
  if (!cleaned) {
    return std::unexpected(cleaned.error() == scan::html::HtmlError::TooLarge
                               ? ErrorKind::ContentTooLarge
                               : ErrorKind::InvalidDraft);
  }
  auto plain = scan::html::html_to_plain_text(*cleaned);
  if (!plain) return std::unexpected(ErrorKind::InvalidDraft);
  // The limit is checked again because the size of the input does not bound the output: cleaning
  // and conversion produce new strings.
  if (cleaned->size() > kMaxComposeHtml || plain->size() > kMaxComposeHtml)
    return std::unexpected(ErrorKind::ContentTooLarge);
  return ipc::NormalizedBody{std::move(*cleaned), std::move(*plain)};
}

ComposeResult<ipc::NormalizedBody> normalize_body(std::string_view html) {
  return normalize_body(html, scan::html::SanitizeFn{});
}

namespace {

// Each control code point becomes one space: "a\r\nb" turns into "a", two spaces, "b". Stepping by
// code point also catches two-byte controls such as U+0085, which become a single space. The
// result is never longer than the input, so the size check made on the input still holds for it.
std::string clean_subject(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Step st = text::utf8_step(s, i);
    if (text::is_control(st.cp)) {
      out.push_back(' ');
    } else {
      out.append(s.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

const ContactPair* find_contact(const std::vector<ContactPair>& contacts, std::string_view id) {
  for (const auto& c : contacts)
    if (c.user_id == id) return &c;
  return nullptr;
}

bool is_draft_item(const ComposeStore& store, const Id16& id) {
  const proto::MailItem* item = mail::mailbox_find(store.mailbox(), id);
  return item != nullptr && item->origin == proto::MailOrigin::Draft;
}

std::optional<Id16> new_id() {
  auto r = crypto::random_id16();
  if (!r) return std::nullopt;
  Id16 id{};
  std::copy(r->begin(), r->end(), id.begin());
  return id;
}

std::vector<ipc::RecipientView> recipient_views(const std::vector<ContactPair>& contacts,
                                                const std::vector<std::string>& list) {
  std::vector<ipc::RecipientView> out;
  out.reserve(list.size());
  for (const auto& r : list) {
    if (const ContactPair* c = find_contact(contacts, r)) {
      out.push_back({c->user_id, c->display_name, std::nullopt});
    } else {
      out.push_back({r, "", std::nullopt});
    }
  }
  return out;
}

}  // namespace

// The form is exact: "sig-", 16 lower-case hex digits and an extension of 4, so 4 + 16 + 4 = 24.
// The length test comes first, so the fixed offsets below exist.
bool signature_image_name_ok(std::string_view name) noexcept {
  if (name.size() != 24 || !name.starts_with("sig-")) return false;
  for (std::size_t i = 4; i < 20; ++i)
    if (!proto::is_lower_hex_digit(name[i])) return false;
  const std::string_view ext = name.substr(20);
  return ext == ".png" || ext == ".jpg";
}

// Nine is the shortest form, as in "org-a.png". The middle part takes only lower-case letters,
// digits and hyphens, which leaves no dot or path separator in it.
bool org_image_name_ok(std::string_view name) noexcept {
  if (name.size() < 9 || !name.starts_with("org-")) return false;
  const std::string_view ext = name.substr(name.size() - 4);
  if (ext != ".png" && ext != ".jpg") return false;
  for (char c : name.substr(4, name.size() - 8))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace {
bool disappear_ok(const ipc::DraftInput& input) {
  return !input.disappear_after_secs || (*input.disappear_after_secs >= kMinDisappearSecs &&
                                         *input.disappear_after_secs <= kMaxDisappearSecs);
}
bool subject_ok(const ipc::DraftInput& input) { return input.subject.size() <= kMaxSubjectBytes; }
}  // namespace

// Names the input field behind an InvalidDraft from `save_draft`, testing in the same order so
// that both point at the same part. Empty when none of the three is the reason; a body refused as
// too large is not named either.
std::string_view refused_draft_part(const ipc::DraftInput& input) {
  if (!disappear_ok(input)) return "disappearAfterSecs";
  if (!subject_ok(input)) return "subject";
  // Read again only once the draft was refused: a body the normaliser takes costs nothing here.
  if (auto body = normalize_body(input.html); !body && body.error() == ErrorKind::InvalidDraft) {
    return "html";
  }
  return {};
}

// Validates the whole input first and writes at the end, so a refused input leaves the store
// untouched. The mailbox item and the stored draft share one id, and `draft_view` needs both.
ComposeResult<ipc::DraftSaved> save_draft(ComposeStore& store, const ipc::DraftInput& input,
                                          std::uint64_t now) {
  ComposeDraft d;
  d.to = unique_members(input.to);
  d.cc = unique_members(input.cc);
  d.bcc = unique_members(input.bcc);
  {
    // The limit counts distinct people over the three lists: To {a, b} and Cc {b, c} make 3, not
    // 4. The views point into the strings of `d`, so the set ends with this block, before `d` is
    // moved.
    std::set<std::string_view> distinct;
    for (const auto* l : {&d.to, &d.cc, &d.bcc})
      for (const auto& r : *l) distinct.insert(r);
    if (distinct.size() > kMaxRecipients) return std::unexpected(ErrorKind::TooManyRecipients);
  }
  const auto contacts = store.list_contacts();
  for (const auto* l : {&d.to, &d.cc, &d.bcc})
    for (const auto& r : *l)
      if (find_contact(contacts, r) == nullptr) return std::unexpected(ErrorKind::NotAContact);
  if (!disappear_ok(input) || !subject_ok(input)) return std::unexpected(ErrorKind::InvalidDraft);
  d.subject = clean_subject(input.subject);
  auto body = normalize_body(input.html);
  if (!body) return std::unexpected(body.error());
  d.html = std::move(body->html);
  d.text = std::move(body->text);

  Id16 id{};
  if (!input.id) {
    auto fresh = new_id();
    if (!fresh) return std::unexpected(ErrorKind::CryptoFailed);
    id = *fresh;
    if (input.in_reply_to) {
      const auto answered = read_draft_id(*input.in_reply_to);
      if (!answered) return std::unexpected(ErrorKind::NotFound);
      const proto::MailItem* item = mail::mailbox_find(store.mailbox(), *answered);
      if (item == nullptr) return std::unexpected(ErrorKind::NotFound);
      // A draft being answered lends its message id as the thread, other mail its conversation id.
      d.thread = item->origin == proto::MailOrigin::Draft ? item->message_id
                                                          : mail::conversation_id_of(*item);
      d.in_reply_to = *answered;
    } else {
      auto thread = new_id();
      if (!thread) return std::unexpected(ErrorKind::CryptoFailed);
      d.thread = *thread;
    }
  } else {
    // For an existing draft the thread, the reply link and the attachments come from the stored
    // one; the input's `in_reply_to` is not read. Without this carry-over a save would drop the
    // attached files, since the stored draft is replaced whole.
    const auto given = read_draft_id(*input.id);
    if (!given || !is_draft_item(store, *given)) return std::unexpected(ErrorKind::NotFound);
    auto old = store.get_draft(*given);
    if (!old) return std::unexpected(ErrorKind::NotFound);
    id = *given;
    d.thread = old->thread;
    d.in_reply_to = old->in_reply_to;
    d.attachments = std::move(old->attachments);
    d.attachment_counter = old->attachment_counter;
  }
  d.disappear_after = input.disappear_after_secs;
  d.hide_if_forwarded = input.hide_if_forwarded;
  d.read_receipt = input.read_receipt;
  d.saved_at = now;
  // A save leaves no send time, so editing a scheduled draft takes it off the schedule until
  // `build_outgoing_message` sets `due` again.
  d.due.reset();
  if (const ResolvedSignatures* blocks = store.signature_blocks())
    signature::sync_draft_signature_images(d, blocks->images);

  // Recorded before `put_draft`, which takes `d` away while its thread and reply link are still
  // needed here.
  mail::record_draft(store.mailbox_mut(), id, d.thread, now, d.in_reply_to);
  store.put_draft(id, std::move(d));
  return ipc::DraftSaved{proto::id16_to_hex(id), now};
}

// An id without a draft item in the mailbox, or without a stored draft, is left out rather than
// failing the list.
std::vector<ipc::DraftSummaryView> list_draft_summaries(const ComposeStore& store) {
  const auto contacts = store.list_contacts();
  std::vector<ipc::DraftSummaryView> out;
  for (const Id16& id : store.list_drafts()) {
    if (!is_draft_item(store, id)) continue;
    const auto d = store.get_draft(id);
    if (!d) continue;
    ipc::DraftSummaryView v;
    v.id = proto::id16_to_hex(id);
    v.subject = d->subject;
    for (const auto& r : d->to) {
      const ContactPair* c = find_contact(contacts, r);
      v.to.push_back(c != nullptr && !c->display_name.empty() ? c->display_name : r);
    }
    v.saved_at = d->saved_at;
    v.due_at = d->due;
    out.push_back(std::move(v));
  }
  // Newest first; drafts saved at the same time are ordered by id, so the list comes out the same
  // on each call.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.saved_at != b.saved_at) return a.saved_at > b.saved_at;
    return a.id < b.id;
  });
  return out;
}

ipc::DraftAttachmentView attachment_view(const ComposeAttachment& a) {
  return ipc::DraftAttachmentView{a.id, a.name, a.mime, a.data.size(), a.inline_};
}

ComposeResult<ipc::DraftView> draft_view(const ComposeStore& store, std::string_view id_text) {
  const auto id = read_draft_id(id_text);
  if (!id || !is_draft_item(store, *id)) return std::unexpected(ErrorKind::NotFound);
  const auto d = store.get_draft(*id);
  if (!d) return std::unexpected(ErrorKind::NotFound);
  const auto contacts = store.list_contacts();
  ipc::DraftView v;
  v.id = proto::id16_to_hex(*id);
  if (d->in_reply_to) v.in_reply_to = proto::id16_to_hex(*d->in_reply_to);
  // Whether a draft forwards a message is answered by `draft_is_forward`, which needs an engine
  // job; this view is built from the compose store alone.
  v.forward = false;
  v.to = recipient_views(contacts, d->to);
  v.cc = recipient_views(contacts, d->cc);
  v.bcc = recipient_views(contacts, d->bcc);
  v.subject = d->subject;
  v.html = d->html;
  for (const auto& a : d->attachments) {
    // An inline image goes out twice: here as a data URL keyed by its `cid:` reference, and below
    // in the attachment list without its bytes. A PNG named logo.png gives "cid:logo.png" and a
    // URL starting "data:image/png;base64,".
    if (a.inline_) {
      ipc::NewImage image;
      image.cid = "cid:";
      image.cid += a.name;
      image.data_url = "data:";
      image.data_url += a.mime;
      image.data_url += ";base64,";
      image.data_url += proto::base64_encode(a.data);
      v.inline_images.push_back(std::move(image));
    }
    v.attachments.push_back(attachment_view(a));
  }
  v.hide_if_forwarded = d->hide_if_forwarded;
  v.read_receipt = d->read_receipt;
  v.disappear_after_secs = d->disappear_after;
  v.saved_at = d->saved_at;
  v.due_at = d->due;
  return v;
}

// Both halves of a draft go, the stored content and the mailbox item. Requiring the stored draft
// first makes a second delete answer NotFound.
ComposeResult<void> delete_draft(ComposeStore& store, std::string_view id_text) {
  const auto id = read_draft_id(id_text);
  if (!id || !store.get_draft(*id)) return std::unexpected(ErrorKind::NotFound);
  store.remove_draft(*id);
  const Id16 one[1] = {*id};
  mail::remove_items(store.mailbox_mut(), one);
  return {};
}

}  // namespace vantrel::api::compose
