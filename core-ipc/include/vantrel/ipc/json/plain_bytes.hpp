#pragma once
// The fast path of the string scanners and of the writer's short strings, shared with the
// protocol records' readers: core-proto's `plain_bytes`.

#include "vantrel/proto/text/plain_bytes.hpp"

namespace vantrel::ipc::detail {

using proto::plain_bytes::plain_byte;
using proto::plain_bytes::plain_run;
using proto::plain_bytes::plain_word;
using proto::plain_bytes::special_word;
#if defined(__SSE2__)
using proto::plain_bytes::special_bytes;
#endif

}  // namespace vantrel::ipc::detail
