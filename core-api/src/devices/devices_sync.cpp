#include "vantrel/api/devices/devices_sync.hpp"

#include "vantrel/api/session/session_access.hpp"
#include "vantrel/mail/delivery/fetch_scheduler.hpp"

namespace vantrel::api {

rt::awaitable<std::vector<ipc::DeviceSyncView>> devices_sync_status(const Session& session) {
  co_return co_await mail::devices_sync_status(session_engine(session));
}

}  // namespace vantrel::api
