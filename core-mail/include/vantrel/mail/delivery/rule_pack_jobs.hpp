#pragma once
// The store jobs of the scan-rule pack: the update check saves each pack it installed, raw, in
// app-state row 16 x 0xC8, and the session start reads it back to install it again.

#include <optional>

#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::mail {

rt::awaitable<StoreJobResult<void>> save_rule_pack_job(StoreJobContext ctx, proto::Bytes envelope);
rt::awaitable<StoreJobResult<std::optional<proto::Bytes>>> load_rule_pack_job(StoreJobContext ctx);

}  // namespace vantrel::mail
