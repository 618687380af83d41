#pragma once
// The notices a peer device sends as the first frame of a stream: a read receipt, a delete
// request, an archive notice. Each is verified against the device at the other end of the
// connection (the signer must be that device and the signature must verify under its identity
// key), applied through a store job and announced; none is answered.
//
// The stream ends only once the outcome is final: it is finished after the job committed or
// after the notice was refused for good (the sender may then forget it), and reset when the job
// failed, so the sender keeps its notice and sends it again later.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/proto/delivery/receipt.hpp"
#include "vantrel/proto/org/archive.hpp"

namespace vantrel::mail {

// The peer device a notice came from, as the connection authenticated it.
struct NoticeSender {
  std::string_view address;  // the connection's account address: the delete key
  const proto::DeviceId& device;
  const proto::HybridPublicKey& identity;
};

enum class NoticeEnd : std::uint8_t {
  Dropped = 0,  // refused for good (wrong kind, signer or signature); stream finished
  Applied = 1,  // the job committed (whether or not it changed anything); stream finished
  Failed = 2,   // the job failed, or the notice cannot be taken yet; stream reset
};

// The code a notice stream is reset with when its job failed.
inline constexpr std::uint64_t kNoticeNotStoredCode = 1;

// Only a read receipt is taken; the first recipient delivered to the signer becomes read, and a
// change is broadcast as `Status`. While the account sends read receipts, a receipt for a message
// whose recipient at the sender's address is still waiting or being sent (its delivery receipt
// not filed yet) ends `Failed`, so the sender keeps it and it is taken once the delivery is.
rt::awaitable<NoticeEnd> receive_read_receipt(EngineHandle engine, DeliveryStream& stream,
                                              NoticeSender sender, proto::Receipt receipt);

// The message named is deleted only when it came from the sender's address (otherwise a
// tombstone waits for it under that address); what was removed is announced.
rt::awaitable<NoticeEnd> receive_delete_request(EngineHandle engine, DeliveryStream& stream,
                                                NoticeSender sender, proto::DeleteRequest request);

// A notice dated more than 300 s after now is dropped; a taken one is broadcast as
// `ArchiveNotice`.
rt::awaitable<NoticeEnd> receive_archive_notice(EngineHandle engine, DeliveryStream& stream,
                                                NoticeSender sender, proto::ArchiveNotice notice);

// The end of a change that removed received items: `engine_apply` with the removal kind.
inline rt::awaitable<std::expected<void, DeliveryError>> apply_deleted_items(
    EngineHandle engine, std::vector<ItemId> ids, std::uint8_t kind) {
  return engine_apply(std::move(engine), std::move(ids), kind);
}

}  // namespace vantrel::mail
