#pragma once
// The captions of a conversation printed as PDF, in the interface's language: the argument
// "labels" of the PDF export. A key left out is the empty caption; a key outside the six is
// refused.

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
        member("from", &PrintLabels::from).defaulted(),
        member("to", &PrintLabels::to).defaulted(),
        member("cc", &PrintLabels::cc).defaulted(),
        member("date", &PrintLabels::date).defaulted(),
        member("subject", &PrintLabels::subject).defaulted(),
        member("attachment", &PrintLabels::attachment).defaulted(),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
