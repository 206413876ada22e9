// The attacks run in a network namespace of their own: entered here, before
// any thread starts, so that every thread and every daemon the tests start
// share it.

#include <gtest/gtest.h>

#include "DaemonAttackTest.h"
#include "support/PrivateNetwork.h"

int main(int argc, char** argv) {
  flk::test::SetPrivateNetworkFailure(flk::test::EnterPrivateNetwork());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
