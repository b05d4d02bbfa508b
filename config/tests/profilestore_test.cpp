/*
 * Checks that ZnProfileStore hands back the last recorded text with a generation that counts up
 * from 1, and that a store not yet opened takes and gives nothing.
 */
#include "config/ZnProfileStore.h"

#include <gtest/gtest.h>

#include <string>

namespace profilestore_test {

std::string Text(const ZnByteBuffer& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

TEST(ProfileStore, EachRecordIsNewerThanTheLast) {
  ZnProfileStore closed;
  ZnByteBuffer bytes;
  uint64_t generation = 7;
  // Generation 0 means that nothing was recorded, so real records start at 1.
  EXPECT_EQ(closed.Record(ZnByteBuffer("x", 1)), 0u);
  EXPECT_FALSE(closed.Newest(bytes, generation));

  ZnProfileStore store;
  ASSERT_TRUE(store.Open());
  EXPECT_FALSE(store.Newest(bytes, generation)) << "nothing recorded yet";
  EXPECT_EQ(store.Record(ZnByteBuffer("[a={(long value)}]", 18)), 1u);
  // A shorter text after a longer one leaves nothing of the longer behind.
  EXPECT_EQ(store.Record(ZnByteBuffer("[a={(1)}]", 9)), 2u);
  ASSERT_TRUE(store.Newest(bytes, generation));
  EXPECT_EQ(generation, 2u);
  EXPECT_EQ(Text(bytes), "[a={(1)}]");
  // An empty text is a record like any other: it raises the generation to 3 and is returned with
  // length 0, unlike a store with no record, where Newest fails.
  EXPECT_EQ(store.Record(ZnByteBuffer()), 3u);
  ASSERT_TRUE(store.Newest(bytes, generation));
  EXPECT_EQ(generation, 3u);
  EXPECT_EQ(bytes.Length(), 0u);
}

}  // namespace profilestore_test
