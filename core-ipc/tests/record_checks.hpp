#pragma once
// Checks shared by the record tests: a text refused with a reason, and every value of an
// enumeration written and read back.

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

template <class T>
void expect_refused(std::string_view text, std::string_view reason) {
  auto r = from_json_text<T>(text);
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().reason, reason) << text;
}

template <class E>
void expect_every_value_reads_back(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const E e = static_cast<E>(i);
    EXPECT_EQ(from_json_text<E>(to_json(e)), e) << to_json(e);
  }
}

}  // namespace vantrel::ipc
