#pragma once
// Independent readers of a PDF file for the tests: poppler's page texts, and Debian's
// `qpdf --check` (a missing qpdf skips locally and fails under CI=true).

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {

// The page texts as poppler reads them; none when it cannot open the file.
inline std::optional<std::vector<std::string>> pdf_page_texts(const std::string& bytes) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return std::nullopt;
  std::vector<std::string> pages;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    const auto utf8 = page->text().to_utf8();
    pages.emplace_back(utf8.begin(), utf8.end());
  }
  return pages;
}

// `qpdf --check` of the file: its exit status, or none when qpdf is not installed.
inline std::optional<int> qpdf_check(const std::string& bytes) {
  if (std::system("qpdf --version >/dev/null 2>&1") != 0) return std::nullopt;
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantrel-pdf-check-" + std::to_string(::getpid()) + ".pdf");
  std::ofstream(path, std::ios::binary) << bytes;
  const int status = std::system(("qpdf --check '" + path.string() + "' >/dev/null 2>&1").c_str());
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return status;
}

// Fails under CI=true, skips elsewhere, when qpdf is missing.
#define VANTREL_QPDF_CHECK(bytes)                                         \
  do {                                                                    \
    const auto checked = ::vantrel::api::qpdf_check(bytes);               \
    if (!checked) {                                                       \
      if (::vantrel::testing::in_ci()) FAIL() << "qpdf is not installed"; \
      GTEST_SKIP() << "qpdf is not installed (Debian package qpdf)";      \
    }                                                                     \
    EXPECT_EQ(*checked, 0) << "qpdf --check refused the file";            \
  } while (0)

}  // namespace vantrel::api
