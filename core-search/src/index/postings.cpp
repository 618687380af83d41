#include "index/postings.hpp"

#include <bit>

#include "BitVector.h"

namespace vantrel::search::index {

void VarintInput::skip_varints(std::int64_t count) {
  constexpr std::uint64_t kTops = 0x8080808080808080ULL;
  while (count > 0) {
    if (bufferPosition >= bufferLength) refill();
    const std::uint8_t* p = buffer.get();
    std::int32_t at = bufferPosition;
    // Each integer ends at a byte whose top bit is clear: eight bytes at a time, their ending
    // bytes counted, until the one that ends the last integer is among them.
    while (count > 0 && bufferLength - at >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + at, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      std::uint64_t ends = ~word & kTops;
      const auto found = std::popcount(ends);
      if (found < count) {
        count -= found;
        at += 8;
        continue;
      }
      for (std::int64_t k = 1; k < count; ++k) ends &= ends - 1;
      at += std::countr_zero(ends) / 8 + 1;
      count = 0;
    }
    for (; count > 0 && at < bufferLength; ++at) {
      if ((p[at] & 0x80U) == 0) --count;
    }
    bufferPosition = at;
  }
}

bool PositionsReader::next() {
  VarintInput* in = freq_input();
  if (in == nullptr) return Lucene::SegmentTermPositions::next();
  // The positions of the document left are passed over when the next position is asked.
  lazySkipProxCount += proxCount;
  for (;;) {
    if (count == df) return false;
    const std::int32_t code = in->read_varint();
    if (currentFieldOmitTermFreqAndPositions) {
      _doc += code;
      _freq = 1;
    } else {
      // The document's distance shifted left by one, the low bit set for a frequency of one.
      _doc += static_cast<std::int32_t>(static_cast<std::uint32_t>(code) >> 1);
      _freq = (code & 1) != 0 ? 1 : in->read_varint();
    }
    ++count;
    if (!deletedDocs || !deletedDocs->get(_doc)) break;
    skippingDoc();
  }
  proxCount = _freq;
  position = 0;
  return true;
}

std::int32_t PositionsReader::nextPosition() {
  if (currentFieldStoresPayloads || currentFieldOmitTermFreqAndPositions)
    return Lucene::SegmentTermPositions::nextPosition();
  // The engine's lazy skip also passes over a payload, which no field here stores: it is called
  // only when there is something to pass over.
  if (!proxStream || lazySkipPointer != -1 || lazySkipProxCount != 0) lazySkip();
  --proxCount;
  VarintInput* in = prox_input();
  return position += in != nullptr ? in->read_varint() : readDeltaPosition();
}

void PositionsReader::skipPositions(std::int32_t n) {
  VarintInput* in = currentFieldStoresPayloads ? nullptr : prox_input();
  if (in == nullptr) {
    Lucene::SegmentTermPositions::skipPositions(n);
    return;
  }
  in->skip_varints(n);
}

}  // namespace vantrel::search::index
