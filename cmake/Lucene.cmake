# Lucene++ 3.0 (the full-text index and its query parser), found with pkg-config as the imported
# target vantrel::lucene. It ships no CMake package of its own. Its include directory reaches the
# users of the target as a system include, so its headers raise no warnings; it is built against
# Boost 1.74, the Boost the whole tree uses.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LUCENE REQUIRED IMPORTED_TARGET GLOBAL liblucene++)
add_library(vantrel::lucene ALIAS PkgConfig::LUCENE)
