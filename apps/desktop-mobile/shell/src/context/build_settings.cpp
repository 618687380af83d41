#include "vantrel/shell/context/build_settings.hpp"

#include <stdexcept>

namespace vantrel::shell {

BuildSettings build_settings() {
  BuildSettings b;
  auto url = proto::Url::parse("http://127.0.0.1:5173/");
  // A literal of the program: a failure is a defect of the build, which the context's builder
  // thread reports and ends the program on.
  if (!url) throw std::logic_error("the development server address does not parse");
  b.dev_server_url = std::move(*url);
  b.interface_dist = DistDirectory{"../ui/dist"};
  return b;
}

PackagingSettings packaging_settings() {
  PackagingSettings p;
  p.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
             "icons/icon.png"};
  return p;
}

}  // namespace vantrel::shell
