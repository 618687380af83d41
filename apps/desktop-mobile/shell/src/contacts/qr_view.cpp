#include "vantrel/shell/contacts/qr_view.hpp"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>

#include <exception>
#include <string>

namespace vantrel::shell {

namespace {

// The writer's levels run 0 to 8 over L, M, Q and H; 4 is M.
constexpr int kQrLevelM = 4;

ipc::QrCodeView matrix_view(const ZXing::BitMatrix& m) {
  ipc::QrCodeView view;
  view.size = static_cast<std::uint32_t>(m.width());
  view.modules.reserve(static_cast<std::size_t>(m.width()) * static_cast<std::size_t>(m.height()));
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) view.modules.push_back(m.get(x, y) ? '1' : '0');
  }
  return view;
}

}  // namespace

std::expected<ipc::QrCodeView, proto::ErrorKind> make_qr_view(std::string_view text) {
  try {
    const auto m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                       .setEccLevel(kQrLevelM)
                       .setMargin(0)
                       .encode(std::string(text), 0, 0);
    if (m.width() <= 0 || m.width() != m.height()) {
      return std::unexpected(proto::ErrorKind::Internal);
    }
    return matrix_view(m);
  } catch (const std::exception&) {
    // The writer throws for a text no code version holds.
    return std::unexpected(proto::ErrorKind::Internal);
  }
}

std::expected<ipc::QrCodeView, proto::ErrorKind> make_qr_view_bytes(
    std::span<const std::uint8_t> bytes) {
  std::wstring chars;
  chars.reserve(bytes.size());
  for (const std::uint8_t b : bytes) chars.push_back(static_cast<wchar_t>(b));
  try {
    const auto m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                       .setEncoding(ZXing::CharacterSet::ISO8859_1)
                       .setEccLevel(kQrLevelM)
                       .setMargin(0)
                       .encode(chars, 0, 0);
    if (m.width() <= 0 || m.width() != m.height()) {
      return std::unexpected(proto::ErrorKind::Internal);
    }
    return matrix_view(m);
  } catch (const std::exception&) {
    return std::unexpected(proto::ErrorKind::Internal);
  }
}

}  // namespace vantrel::shell
