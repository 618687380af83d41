/*
 * Opens the store before each test and lets a test put and read app-state rows by their row byte,
 * below the typed record functions.
 */
#pragma once
// A real store in a temporary directory for the record tests, with raw row helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api::records::testing {

using proto::Bytes;
using store::testing::bytes_of;

inline std::string describe(const store::StoreError& e) {
  return std::string(store::store_error_message(e)) + " " + e.text;
}

class RecordStoreTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  Store& st() { return *store_; }
  void put_raw(std::uint8_t row_byte, proto::ByteView payload) {
    auto r = mail::put_app_state(st(), mail::app_state_row(row_byte), payload);
    if (!r) store::testing::fail_current_test("put_app_state: " + describe(r.error()));
  }
  // None means that the row is absent; a read that fails is reported as a test failure, so the two
  // cannot be mixed up.
  std::optional<Bytes> raw(std::uint8_t row_byte) {
    auto r = mail::read_raw_row(st(), mail::app_state_row(row_byte));
    if (!r) store::testing::fail_current_test("read_raw_row: " + describe(r.error()));
    return *r;
  }
};

// Both the kind and the exact label must match, so a malformed record of another sort does not
// pass.
inline bool is_malformed(const store::StoreError& e, std::string_view label) {
  return e.kind == store::StoreError::Kind::Malformed && e.text == label;
}

}  // namespace vantrel::api::records::testing
