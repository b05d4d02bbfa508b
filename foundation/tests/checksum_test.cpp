/*
 * Checks ZnCheckSum against fixed values, against a slow bitwise CRC written here, and against the
 * system's cksum command. The sum covers the data followed by its length, low byte first and
 * without leading zero bytes. For strings the length is in characters, and raw results 0 to 2 are
 * raised by 3, because those values are reserved for the empty-looking names "." and ".." and for
 * zero. RawStringSum rebuilds the value before that step, so the tests can predict which strings
 * are raised and even solve for strings that must be.
 */
#include "foundation/ZnCheckSum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"

namespace checksum_test {

ZnUniString U(const std::string& s) {
  ZnUniString u;
  // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would be
  // sign-extended to 0xFFE9.
  for (unsigned char c : s) u.Append(static_cast<uint16_t>(c));
  return u;
}

ZnByteBuffer B(const std::string& s) { return ZnByteBuffer(s.data(), static_cast<uint32_t>(s.size())); }

// The CRC bit by bit, as the polynomial division it is, without a table.
uint32_t BitwiseCrc(const std::vector<uint8_t>& bytes) {
  // The register starts at zero and is returned without a final complement. Leading zero bytes
  // therefore leave it at zero, and only the appended length makes such inputs differ.
  uint32_t reg = 0;
  for (uint8_t b : bytes) {
    reg ^= uint32_t{b} << 24;
    // The bit about to be shifted out decides whether the polynomial is subtracted, which is an
    // XOR here. For the single byte 0x01 the first seven shifts bring the bit to the top, and the
    // eighth leaves 0x04C11DB7.
    for (int i = 0; i < 8; ++i) reg = (reg & 0x80000000u) != 0 ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return reg;
}

// A string's checksum before 0, 1 and 2 are moved out of the way.
uint32_t RawStringSum(const std::vector<uint16_t>& chars) {
  std::vector<uint8_t> bytes;
  for (uint16_t c : chars) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The loop emits the character count, not the byte count, and stops once the rest is zero: 300
  // characters add 0x2C, 0x01, while an empty string adds nothing.
  for (size_t n = chars.size(); n != 0; n >>= 8) bytes.push_back(static_cast<uint8_t>(n & 0xFF));
  return BitwiseCrc(bytes);
}

TEST(CheckSum, KnownValues) {
  EXPECT_EQ(ZnCheckSum::Sum(B("abc")), 0xB755875Du);
  EXPECT_EQ(ZnCheckSum::Sum(U("abc")), 0xC65ACC4Cu);
  EXPECT_EQ(ZnCheckSum::Sum(ZnByteBuffer()), 0u);
  EXPECT_NE(ZnCheckSum::Sum(B(std::string(1, '\0'))), 0u);  // the length counts
  EXPECT_EQ(ZnCheckSum::Sum(U("")), 3u);
  EXPECT_EQ(ZnCheckSum::Sum(U(".")), 1u);
  EXPECT_EQ(ZnCheckSum::Sum(U("..")), 2u);
  EXPECT_EQ(ZnCheckSum::SumCaseless(U(".")), 1u);
  EXPECT_EQ(ZnCheckSum::SumCaseless(U("..")), 2u);
  EXPECT_GT(ZnCheckSum::Sum(U("...")), 2u);
  EXPECT_EQ(ZnCheckSum::SumCaseless(U("ABC")), ZnCheckSum::Sum(U("abc")));
  EXPECT_NE(ZnCheckSum::Sum(U("ABC")), ZnCheckSum::Sum(U("abc")));
  ZnUniString upper, lower;
  upper.Append(0x0410);  // Cyrillic А
  lower.Append(0x0430);
  EXPECT_EQ(ZnCheckSum::SumCaseless(upper), ZnCheckSum::Sum(lower));
}

TEST(CheckSum, AgreesWithTheBitwiseDivision) {
  std::mt19937 rng(3);
  // The sizes step across the widths of the appended length: 255 takes one byte, 256 takes two
  // (0x00, 0x01), and 70000, which is 0x11170, takes three (0x70, 0x11, 0x01).
  for (size_t n : {1u, 2u, 255u, 256u, 300u, 70000u}) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> withLength = bytes;
    for (size_t k = n; k != 0; k >>= 8) withLength.push_back(static_cast<uint8_t>(k & 0xFF));
    EXPECT_EQ(ZnCheckSum::Sum(ZnByteBuffer(bytes.data(), static_cast<uint32_t>(n))), BitwiseCrc(withLength)) << n;

    // For 70000 the remainder is 0, so that round checks the empty string: its raw sum 0 must come
    // out as 3.
    std::vector<uint16_t> chars(n % 1000);
    ZnUniString text;
    for (uint16_t& c : chars) text.Append(c = static_cast<uint16_t>(rng()));
    uint32_t raw = RawStringSum(chars);
    EXPECT_EQ(ZnCheckSum::Sum(text), raw <= 2 ? raw + 3 : raw);
  }
}

// cksum prints the complement of our byte-buffer sum.
TEST(CheckSum, IsTheComplementOfCksum) {
  std::mt19937 rng(9);
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qln-cksum-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (size_t n : {0u, 1u, 3u, 256u, 300u, 65543u, 1000003u}) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string path = std::string(dir) + "/f" + std::to_string(n);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, n, f), n);
    ASSERT_EQ(fclose(f), 0);
    FILE* p = popen(("cksum " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned long printed = 0;
    ASSERT_EQ(fscanf(p, "%lu", &printed), 1);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(ZnCheckSum::Sum(B(bytes)), ~static_cast<uint32_t>(printed)) << n;
    unlink(path.c_str());
  }
  rmdir(dir);
}

