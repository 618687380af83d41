# GMime 3 (the MIME builder, parser and mbox reader of the mail export and import), found with
# pkg-config as the imported target vantrel::gmime. Its include directories (GLib's among them)
# reach the users of the target as system includes, so GLib's headers raise no warnings.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET GLOBAL gmime-3.0)
add_library(vantrel::gmime ALIAS PkgConfig::GMIME)
