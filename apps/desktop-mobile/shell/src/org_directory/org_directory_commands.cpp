// The organisation directory: a member's view of the published listing (recording which user
// ids it showed, so that a contact request goes only to one of them), the administrators' view
// of the roster, and the publication of a new listing. Nothing is written to the local store
// and no business lock is taken.

#include "vantrel/shell/org_directory/org_directory_commands.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../business/business_frame.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/org_directory.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/discovery/discovery.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell::org_directory {
namespace {

using business::UiResult;
using proto::ErrorKind;

// Log target of the publication events, the only events this file writes.
constexpr std::string_view kOrgDirectoryTarget = "vantrel::shell::org_directory";

// Builds the error in place. T stands only in the result type, so each caller must name it.
template <class T>
UiResult<T> refused(ErrorKind kind) {
  return UiResult<T>(std::unexpect, ipc::UiError::from_kind(kind));
}

// The directory's user ids, or none, replace what the last view showed.
void record_shown(DirectoryShown& shown, const ipc::OrgDirectoryReply& reply) {
  // The ids are copied before the lock is taken, so the mutex is held only for the swap. With no
  // directory in the reply the list stays empty and clears what was recorded before.
  std::vector<std::string> ids;
  if (reply.directory) {
    for (const auto& e : reply.directory->entries) ids.push_back(e.user_id);
  }
  std::lock_guard lock(shown.mutex);
  shown.user_ids = std::move(ids);
}

// Both arguments are references, so the caller must keep them alive until the await ends.
// view_steps does so: they lie in its own frame, and it awaits the call at once.
rt::awaitable<ipc::OrgDirectoryReply> listed(const api::SessionHandle& session,
                                             const std::optional<proto::SignedOrgDirectory>& d) {
  if (!d) co_return ipc::OrgDirectoryReply{ipc::DirectoryStatus::NonePublished, std::nullopt};
  // Awaited before the reply is built: g++ 12 destroys a temporary twice when a co_await sits
  // inside a braced initialiser.
  ipc::OrgDirectoryView view = co_await api::directory_view_of(session, d->body);
  co_return ipc::OrgDirectoryReply{ipc::DirectoryStatus::Listed, std::move(view)};
}

// The member path first; the administrator path only without policy state or on not_found.
rt::awaitable<UiResult<ipc::OrgDirectoryReply>> view_steps(const Slot& s) {
  using R = UiResult<ipc::OrgDirectoryReply>;
  // The shared pointer stays in the coroutine frame, so the slot outlives every suspension below;
  // `app` does the same for the session.
  const std::shared_ptr<api::SessionSlot> cell = s.slot();
  api::AppSessionHandle app = cell ? api::slot_current(*cell) : nullptr;
  if (!app || !app->session) co_return refused<ipc::OrgDirectoryReply>(ErrorKind::NotInitialized);
  auto client = api::policy_url();
  if (!client) co_return refused<ipc::OrgDirectoryReply>(client.error());
  auto member = co_await api::member_org_directory(app->session, *client);
  // NotFound is the one error that goes on to the administrator path; other errors end the view
  // here. A successful answer whose `member` is false goes on as well.
  if (!member && member.error() != ErrorKind::NotFound)
    co_return refused<ipc::OrgDirectoryReply>(member.error());
  // A member gets an answer here even when no directory is published: `listed` then replies
  // NonePublished.
  if (member && member->member) co_return co_await listed(app->session, member->directory);

  auto engine = api::session_engine(*app->session);
  if (!engine) co_return refused<ipc::OrgDirectoryReply>(ErrorKind::NotInitialized);
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return refused<ipc::OrgDirectoryReply>(loaded.error());
  // An account with no saved business state is judged by a default one, so a missing record is no
  // error.
  const proto::BusinessState state = loaded->value_or(proto::BusinessState{});
  // A caller who is not an administrator gets an empty reply as a success, not an error.
  if (!api::business::is_org_admin(state)) co_return ipc::OrgDirectoryReply{};
  auto store = account_key_store(s);
  // This error is passed on as it is, unlike the ErrorKind values that go through `refused`.
  if (!store) co_return R(std::unexpect, std::move(store.error()));
  auto entries = co_await api::org_directory_entries(app->session, *client, state, **store);
  if (!entries) co_return refused<ipc::OrgDirectoryReply>(entries.error());
  co_return co_await listed(app->session, *entries);
}

// Only a successful view replaces the recorded ids. After a failed one the ids of the last
// successful view still stand.
rt::awaitable<UiResult<ipc::OrgDirectoryReply>> view_body(const Slot& s, DirectoryShown& shown) {
  auto reply = co_await view_steps(s);
  if (reply) record_shown(shown, *reply);
  co_return reply;
}

// The read step comes first because it supplies the session, the state and the key store that the
// service call needs. Its error is handed on unchanged.
rt::awaitable<UiResult<ipc::DirectoryAdminView>> admin_body(const Slot& s) {
  using R = UiResult<ipc::DirectoryAdminView>;
  auto read = co_await business::business_read_step(s);
  if (!read) co_return R(std::unexpect, std::move(read.error()));
  auto client = api::policy_url();
  if (!client) co_return refused<ipc::DirectoryAdminView>(client.error());
  auto view = co_await api::org_directory_admin(read->app->session, std::move(*client), read->state,
                                                *read->key_store);
  if (!view) co_return refused<ipc::DirectoryAdminView>(view.error());
  co_return std::move(*view);
}

// Needs the same session, state and key store as admin_body, and answers with the same kind of
// view, so the interface can redraw from the reply. The time comes from the session's clock, not
// from the system clock directly.
rt::awaitable<UiResult<ipc::DirectoryAdminView>> publish_steps(
    const Slot& s, std::vector<ipc::ListingInput> listing) {
  using R = UiResult<ipc::DirectoryAdminView>;
  auto read = co_await business::business_read_step(s);
  if (!read) co_return R(std::unexpect, std::move(read.error()));
  auto client = api::policy_url();
  if (!client) co_return refused<ipc::DirectoryAdminView>(client.error());
  auto view = co_await api::publish_org_directory_listing(
      read->app->session, std::move(*client), read->state, *read->key_store, std::move(listing),
      api::session_now_secs(*read->app->session));
  if (!view) co_return refused<ipc::DirectoryAdminView>(view.error());
  co_return std::move(*view);
}

// The module's one outcome event.
rt::awaitable<UiResult<ipc::DirectoryAdminView>> publish_body(
    const Slot& s, std::vector<ipc::ListingInput> listing) {
  // The steps are a separate coroutine so that each of their early returns ends in the one log
  // decision below.
  auto result = co_await publish_steps(s, std::move(listing));
  if (result) {
    VANTREL_EVENT(rt::log::Level::Info, kOrgDirectoryTarget, "org_directory_published");
  } else {
    // Success and failure share the event name and differ in level and in the code field. The
    // listing itself is not logged.
    VANTREL_EVENT(rt::log::Level::Warn, kOrgDirectoryTarget, "org_directory_published",
                  rt::log::Field("code", result.error().code));
  }
  co_return result;
}

}  // namespace
}  // namespace vantrel::shell::org_directory

namespace vantrel::shell {

// The state and argument wrappers stand in the order of the body's parameters; a body whose
// parameters change needs its registration changed too. The using directive also reaches the
// bodies in the unnamed namespace.
void add_org_directory_commands(CommandRegistry& registry) {
  using namespace org_directory;
  registry.add("org_directory_view",
               async_command(state<Slot>("s"), state<DirectoryShown>("shown"), view_body));
  registry.add("org_directory_admin", async_command(state<Slot>("s"), admin_body));
  registry.add("org_directory_publish",
               async_command(state<Slot>("s"), arg<std::vector<ipc::ListingInput>>("listing"),
                             publish_body));
}

}  // namespace vantrel::shell
