// The administration pipe behind the IPC share: opened by name, written and
// read like a file.

#include <gtest/gtest.h>

#include <memory>

#include "ipc/ZnSMBIPCFile.h"
#include "ipc/tests/hxtb_fixture.h"
#include "ipc/tests/ipc_fixture.h"

namespace {

TEST(HxtbPipe, PipelinedRequestsAreAllAnsweredByOneWrite) {
  ipc_fixture::PipeBench bench;
  ZnSMBFile* opened = nullptr;
  ASSERT_EQ(bench.Open("\\PIPE\\RYKHXTB", opened), 0u);
  std::unique_ptr<ZnSMBFile> file(opened);
  auto* pipe = dynamic_cast<ZnSMBIPCFile*>(file.get());
  ASSERT_NE(pipe, nullptr);

  hxtb_fixture::Bytes two = hxtb_fixture::Request(1, 0, {});
  const hxtb_fixture::Bytes second = hxtb_fixture::Request(2, 0, {5}, "xyz");
  two.insert(two.end(), second.begin(), second.end());
  // Half of the next request waits for its rest.
  two.insert(two.end(), 10, 0);
  uint32_t written = 0;
  ASSERT_EQ(pipe->Write(1, static_cast<uint32_t>(two.size()), two.data(), 0, written), 0u);
  EXPECT_EQ(pipe->InputLength(), 10u);
  hxtb_fixture::Bytes out(64);
  uint32_t got = 0;
  ASSERT_EQ(pipe->Read(1, 64, 0, out.data(), 0, got), 0u);
  ASSERT_EQ(got, 32u);
  EXPECT_EQ(hxtb_fixture::Get(out, 0), 1u);
  EXPECT_EQ(hxtb_fixture::Get(out, 16), 2u);
  EXPECT_EQ(hxtb_fixture::Get(out, 20), 0u);
}

}  // namespace
