#pragma once
// The QR codes the contact screens draw: error-correction level M, no quiet zone, one character
// per module ("1" dark, "0" light), row by row from the top.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::shell {

// A text (a link) in the code's own modes; internal when it does not fit a code.
std::expected<ipc::QrCodeView, proto::ErrorKind> make_qr_view(std::string_view text);
// Bytes as they are (byte mode, each byte one ISO 8859-1 character); internal when too long.
std::expected<ipc::QrCodeView, proto::ErrorKind> make_qr_view_bytes(
    std::span<const std::uint8_t> bytes);

}  // namespace vantrel::shell
