#pragma once
// One session world for every session test of the program: the account is installed once.

#include "vantrel/testing/session_world.hpp"

namespace vantrel::api {

inline testing::SessionWorld& shared_session_world() {
  static testing::SessionWorld w;
  return w;
}

}  // namespace vantrel::api
