#pragma once
// The captions of a conversation printed as PDF, in the interface's language: the argument
// "labels" of the PDF export. A key outside the six is refused.

#include <string>
#include <tuple>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

struct PrintLabels {
  std::string from;
  std::string to;
  std::string cc;
  std::string date;
  std::string subject;
  std::string attachment;
  friend bool operator==(const PrintLabels&, const PrintLabels&) = default;
};

template <>
struct Json<PrintLabels> : Record<PrintLabels> {
  static constexpr std::string_view name = "PrintLabels";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("from", &PrintLabels::from),       member("to", &PrintLabels::to),
        member("cc", &PrintLabels::cc),           member("date", &PrintLabels::date),
        member("subject", &PrintLabels::subject), member("attachment", &PrintLabels::attachment),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