// Solves for the two-character strings whose raw sums are 0, 1 and 2 (the
// checksum of 32 data bits is linear over GF(2) plus a constant) and checks
// that they are lifted to 3, 4 and 5.
TEST(CheckSum, NoOtherStringGivesZeroToTwo) {
  auto raw = [](uint32_t x) {
    return RawStringSum({static_cast<uint16_t>(x & 0xFFFF), static_cast<uint16_t>(x >> 16)});
  };
  uint32_t constant = raw(0);
  std::array<uint32_t, 32> column{};
  // Removing the constant leaves the linear part, so column[i] is the set of output bits that flip
  // when input bit i is set.
  for (int i = 0; i < 32; ++i) column[i] = raw(uint32_t{1} << i) ^ constant;
  for (uint32_t target = 0; target <= 2; ++target) {
    // Gaussian elimination on the augmented rows: row r is output bit r.
    std::array<uint64_t, 32> rows{};
    for (int r = 0; r < 32; ++r) {
      uint64_t row = 0;
      for (int i = 0; i < 32; ++i) row |= uint64_t{(column[i] >> r) & 1} << i;
      // Bits 0 to 31 hold the coefficients of the unknown input bits, and bit 32 holds the
      // required result, so one XOR of two rows updates both sides of the equation.
      rows[r] = row | uint64_t{((target ^ constant) >> r) & 1} << 32;
    }
    int rank = 0;
    std::array<int, 32> pivotOf{};
    for (int i = 0; i < 32; ++i) {
      int pick = -1;
      // Rows below rank already serve as pivots for earlier columns, so the search starts after
      // them.
      for (int r = rank; r < 32 && pick < 0; ++r) {
        if ((rows[r] >> i) & 1) pick = r;
      }
      ASSERT_GE(pick, 0) << "singular";
      std::swap(rows[rank], rows[pick]);
      for (int r = 0; r < 32; ++r) {
        // Clearing the column in the rows above as well as below leaves a single unknown in each
        // row at the end, so bit 32 of a pivot row is the value of its input bit and no back
        // substitution is needed.
        if (r != rank && ((rows[r] >> i) & 1)) rows[r] ^= rows[rank];
      }
      pivotOf[i] = rank++;
    }
    uint32_t x = 0;
    for (int i = 0; i < 32; ++i) x |= static_cast<uint32_t>((rows[pivotOf[i]] >> 32) & 1) << i;
    ASSERT_EQ(raw(x), target);
    ZnUniString text;
    text.Append(static_cast<uint16_t>(x & 0xFFFF));
    text.Append(static_cast<uint16_t>(x >> 16));
    EXPECT_EQ(ZnCheckSum::Sum(text), target + 3);
  }
}

}  // namespace checksum_test
