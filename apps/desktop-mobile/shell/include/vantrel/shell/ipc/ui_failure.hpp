#pragma once
// A command result that failed with an error kind of the catalogue.

#include <expected>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::shell {

template <class T>
std::expected<T, ipc::UiError> ui_failure(proto::ErrorKind kind) {
  return std::expected<T, ipc::UiError>(std::unexpect, ipc::UiError::from_kind(kind));
}

}  // namespace vantrel::shell
