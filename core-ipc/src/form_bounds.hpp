#pragma once
// A text from a settings form into its stored bounded type: past the bound is invalid_settings.

#include <expected>
#include <string_view>
#include <utility>

#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::ipc {

template <class Bounded>
std::expected<Bounded, proto::ErrorKind> bounded(std::string_view s) {
  auto b = Bounded::copy(s);
  if (!b) return std::unexpected(proto::ErrorKind::InvalidSettings);
  return std::move(*b);
}

}  // namespace vantrel::ipc
