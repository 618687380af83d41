#pragma once
// The closed catalogue of failures the core reports to the interface. A kind has a snake_case
// code, which the interface keys its behaviour on, and one English message shown unchanged.
// Both live in constant tables; a lookup is two array reads and never allocates.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::proto {

// The catalogue itself is the list in error_kinds.inc: the enumerators in its order, and the
// code, message and enumerator name of each.
enum class ErrorKind : std::uint8_t {
#define VANTREL_ERROR_KIND(name, code, message) name,
#include "vantrel/proto/base/error_kinds.inc"
#undef VANTREL_ERROR_KIND
};

inline constexpr std::size_t kErrorKindCount = 0
#define VANTREL_ERROR_KIND(name, code, message) +1
#include "vantrel/proto/base/error_kinds.inc"
#undef VANTREL_ERROR_KIND
    ;

// The kind's code, for example "not_initialized".
std::string_view error_code(ErrorKind kind) noexcept;
// The kind's message, for example "No account has been set up on this device yet.".
std::string_view error_message(ErrorKind kind) noexcept;
// The debug form: the enumerator name, for example "TooManyRecipients".
std::string_view error_kind_name(ErrorKind kind) noexcept;

}  // namespace vantrel::proto
