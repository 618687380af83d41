#pragma once
// The compose operations, each written once against `ComposeStore`: drafts, sending and undo,
// attachments, body normalisation, contact groups, snippets, recipient suggestions and the file
// names of saved exports. Every operation answers its reply record or the error kind the
// interface gets; a refused operation changes nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/compose/compose_store.hpp"
#include "vantrel/ipc/compose/drafts.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/scan/html/conversion.hpp"

namespace vantrel::api::compose {

using proto::ErrorKind;
template <class T>
using ComposeResult = std::expected<T, ErrorKind>;

inline constexpr std::size_t kMaxRecipients = 100;
inline constexpr std::size_t kMaxSubjectBytes = 998;
inline constexpr std::uint64_t kMinDisappearSecs = 300;
inline constexpr std::uint64_t kMaxDisappearSecs = 31'536'000;
inline constexpr std::uint32_t kMinUndoSecs = 5;
inline constexpr std::uint32_t kMaxUndoSecs = 30;
inline constexpr std::uint64_t kMaxSendAheadSecs = 31'536'000;
inline constexpr std::size_t kMaxAttachments = 100;
inline constexpr std::uint64_t kMaxInlineBytes = 5'242'880;
inline constexpr std::uint64_t kMaxFileBytes = 104'857'600;
inline constexpr std::uint64_t kMaxDraftAttachmentBytes = 419'430'400;
inline constexpr std::size_t kMaxAttachmentName = 255;
inline constexpr std::size_t kMaxComposeHtml = scan::html::kMaxHtmlBytes;
inline constexpr std::size_t kMaxGroups = 500;
inline constexpr std::size_t kMaxNameBytes = 128;

// Exactly 32 hexadecimal digits, either case.
std::optional<Id16> read_draft_id(std::string_view text) noexcept;

// Trimmed, repeats (byte-equal) dropped, first order kept; empty entries stay.
std::vector<std::string> unique_members(std::span<const std::string> members);
// Trimmed; 1 to 128 bytes, no code point below 32 or from 127 to 159: else invalid_draft.
ComposeResult<std::string> check_group_name(std::string_view name);

// ---- body
ComposeResult<ipc::NormalizedBody> normalize_body(std::string_view html);
// The same over another sanitiser (so the settling fallback can be driven).
ComposeResult<ipc::NormalizedBody> normalize_body(std::string_view html,
                                                  const scan::html::SanitizeFn& sanitize);

// ---- drafts
// The member of a draft input (its name in the interface's JSON) whose own check makes
// `save_draft` answer invalid_draft, in the order it checks them: "disappearAfterSecs",
// "subject", "html"; empty when none of them does (the refusal came from the store's side).
std::string_view refused_draft_part(const ipc::DraftInput& input);
ComposeResult<ipc::DraftSaved> save_draft(ComposeStore& store, const ipc::DraftInput& input,
                                          std::uint64_t now);
std::vector<ipc::DraftSummaryView> list_draft_summaries(const ComposeStore& store);
ComposeResult<ipc::DraftView> draft_view(const ComposeStore& store, std::string_view id_text);
ComposeResult<void> delete_draft(ComposeStore& store, std::string_view id_text);
bool signature_image_name_ok(std::string_view name) noexcept;
bool org_image_name_ok(std::string_view name) noexcept;

// ---- sending
ComposeResult<ipc::SendScheduled> build_outgoing_message(ComposeStore& store,
                                                         const ipc::DraftInput& input,
                                                         const ipc::SendRequest& request,
                                                         std::uint64_t now);
// The same for `build_outgoing_message`: the request's "undoSecs" and "sendAt" (at `now`) first,
// then the draft's parts.
std::string_view refused_send_part(const ipc::DraftInput& input, const ipc::SendRequest& request,
                                   std::uint64_t now);
// `already_sent` lists the ids the dispatch sent lately: they answer already_sent.
ComposeResult<ipc::DraftView> undo_send(ComposeStore& store, std::string_view id_text,
                                        std::uint64_t now, std::span<const Id16> already_sent = {});

// ---- attachments
ComposeResult<ipc::DraftAttachmentView> attachment_from_bytes(
    ComposeStore& store, std::string_view draft_id, std::string_view name, std::string_view mime,
    std::vector<std::uint8_t>&& content, bool inline_image);
ComposeResult<void> remove_attachment(ComposeStore& store, std::string_view draft_id,
                                      std::uint32_t number);
std::string unique_attachment_name(std::span<const ComposeAttachment> list, std::string_view name);
// The name of an ordinary file as stored: last path part, cleaned, at most 255 bytes.
std::string clean_attachment_name(std::string_view name);
// The claimed media type when it is a plain type/subtype, lower-cased; else
// "application/octet-stream".
std::string clean_claimed_mime(std::string_view mime);
ipc::DraftAttachmentView attachment_view(const ComposeAttachment& a);

// ---- groups
std::vector<ipc::ContactGroupView> groups_view(const ComposeStore& store);
// The group with that id as the groups view shows it (its members that are contacts, with their
// names); internal when the store holds none: its callers have just written it.
ComposeResult<ipc::ContactGroupView> contact_group_view(const ComposeStore& store,
                                                        std::uint32_t id);
ComposeResult<ipc::ContactGroupView> add_group(ComposeStore& store, std::string_view name,
                                               std::span<const std::string> members);
ComposeResult<ipc::ContactGroupView> save_group(ComposeStore& store,
                                                std::optional<std::uint32_t> id,
                                                std::string_view name,
                                                std::span<const std::string> members);
ComposeResult<void> remove_group(ComposeStore& store, std::uint32_t id);

// ---- snippets
ipc::SnippetsView snippets_view(const ComposeStore& store);
ComposeResult<ipc::SignatureItemView> save_snippet(ComposeStore& store, ipc::SnippetKind kind,
                                                   std::string_view name, std::string_view html);
ComposeResult<void> remove_snippet(ComposeStore& store, ipc::SnippetKind kind,
                                   std::string_view name);

// ---- suggestions and export names
inline constexpr std::size_t kMaxSuggestions = 20;
std::vector<ipc::RecipientView> suggest_recipients(const ComposeStore& store,
                                                   std::string_view query);
std::string export_file_name(std::string_view suggested, std::string_view extension,
                             std::string_view default_name);

// ---- reply to all
// The candidates in order, each once: one already in `taken` (exact text; the caller starts it
// with the user's own address) is skipped, every other is taken, and kept when `is_contact` says
// so, else counted in `skipped` (saturating). Run for the to list, then for the cc list with the
// same `taken`, an address is listed once and the user's own never.
std::vector<std::string> collect_reply_recipients(
    std::span<const std::string> candidates, std::set<std::string, std::less<>>& taken,
    const std::function<bool(std::string_view)>& is_contact, std::uint32_t& skipped);

}  // namespace vantrel::api::compose
