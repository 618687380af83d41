// Sending a draft after its undo window, and taking the send back before the due time.

#include <algorithm>
#include <limits>
#include <utility>

#include "compose/compose_text.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/signature/blocks.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/scan/html/conversion.hpp"

namespace vantrel::api::compose {

namespace {
// Sticks at the largest value instead of wrapping to a small one: max - 5 plus 10 gives max. `max
// - b` cannot underflow, so the test itself does not wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}
}  // namespace

namespace {
bool undo_ok(const ipc::SendRequest& request) {
  return request.undo_secs >= kMinUndoSecs && request.undo_secs <= kMaxUndoSecs;
}
// Unset means no chosen time. A given one must lie after `now`; exactly kMaxSendAheadSecs ahead is
// still accepted.
bool send_at_ok(const ipc::SendRequest& request, std::uint64_t now) {
  return !request.send_at ||
         (*request.send_at > now && *request.send_at <= saturating_add(now, kMaxSendAheadSecs));
}
}  // namespace

// Tests the request before the draft, the same order as `build_outgoing_message`, and names the
// first field that fails.
std::string_view refused_send_part(const ipc::DraftInput& input, const ipc::SendRequest& request,
                                   std::uint64_t now) {
  if (!undo_ok(request)) return "undoSecs";
  if (!send_at_ok(request, now)) return "sendAt";
  return refused_draft_part(input);
}

ComposeResult<ipc::SendScheduled> build_outgoing_message(ComposeStore& store,
                                                         const ipc::DraftInput& input,
                                                         const ipc::SendRequest& request,
                                                         std::uint64_t now) {
  if (!undo_ok(request) || !send_at_ok(request, now))
    return std::unexpected(ErrorKind::InvalidDraft);
  if (input.to.empty() && input.cc.empty() && input.bcc.empty())
    return std::unexpected(ErrorKind::NoRecipients);

  // Stores the draft and clears an earlier `due`. A step below that fails leaves this save in the
  // store object, and the session's job drops those changes when the operation is refused.
  auto saved = save_draft(store, input, now);
  if (!saved) return std::unexpected(saved.error());
  const auto id = read_draft_id(saved->id);
  if (!id) return std::unexpected(ErrorKind::NotFound);
  auto draft = store.get_draft(*id);
  if (!draft) return std::unexpected(ErrorKind::Internal);
  if (const ResolvedSignatures* sig = store.signature_blocks();
      sig != nullptr && (sig->enforce_org_block || sig->disclaimer_block)) {
    draft->html =
        signature::apply_signature_blocks(*sig, draft->html, draft->to, draft->cc, draft->bcc);
    // The text is derived again from the new HTML, so that it carries the signature blocks too.
    auto plain = scan::html::html_to_plain_text(draft->html);
    if (!plain) return std::unexpected(ErrorKind::InvalidDraft);
    draft->text = std::move(*plain);
    signature::sync_draft_signature_images(*draft, sig->images);
  }

  const std::string body = text::ascii_lowered(draft->html);
  // Inline images whose `cid:` reference is gone from the body are dropped; ordinary attachments
  // stay. Both sides are lowered, so "CID:Logo.png" still finds logo.png.
  std::erase_if(draft->attachments, [&](const ComposeAttachment& a) {
    std::string needle = "cid:";
    needle += text::ascii_lowered(a.name);
    return a.inline_ && body.find(needle) == std::string::npos;
  });
  const std::uint64_t base = saturating_add(now, request.undo_secs);
  // The later of the chosen time and the end of the undo window wins: at now 1000 with 10 seconds
  // to undo, a send time of 1005 gives 1010 and one of 2000 stays 2000.
  const std::uint64_t due = request.send_at ? std::max(*request.send_at, base) : base;
  draft->due = due;
  store.put_draft(*id, std::move(*draft));
  return ipc::SendScheduled{saved->id, due, request.send_at.has_value()};
}

ComposeResult<ipc::DraftView> undo_send(ComposeStore& store, std::string_view id_text,
                                        std::uint64_t now, std::span<const Id16> already_sent) {
  const auto id = read_draft_id(id_text);
  if (!id) return std::unexpected(ErrorKind::NotFound);
  auto draft = store.get_draft(*id);
  if (!draft) {
    // The draft is not in the store, so the list of ids already sent is what tells AlreadySent
    // from NotFound.
    if (std::find(already_sent.begin(), already_sent.end(), *id) != already_sent.end())
      return std::unexpected(ErrorKind::AlreadySent);
    return std::unexpected(ErrorKind::NotFound);
  }
  // The due second is already too late: a send due at 1010 can be undone at 1009, not at 1010.
  if (!draft->due || now >= *draft->due) return std::unexpected(ErrorKind::AlreadySent);
  draft->due.reset();
  // The blocks the send added come off again: the draft goes back as the user wrote it, and the
  // next send adds each block once.
  if (const ResolvedSignatures* sig = store.signature_blocks();
      sig != nullptr && (sig->enforce_org_block || sig->disclaimer_block)) {
    std::string html = draft->html;
    if (sig->enforce_org_block && sig->org_block)
      html = signature::remove_signature_blocks(html, business::SignatureBlockKind::Org);
    if (sig->disclaimer_block)
      html = signature::remove_signature_blocks(html, business::SignatureBlockKind::Disclaimer);
    // Text and images are rebuilt only when a block came off.
    if (html != draft->html) {
      auto plain = scan::html::html_to_plain_text(html);
      if (!plain) return std::unexpected(ErrorKind::InvalidDraft);
      draft->html = std::move(html);
      draft->text = std::move(*plain);
      signature::sync_draft_signature_images(*draft, sig->images);
    }
  }
  store.put_draft(*id, std::move(*draft));
  return draft_view(store, id_text);
}

}  // namespace vantrel::api::compose
