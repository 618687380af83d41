#pragma once
// Reading a segment's postings without a call per byte. The engine decodes every variable-length
// integer of its document and position lists through two virtual calls a byte; an exact phrase
// of a frequent word passes over most of that word's positions (those of the documents between
// the ones the phrase needs), so that decoding was most of a phrase's time. The index directory's
// inputs let these readers decode straight from their buffer, and pass over a run of positions
// by counting the bytes that end one, eight at a time.

#include <LuceneHeaders.h>

#include <cstdint>
#include <cstring>

// (after it: these need its declarations)
#include "BufferedIndexInput.h"
#include "SegmentTermPositions.h"

namespace vantrel::search::index {

// A buffered input whose buffered bytes the postings readers below decode directly: an integer
// of seven bits a byte, low bits first, a set top bit where another byte follows (the engine's
// readVInt).
class VarintInput : public Lucene::BufferedIndexInput {
 public:
  using String = Lucene::String;  // for Lucene's class macro
  explicit VarintInput(std::int32_t buffer_size = BUFFER_SIZE)
      : Lucene::BufferedIndexInput(buffer_size) {}
  LUCENE_CLASS(VarintInput);

  std::int32_t read_varint() {
    // Five bytes hold any integer; nearer the buffer's end the engine reads it (and refills).
    if (bufferLength - bufferPosition < 5) return Lucene::IndexInput::readVInt();
    return static_cast<std::int32_t>(decoded<std::uint32_t, 5>());
  }

  // The engine's own reads of these integers (its skip lists, its term dictionary, the stored
  // fields) decode from the buffer too: one call an integer, not two a byte.
  std::int32_t readVInt() override { return read_varint(); }
  std::int64_t readVLong() override {
    if (bufferLength - bufferPosition < 10) return Lucene::IndexInput::readVLong();
    return static_cast<std::int64_t>(decoded<std::uint64_t, 10>());
  }

  // Passes over `count` integers.
  void skip_varints(std::int64_t count);

 private:
  // The integer at the buffer's position, of at most `kLongest` bytes, all of them buffered.
  template <class Unsigned, std::int32_t kLongest>
  Unsigned decoded() {
    const std::uint8_t* p = buffer.get() + bufferPosition;
    Unsigned value = p[0] & 0x7FU;
    std::int32_t n = 1;
    while ((p[n - 1] & 0x80U) != 0 && n < kLongest) {
      value |= static_cast<Unsigned>(p[n] & 0x7FU) << (7 * n);
      ++n;
    }
    bufferPosition += n;
    return value;
  }
};

// A term's documents and positions in one segment, read as the engine's own reader reads them
// (the same documents, frequencies and positions, deleted documents passed over), decoding from
// the buffer when the segment's inputs are `VarintInput`s and through the engine otherwise.
// Payloads (which no field of the index stores) go through the engine.
class PositionsReader final : public Lucene::SegmentTermPositions {
 public:
  using String = Lucene::String;  // for Lucene's class macro
  explicit PositionsReader(const Lucene::SegmentReaderPtr& segment)
      : Lucene::SegmentTermPositions(segment) {}
  LUCENE_CLASS(PositionsReader);

  // The documents holding the term sought last, deleted ones among them (none when the segment
  // lacks it).
  std::int32_t documents() const noexcept { return df; }

  bool next() override;
  std::int32_t nextPosition() override;

 protected:
  void skipPositions(std::int32_t n) override;

 private:
  // One of the engine's inputs as a `VarintInput`, or null; looked at again whenever the
  // engine's pointer changes.
  struct AsVarint {
    Lucene::IndexInput* seen = nullptr;
    VarintInput* input = nullptr;
    VarintInput* of(Lucene::IndexInput* current) {
      if (current != seen) {
        seen = current;
        input = dynamic_cast<VarintInput*>(current);
      }
      return input;
    }
  };
  VarintInput* freq_input() { return freq_.of(_freqStream.get()); }
  VarintInput* prox_input() { return prox_.of(proxStream.get()); }

  AsVarint freq_;
  AsVarint prox_;
};

}  // namespace vantrel::search::index
