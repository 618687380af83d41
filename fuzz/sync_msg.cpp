// Sync messages as a peer device sends them: any bytes are refused cleanly, or decode to a
// message whose every op id matches its stamp and which encodes to exactly the input. An Ops
// message is then split again, and its ops merged into a fresh state (never failing).
#include <algorithm>
#include <cstdlib>

#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::sync;
  const ByteView in(data, size);
  auto m = sync_msg_decode(in);
  if (!m) return 0;
  auto again = sync_msg_encode(*m);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  if (const auto* ops = std::get_if<msg::Ops>(&*m)) {
    SyncState s;
    for (const SyncOpRef& op : ops->ops) {
      if (!sync_op_id_matches(op->body)) std::abort();
      (void)sync_admit_op(s, op, 1'700'000'000);
    }
    if (!sync_msg_chunks(std::vector<SyncOpRef>(ops->ops.begin(), ops->ops.end()))) std::abort();
    if (s.ops.size() > ops->ops.size()) std::abort();
  }
  return 0;
}
