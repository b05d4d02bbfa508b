/*
 * Checks the byte buffer whose copies share one block until one of them is written. Bytes and Make
 * convert to and from plain strings so that contents can be compared, while Data() and Capacity()
 * show when a block is shared, kept or replaced. The exact capacities are part of what is tested,
 * so a change to the growth rule means new numbers in several cases.
 */
#include "foundation/ZnByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace bytebuffer_test {

std::string Bytes(const ZnByteBuffer& b) {
  // A buffer without a block has a null Data(), so the empty case never hands that pointer to
  // std::string.
  return b.Length() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

ZnByteBuffer Make(const char* s) { return ZnByteBuffer(s, static_cast<uint32_t>(std::strlen(s))); }

TEST(ByteBuffer, EmptyBufferHasNoDataAndEqualsAnEmptyRep) {
  ZnByteBuffer none;
  EXPECT_EQ(none.Length(), 0u);
  EXPECT_EQ(none.Data(), nullptr);
  EXPECT_EQ(none.HashValue(), 0u);

  ZnByteBuffer withRep;
  withRep.SetLength(0);
  EXPECT_NE(withRep.Data(), nullptr);
  EXPECT_EQ(withRep.Capacity(), 16u);  // setting the length to 0 still allocates
  EXPECT_TRUE(none == withRep);
  EXPECT_TRUE(withRep == none);
  EXPECT_TRUE(ZnByteBuffer("", 0) == none);
}

TEST(ByteBuffer, SingleByteAppendsGrowAtCapacity) {
  ZnByteBuffer b;
  const struct {
    uint32_t bytes, capacity;
  } steps[] = {{1, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48}, {48, 48}, {49, 64}};
  uint32_t appended = 0;
  for (const auto& step : steps) {
    while (appended < step.bytes) b.Append(static_cast<unsigned char>(appended++));
    EXPECT_EQ(b.Capacity(), step.capacity) << "after " << step.bytes << " bytes";
  }
  for (uint32_t i = 0; i < appended; ++i) ASSERT_EQ(b.Data()[i], i);
}

TEST(ByteBuffer, GrowthRuleLeavesSpareRoom) {
  // The pairs fit n + n / 6 + 16 rounded down to a multiple of 16: 100 gives 132, then 128, and
  // 1000 gives 1182, then 1168.
  const struct { uint32_t n, capacity; } cases[] = {{0, 16}, {10, 16}, {15, 32}, {100, 128}, {1000, 1168}};
  for (const auto& c : cases) {
    ZnByteBuffer b;
    b.SetLength(c.n);
    EXPECT_EQ(b.Length(), c.n);
    EXPECT_EQ(b.Capacity(), c.capacity) << c.n;
  }
  // The capacity must exceed the length asked for, not just equal it.
  for (uint32_t n = 0; n < 5000; ++n) ASSERT_GT(ZnByteBufferRep::GrownCapacity(n), n);
}

TEST(ByteBuffer, SetLengthAtCapacityGrows) {
  ZnByteBuffer b;
  b.SetLength(10);
  b.SetLength(15);
  EXPECT_EQ(b.Capacity(), 16u);
  b.SetLength(16);  // at capacity, not only beyond it
  EXPECT_EQ(b.Capacity(), 34u & ~15u);
  b.SetLength(3);
  EXPECT_EQ(b.Length(), 3u);
  EXPECT_EQ(b.Capacity(), 32u);
}

TEST(ByteBuffer, CopyOnWrite) {
  ZnByteBuffer a = Make("hello");
  ZnByteBuffer copy(a);
  EXPECT_EQ(copy.Data(), a.Data());  // shared

  copy.Append(reinterpret_cast<const unsigned char*>("!"), 1);
  EXPECT_EQ(Bytes(a), "hello");
  EXPECT_EQ(Bytes(copy), "hello!");

  ZnByteBuffer assigned;
  assigned = a;
  assigned.WritableData()[0] = 'j';
  EXPECT_EQ(Bytes(a), "hello");
  EXPECT_EQ(Bytes(assigned), "jello");

  ZnByteBuffer third = a;
  // This append gives third its own block. The text then goes from "hellox" to "ellox", "Hellox"
  // and "He", while a keeps "hello".
  third.Append(static_cast<unsigned char>('x'));
  third.Remove(0, 1);
  third.Insert(0, 1, "H");
  third.SetLength(2);
  EXPECT_EQ(Bytes(a), "hello");
  EXPECT_EQ(Bytes(third), "He");

  // Neither buffer has a block yet, so the append must create one for the copy alone.
  ZnByteBuffer shareEmpty;
  ZnByteBuffer emptyCopy(shareEmpty);
  emptyCopy.Append(static_cast<unsigned char>('z'));
  EXPECT_EQ(shareEmpty.Length(), 0u);
}

TEST(ByteBuffer, PrivateRepIsWrittenInPlace) {
  ZnByteBuffer a = Make("abc");
  const unsigned char* before = a.Data();
  a.Append(static_cast<unsigned char>('d'));
  a.WritableData()[0] = 'A';
  // With a single owner and room to spare, neither write may move the bytes.
  EXPECT_EQ(a.Data(), before);
  EXPECT_EQ(Bytes(a), "Abcd");
}

TEST(ByteBuffer, UnsharingCopyFollowsGrowthRule) {
  ZnByteBuffer a;
  a.PreAllocate(500);
  a.Append("abcdef", 6);
  ZnByteBuffer b = a;
  b.WritableData();
  // The private copy is sized from the 6 bytes in use, not from the room reserved in a.
  EXPECT_EQ(b.Capacity(), 16u);
  EXPECT_EQ(Bytes(b), "abcdef");
  EXPECT_EQ(a.Capacity(), ZnByteBufferRep::GrownCapacity(500));
}

TEST(ByteBuffer, AssignmentAndSelfAppend) {
  ZnByteBuffer a = Make("xy");
  ZnByteBuffer& alias = a;
  a = alias;
  EXPECT_EQ(Bytes(a), "xy");
  ZnByteBuffer b = a;
  a = b;  // same rep: nothing happens
  EXPECT_EQ(a.Data(), b.Data());
  // The source is also the target. Here b still shares the block, so a must move to its own and
  // leave b at "xy".
  a.Append(a);
  EXPECT_EQ(Bytes(a), "xyxy");
  EXPECT_EQ(Bytes(b), "xy");
  a.Append(a);  // unshared self-append
  EXPECT_EQ(Bytes(a), "xyxyxyxy");
  ZnByteBuffer moved(std::move(a));
  EXPECT_EQ(Bytes(moved), "xyxyxyxy");
}

TEST(ByteBuffer, PreAllocateKeepsLengthAndBytes) {
  ZnByteBuffer a = Make("0123456789");
  // Ten bytes already fit in the 16 allocated, so nothing changes; asking for 1000 gives the same
  // 1168 as SetLength does.
  a.PreAllocate(10);
  EXPECT_EQ(Bytes(a), "0123456789");
  EXPECT_EQ(a.Capacity(), 16u);
  a.PreAllocate(1000);
  EXPECT_EQ(Bytes(a), "0123456789");
  EXPECT_EQ(a.Capacity(), 1168u);
}

TEST(ByteBuffer, InsertAndRemoveKeepOrder) {
  const struct {
    uint32_t pos;
    const char* insert;
    const char* expect;
  } inserts[] = {{0, "<<", "<<abcdef"}, {6, ">>", "abcdef>>"}, {3, "-", "abc-def"}, {2, "", "abcdef"}};
  for (const auto& c : inserts) {
    ZnByteBuffer a = Make("abcdef");
    a.Insert(c.pos, static_cast<uint32_t>(std::strlen(c.insert)), c.insert);
    EXPECT_EQ(Bytes(a), c.expect);
  }
  const struct {
    uint32_t pos, n;
    const char* expect;
  } removes[] = {{4, 2, "abcd"}, {0, 2, "cdef"}, {1, 3, "aef"}, {0, 6, ""}, {3, 0, "abcdef"}};
  for (const auto& c : removes) {
    ZnByteBuffer a = Make("abcdef");
    a.Remove(c.pos, c.n);
    EXPECT_EQ(Bytes(a), c.expect);
  }
  ZnByteBuffer grow = Make("0123456789abcde");  // 15 bytes, capacity 32
  ZnByteBuffer big = Make("0123456789ABCDEFGHIJ");
  // 15 + 20 bytes exceed the capacity of 32, so the insert must move to a larger block and still
  // put the tail "56789abcde" after the new bytes.
  grow.Insert(5, big.Length(), big.Data());
  EXPECT_EQ(Bytes(grow), "012340123456789ABCDEFGHIJ56789abcde");
}

TEST(ByteBuffer, EqualityAndHash) {
  EXPECT_TRUE(Make("abc") == Make("abc"));
  EXPECT_FALSE(Make("abc") == Make("abd"));
  EXPECT_FALSE(Make("abc") == Make("ab"));
  EXPECT_TRUE(Make("abc") != Make("ab"));
  const unsigned char two[] = {0x01, 0x02};
  // Each step multiplies by 9 and adds the next byte: 1 * 9 + 2 is 11.
  EXPECT_EQ(ZnByteBuffer(two, 2).HashValue(), 11u);
  const unsigned char high[] = {0xFF, 0x80};
  EXPECT_EQ(ZnByteBuffer(high, 2).HashValue(), 0xFFu * 9 + 0x80u);  // bytes are unsigned
  std::string longer(40, '\xFF');
  uint32_t h = 0;
  // Forty bytes overflow 32 bits many times over, so the hash must wrap just as this unsigned sum
  // does.
  for (unsigned char c : longer) h = h * 9 + c;
  EXPECT_EQ(HashValue(ZnByteBuffer(longer.data(), 40)), h);
}

}  // namespace bytebuffer_test
