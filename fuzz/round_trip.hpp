#pragma once
// The check every record fuzz target makes: what the versioned reader accepts re-encodes to
// exactly the input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::fuzz {

// What a reader of versioned records made of `in`, when it accepted it, writes back to `in`.
template <class T, class E>
void expect_writes_back(const std::expected<T, E>& read, proto::ByteView in) {
  if (!read) return;
  auto again = proto::encode_versioned(*read);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

template <class T>
void expect_versioned_round_trip(proto::ByteView in) {
  expect_writes_back(proto::decode_versioned<T>(in), in);
}

}  // namespace vantrel::fuzz
