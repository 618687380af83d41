#pragma once
// Which export `mail_save_export` makes: one message as EML, one conversation as PDF (with its
// captions) or one folder as mbox. JSON: an object whose "kind" ("eml", "pdf", "mbox") names the
// variant and whose other keys are exactly that variant's fields.

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/mail/print_labels.hpp"

namespace vantrel::ipc {

namespace export_request {
struct Eml {
  std::string id;
  friend bool operator==(const Eml&, const Eml&) = default;
};
struct Pdf {
  std::string id;
  PrintLabels labels;
  friend bool operator==(const Pdf&, const Pdf&) = default;
};
struct Mbox {
  std::string folder;
  friend bool operator==(const Mbox&, const Mbox&) = default;
};
}  // namespace export_request

using ExportRequest = std::variant<export_request::Eml, export_request::Pdf, export_request::Mbox>;

template <>
struct Json<export_request::Eml> : Record<export_request::Eml> {
  static constexpr std::string_view name = "Eml";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("id", &export_request::Eml::id)};
    return m;
  }
};
template <>
struct Json<export_request::Pdf> : Record<export_request::Pdf> {
  static constexpr std::string_view name = "Pdf";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("id", &export_request::Pdf::id),
                                         member("labels", &export_request::Pdf::labels)};
    return m;
  }
};
template <>
struct Json<export_request::Mbox> : Record<export_request::Mbox> {
  static constexpr std::string_view name = "Mbox";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{member("folder", &export_request::Mbox::folder)};
    return m;
  }
};
template <>
struct Json<ExportRequest> : Tagged<ExportRequest> {
  static constexpr std::string_view name = "ExportRequest";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> variants = {"eml", "pdf", "mbox"};
};

}  // namespace vantrel::ipc
