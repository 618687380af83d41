#pragma once
// One reading edge of a record: the text reads as the value, or fails with exactly that reason.

#include <gtest/gtest.h>

#include <optional>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc::testing {

template <class T>
void expect_reads(const char* text, const std::optional<T>& want, const char* error) {
  auto r = from_json_text<T>(text);
  if (want) {
    ASSERT_TRUE(r) << text << ": " << r.error().reason;
    EXPECT_EQ(*r, *want) << text;
  } else {
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().reason, error) << text;
  }
}

}  // namespace vantrel::ipc::testing
