// The daemon's command-line check and its end on a real memory fault.
#include <gtest/gtest.h>

#include <csignal>

#include "nfsgw/ZnSMBNFSGateway.h"

namespace gateway_test {
namespace {

TEST(GatewayStartup, WrongArgumentCount) {
  char program[] = "qlnmount";
  char one[] = "a";
  char* argv[] = {program, one, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZnSMBNFSGatewayMain(2, argv), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qlnmount: Wrong number of arguments provided\nUsage: qlnmount <profile> <user profile> <log dir>\n");
}

void Fault() {
  ZnSMBNFSArmFaultHandler();
  // The volatile pointer keeps the compiler from knowing it is null and removing the store, so the
  // write really happens and raises the signal.
  int* volatile nowhere = nullptr;
  *static_cast<volatile int*>(nowhere) = 1;
}

TEST(GatewayStartupDeathTest, RealFaultEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ExitedWithCode wants an ordinary exit with status 11, so the armed handler must end the
  // process itself; plain death by the signal fails here.
  EXPECT_EXIT(Fault(), testing::ExitedWithCode(11), "nfssmb/process/exit\nCaught a fatal signal: 11");
}

}  // namespace
}  // namespace gateway_test
