#pragma once
// One log line per own-device sync run, on either side of it: the other device, whether this
// device opened the run or answered it, the ops received, taken in and sent, and the outcome
// ("ok", or the step the run stopped at with its error and the error's kind). It names no key and
// no content.

#include <cstdint>
#include <string_view>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/proto/device/device.hpp"

namespace vantrel::mail::detail {

inline constexpr std::string_view kSyncRunLogTarget = "vantrel::mail::sync";

struct SyncRunTrace {
  proto::DeviceId device{};
  bool opened = true;
  std::string_view step = "connect";  // the step under way; a failure names it
  std::uint64_t received = 0;
  std::uint64_t accepted = 0;
  std::uint64_t sent = 0;
  bool all_accepted = true;
};

// INFO "own_sync_run" for a run that ended well (`error` null), else one naming the step, the error
// and its kind.
void log_sync_run(const SyncRunTrace& trace, const DeliveryError* error);

}  // namespace vantrel::mail::detail
