// A sealed byte stream (a backup body) from outside: any bytes are refused cleanly. Inputs are
// short, so the chunk size is stood in for by the stream's own framing: the reader must never
// write plaintext it has not authenticated.
#include <cstdlib>

#include "vantrel/crypto/sealing/attachment_stream.hpp"

namespace {

using namespace vantrel::crypto;

struct CountingSink final : ByteSink {
  std::size_t bytes = 0;
  std::expected<void, int> write(ByteView b) override {
    bytes += b.size();
    return {};
  }
};

const AttachmentStream& stream() {
  static const AttachmentStream s = [] {
    std::array<std::uint8_t, 32> k{};
    return *attachment_stream_keys(k);
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SpanSource src{ByteView(data, size)};
  CountingSink sink;
  auto r = open_stream(stream(), src, sink);
  if (r && r->size != sink.bytes) std::abort();
  if (!r && r.error().kind != StreamError::Kind::Crypto) std::abort();
  if (size >= 1) {
    auto c = attachment_stream_open_chunk(stream(), data[0], (data[0] & 1) != 0,
                                          ByteView(data + 1, size - 1));
    if (c) std::abort();  // forging a tag is out of reach
  }
  return 0;
}
