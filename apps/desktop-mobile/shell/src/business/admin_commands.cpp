// Who administers the organisation and with which keys: administrator requests, proposals,
// approvals and withdrawals of administrator changes, the grant that hands the organisation's
// secret to a new administrator, the record text that keeps administrators' copies in step, and
// the key rotation's proposal and its rekey text. The pasted grant, record and rekey texts carry
// sealed organisation secrets: their argument buffers are overwritten with zeros when the
// command is done, and none is ever logged.

#include "vantrel/shell/business/admin_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "business_frame.hpp"
#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_exchange.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/business/org_sync.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe_text.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/shell/ipc/glue.hpp"

// The helpers sit in a namespace of their own: this folder's files are compiled together.
namespace vantrel::shell::admin_commands {
namespace {

using business::BusinessFrame;
using business::framed_status;
using business::framed_value;
using business::UiResult;
using proto::ErrorKind;
using Status = ipc::BusinessStatusView;
using Done = UiResult<std::monostate>;

ipc::UiError ui(ErrorKind kind) { return ipc::UiError::from_kind(kind); }

template <class T>
UiResult<T> refused(ErrorKind kind) {
  return UiResult<T>(std::unexpect, ui(kind));
}

template <class T>
UiResult<T> answered(api::KindResult<T> result) {
  if (!result) return refused<T>(result.error());
  return std::move(*result);
}

Done answered(api::KindResult<void> result) {
  if (!result) return refused<std::monostate>(result.error());
  return std::monostate{};
}

// Overwrites a pasted text with zeros when the command lets it go.
using WipeOnExit = proto::WipeTextOnExit;

// A role argument exactly as one of the four role names: no trimming, case-sensitive.
std::optional<proto::AdminRole> role_argument(std::string_view text) {
  return proto::admin_role_from_name(text);
}

// ---- administrator requests and changes

// The member's request: built and signed while the account is held, kept in the membership,
// saved and published as the close step does.
rt::awaitable<UiResult<std::string>> request_admin_body(const Slot& s, BusinessLock& l) {
  return framed_value<std::string>(
      s, l, "business_admin_requested",
      [](BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<UiResult<std::string>> {
        auto account = co_await api::with_app_session(*frame.app);
        if (!account || !(*account)->has_value())
          co_return refused<std::string>(ErrorKind::NotInitialized);
        co_return answered(
            api::business::admin_request_text(frame.state, *frame.key_store, ***account, now));
      });
}

// Any administrator inspects a request text: no lock, nothing saved, no event.
rt::awaitable<UiResult<ipc::AdminRequestCheck>> check_admin_request_body(const Slot& s,
                                                                         std::string text) {
  using R = UiResult<ipc::AdminRequestCheck>;
  auto read = co_await business::business_read_step(s, false);
  if (!read) co_return R(std::unexpect, std::move(read.error()));
  auto own = api::business::own_org_membership(std::as_const(read->state));
  if (!own) co_return refused<ipc::AdminRequestCheck>(own.error());
  const proto::OrgRecord& record = own->record();
  auto request = api::business::check_admin_request(record, text, unix_now_secs());
  if (!request) co_return refused<ipc::AdminRequestCheck>(request.error());
  ipc::AdminRequestCheck out;
  out.user_id = std::string(request->address.view());
  out.issued_at = request->issued_at;
  out.already_admin = proto::find_org_admin(record, out.user_id) != nullptr;
  co_return out;
}

// The three proposals answer whether a change took effect; a role text that is not one of the
// four is refused before anything runs, without an event. A user id is taken without the white
// space around it.
rt::awaitable<UiResult<bool>> propose_admin_body(const Slot& s, BusinessLock& l,
                                                 std::string request, std::string role) {
  const auto parsed = role_argument(role);
  if (!parsed) co_return refused<bool>(ErrorKind::InvalidSettings);
  co_return co_await framed_value<bool>(
      s, l, "business_admin_proposed",
      [&](BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<UiResult<bool>> {
        co_return answered(
            api::business::propose_admin(frame.state, *frame.key_store, request, *parsed, now));
      });
}

rt::awaitable<UiResult<bool>> propose_role_body(const Slot& s, BusinessLock& l, std::string user_id,
                                                std::string role) {
  const auto parsed = role_argument(role);
  if (!parsed) co_return refused<bool>(ErrorKind::InvalidSettings);
  co_return co_await framed_value<bool>(
      s, l, "business_role_proposed",
      [&](BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<UiResult<bool>> {
        co_return answered(api::business::propose_role(
            frame.state, *frame.key_store, proto::trim_white_space(user_id), *parsed, now));
      });
}

rt::awaitable<UiResult<bool>> propose_remove_admin_body(const Slot& s, BusinessLock& l,
                                                        std::string user_id) {
  co_return co_await framed_value<bool>(
      s, l, "business_admin_removal_proposed",
      [&](BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<UiResult<bool>> {
        co_return answered(api::business::propose_remove_admin(
            frame.state, *frame.key_store, proto::trim_white_space(user_id), now));
      });
}

rt::awaitable<UiResult<bool>> approve_change_body(const Slot& s, BusinessLock& l, std::string id) {
  co_return co_await framed_value<bool>(
      s, l, "business_change_approved",
      [&](BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<UiResult<bool>> {
        co_return answered(api::business::approve_change(frame.state, *frame.key_store, id, now));
      });
}

rt::awaitable<UiResult<Status>> cancel_change_body(const Slot& s, BusinessLock& l, std::string id) {
  co_return co_await framed_status(
      s, l, "business_change_cancelled",
      [&](BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<Done> {
        co_return answered(api::business::cancel_change(frame.state, id, now));
      });
}

// ---- grants

// The grant for another administrator: no lock, nothing saved; logged once the state was read.
rt::awaitable<UiResult<std::string>> grant_body(const Slot& s, std::string user_id) {
  constexpr std::string_view kEvent = "business_grant_made";
  auto read = co_await business::business_read_step(s);
  if (!read) co_return UiResult<std::string>(std::unexpect, std::move(read.error()));
  auto grant = answered(api::business::make_org_grant(read->state, *read->key_store,
                                                      proto::trim_white_space(user_id)));
  business::business_event(kEvent, grant);
  co_return grant;
}

rt::awaitable<UiResult<Status>> accept_grant_body(const Slot& s, BusinessLock& l,
                                                  std::string grant) {
  WipeOnExit wipe{grant};
  co_return co_await framed_status(s, l, "business_grant_accepted",
                                   [&](BusinessFrame& frame, std::uint64_t) -> rt::awaitable<Done> {
                                     auto own = co_await api::business::org_own_user(frame.app);
                                     if (!own) co_return refused<std::monostate>(own.error());
                                     co_return answered(api::business::accept_org_grant(
                                         frame.state, *frame.key_store, grant, *own));
                                   });
}

// ---- record and rekey texts

// A text rendered from the stored state without the lock, logged with `event`.
template <class Render>
rt::awaitable<UiResult<std::string>> rendered_text(const Slot& s, std::string_view event,
                                                   Render render) {
  auto read = co_await business::business_read_step(s);
  UiResult<std::string> text = read ? answered(render(read->state, *read->key_store))
                                    : UiResult<std::string>(std::unexpect, read.error());
  business::business_event(event, text);
  co_return text;
}

rt::awaitable<UiResult<std::string>> sync_text_body(const Slot& s) {
  return rendered_text(s, "business_record_shared",
                       [](const proto::BusinessState& state, api::business::OrgKeyStore& store) {
                         return api::business::org_sync_text(state, store);
                       });
}

rt::awaitable<UiResult<std::string>> rekey_text_body(const Slot& s) {
  return rendered_text(s, "business_rekey_shared",
                       [](const proto::BusinessState& state, api::business::OrgKeyStore& store) {
                         return api::business::rekey_text(state, store);
                       });
}

// A pasted record or rekey text taken in the frame; the status answers.
template <class Import>
rt::awaitable<UiResult<Status>> imported_text(const Slot& s, BusinessLock& l,
                                              std::string_view event, std::string text,
                                              Import import) {
  WipeOnExit wipe{text};
  co_return co_await framed_status(
      s, l, event, [&](BusinessFrame& frame, std::uint64_t) -> rt::awaitable<Done> {
        auto done = import(frame.state, *frame.key_store, std::string_view(text));
        if (!done) co_return refused<std::monostate>(done.error());
        co_return std::monostate{};
      });
}

rt::awaitable<UiResult<Status>> import_sync_body(const Slot& s, BusinessLock& l, std::string text) {
  return imported_text(
      s, l, "business_record_imported", std::move(text),
      [](proto::BusinessState& state, api::business::OrgKeyStore& store, std::string_view t) {
        return api::business::import_org_sync(state, store, t);
      });
}

rt::awaitable<UiResult<Status>> import_rekey_body(const Slot& s, BusinessLock& l,
                                                  std::string text) {
  return imported_text(
      s, l, "business_rekey_imported", std::move(text),
      [](proto::BusinessState& state, api::business::OrgKeyStore& store, std::string_view t) {
        return api::business::import_rekey(state, store, t);
      });
}

rt::awaitable<UiResult<bool>> propose_rotation_body(const Slot& s, BusinessLock& l) {
  return framed_value<bool>(
      s, l, "business_rotation_proposed",
      [](BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<UiResult<bool>> {
        co_return answered(api::business::propose_rotation(frame.state, *frame.key_store, now));
      });
}

}  // namespace
}  // namespace vantrel::shell::admin_commands

namespace vantrel::shell {

void add_business_admin_commands(CommandRegistry& registry) {
  using namespace admin_commands;
  const auto s = [] { return state<Slot>("s"); };
  const auto l = [] { return state<BusinessLock>("l"); };
  registry.add("business_request_admin", async_command(s(), l(), request_admin_body));
  registry.add("business_check_admin_request",
               async_command(s(), arg<std::string>("request"), check_admin_request_body));
  registry.add("business_propose_admin",
               async_command(s(), l(), arg<std::string>("request"), arg<std::string>("role"),
                             propose_admin_body));
  registry.add("business_propose_role", async_command(s(), l(), arg<std::string>("userId"),
                                                      arg<std::string>("role"), propose_role_body));
  registry.add("business_propose_remove_admin",
               async_command(s(), l(), arg<std::string>("userId"), propose_remove_admin_body));
  registry.add("business_approve_change",
               async_command(s(), l(), arg<std::string>("id"), approve_change_body));
  registry.add("business_cancel_change",
               async_command(s(), l(), arg<std::string>("id"), cancel_change_body));
  registry.add("business_grant", async_command(s(), arg<std::string>("userId"), grant_body));
  registry.add("business_accept_grant",
               async_command(s(), l(), arg<std::string>("grant"), accept_grant_body));
  registry.add("business_sync_text", async_command(s(), sync_text_body));
  registry.add("business_import_sync",
               async_command(s(), l(), arg<std::string>("text"), import_sync_body));
  registry.add("business_propose_rotation", async_command(s(), l(), propose_rotation_body));
  registry.add("business_rekey_text", async_command(s(), rekey_text_body));
  registry.add("business_import_rekey",
               async_command(s(), l(), arg<std::string>("text"), import_rekey_body));
}

}  // namespace vantrel::shell
