// Any stream, cut at positions the input chooses: the frame reader never crashes, never yields
// more than its limit, and the frames it yields do not depend on how the stream was cut.
#include <cstdlib>
#include <vector>

#include "vantrel/proto/encoding/framing.hpp"

namespace {

using namespace vantrel::proto;

std::vector<Bytes> frames_of(ByteView stream, std::size_t chunk, bool small, bool& failed) {
  FrameReader reader(small);
  std::vector<Bytes> out;
  failed = false;
  while (!stream.empty()) {
    ByteView piece = stream.subspan(0, std::min(chunk, stream.size()));
    stream = stream.subspan(piece.size());
    while (!piece.empty()) {
      auto r = reader.read_frame(piece);
      if (!r) {
        failed = true;
        return out;
      }
      if (*r) {
        if ((*r)->size() > reader.limit()) std::abort();
        out.push_back(std::move(**r));
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool small = (data[0] & 1) != 0;
  const std::size_t chunk = 1 + data[1];
  const ByteView stream(data + 2, size - 2);
  bool failed_a = false, failed_b = false;
  auto a = frames_of(stream, chunk, small, failed_a);
  auto b = frames_of(stream, stream.size() + 1, small, failed_b);
  if (a != b || failed_a != failed_b) std::abort();
  return 0;
}
