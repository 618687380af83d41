#pragma once
// What the IPC JSON fuzz target does with each record type, shared by its two files: ipc_json.cpp
// (the entry, the sample and mail records) and ipc_json_arguments.cpp (the commands' argument
// records). The codec's instantiations for all of them in one unit took clang 1.8 GiB in the
// sanitizer build.
#include <cstdlib>
#include <string>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/json/value.hpp"

namespace vantrel::fuzz {

// What reads as a T writes a text that reparses and reads to the same value and the same text.
template <class T>
void ipc_round_trip(const ipc::Value& v) {
  auto first = ipc::from_json<T>(v);
  if (!first) return;
  const std::string text = ipc::to_json(*first);
  auto again = ipc::parse_payload(text);
  if (!again) std::abort();
  auto second = ipc::from_json<T>(*again);
  if (!second || !(*second == *first) || ipc::to_json(*second) != text) std::abort();
}

// The commands' argument records: compose, settings, account, contacts, administration, backup,
// support, shell and sign-on (ipc_json_arguments.cpp).
void check_argument_records(const ipc::Value& v);

}  // namespace vantrel::fuzz
