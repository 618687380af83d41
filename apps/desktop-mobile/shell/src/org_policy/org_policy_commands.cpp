// The member device's side of the organisation policy: what governs this device (managed_view)
// and its enrolment with a link (org_enroll). The link admits its holder to the organisation's
// policy, so its text is overwritten with zeros once the enrolment is done and never logged.

#include "vantrel/shell/org_policy/org_policy_commands.hpp"
#include "vantrel/shell/org_directory/org_directory_commands.hpp"
#include "vantrel/shell/org_policy/rotation_publish.hpp"

#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/policy/enrolment.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kOrgPolicyTarget = "vantrel::shell::org_policy";

api::AppSessionHandle running_session(const Slot& s) {
  auto slot = s.slot();
  return slot ? api::slot_current(*slot) : nullptr;
}

// Null before an unlock and for an account of no organisation.
std::optional<ipc::OrgPolicyView> managed_view_body(const Slot& s) {
  auto app = running_session(s);
  if (!app || !app->session) return std::nullopt;
  auto& session = *app->session;
  return api::OrgPolicySlot(session).org_policy_view(session.user_id,
                                                     api::session_now_secs(session));
}

rt::awaitable<std::expected<std::string, ipc::UiError>> org_enroll_body(const Slot& s,
                                                                        std::string link) {
  auto app = running_session(s);
  if (!app || !app->session) {
    proto::wipe_text(link);
    co_return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::NotInitialized));
  }
  auto named = co_await api::enroll_device(app->session, proto::trim_white_space(link));
  proto::wipe_text(link);
  if (!named) {
    VANTREL_EVENT(rt::log::Level::Warn, kOrgPolicyTarget, "device_enrolled",
                  rt::log::code(named.error()));
    co_return std::unexpected(ipc::UiError::from_kind(named.error()));
  }
  // One watch per app session: a watch already kept (an earlier enrolment) stays.
  co_await api::start_policy_watch(app);
  VANTREL_EVENT(rt::log::Level::Info, kOrgPolicyTarget, "device_enrolled");
  co_return std::move(*named);
}

}  // namespace

void add_org_policy_commands(CommandRegistry& registry) {
  add_rotation_publish_commands(registry);
  add_org_directory_commands(registry);
  registry.add("managed_view", glue_command(state<Slot>("s"), managed_view_body));
  registry.add("org_enroll",
               async_command(state<Slot>("s"), arg<std::string>("link"), org_enroll_body));
}

}  // namespace vantrel::shell
