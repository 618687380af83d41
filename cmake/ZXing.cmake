# zxing-cpp (the QR reader of the pairing screen's camera images), found with pkg-config as the
# imported target vantrel::zxing; its headers reach the users as system includes.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZXING REQUIRED IMPORTED_TARGET GLOBAL zxing)
add_library(vantrel::zxing ALIAS PkgConfig::ZXING)
# The library's text accessors in their std::string form (the form its next release keeps).
set_property(TARGET PkgConfig::ZXING APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZX_USE_UTF8)
