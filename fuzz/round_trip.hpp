#pragma once
// The check every record fuzz target makes: what the versioned reader accepts re-encodes to
// exactly the input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::fuzz {

template <class T>
void expect_versioned_round_trip(proto::ByteView in) {
  auto r = proto::decode_versioned<T>(in);
  if (!r) return;
  auto again = proto::encode_versioned(*r);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

}  // namespace vantrel::fuzz
