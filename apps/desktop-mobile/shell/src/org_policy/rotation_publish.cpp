// Publishing the rotation in force to every device of the organisation: the slots and the policy
// at the policy service, then the rotation applied on this device as members' devices apply it.
// No business lock is taken and nothing of the business state is saved.

#include "vantrel/shell/org_policy/rotation_publish.hpp"

#include <utility>

#include "../business/business_frame.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/api/session/policy/watch.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell::rotation_publish {
namespace {

using business::UiResult;
using R = UiResult<ipc::RotationPublishView>;

R refused(proto::ErrorKind kind) { return R(std::unexpect, ipc::UiError::from_kind(kind)); }

rt::awaitable<R> publish_steps(const Slot& s) {
  auto read = co_await business::business_read_step(s);
  if (!read) co_return R(std::unexpect, std::move(read.error()));
  auto directory = co_await api::business::org_directory_client(read->app);
  if (!directory) co_return refused(directory.error());
  auto policy = api::policy_url();
  if (!policy) co_return refused(policy.error());
  auto published = co_await api::business::publish_approved_rotation(
      read->state, *read->key_store, std::move(*directory), std::move(*policy), unix_now_secs());
  if (!published) co_return refused(published.error());
  // Published: a client that cannot be built now is answered although the slots are out.
  auto own = api::policy_url();
  if (!own) co_return refused(own.error());
  auto applied = co_await api::apply_rotation(read->app->session, *own);
  if (!applied) {
    VANTREL_EVENT(rt::log::Level::Info, business::kBusinessTarget, "org_rekey_self_failed",
                  rt::log::code(applied.error()));
  }
  co_return ipc::RotationPublishView{published->epoch, published->devices, published->skipped};
}

rt::awaitable<R> publish_rotation_body(const Slot& s) {
  R result = co_await publish_steps(s);
  business::business_event("org_rotation_published", result);
  co_return result;
}

}  // namespace
}  // namespace vantrel::shell::rotation_publish

namespace vantrel::shell {

void add_rotation_publish_commands(CommandRegistry& registry) {
  registry.add("business_publish_rotation",
               async_command(state<Slot>("s"), rotation_publish::publish_rotation_body));
}

}  // namespace vantrel::shell
