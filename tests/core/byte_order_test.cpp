// The shared byte-order helpers: every width in both orders against a known
// byte pattern, at an offset inside a larger buffer, without touching the
// bytes around the field.
#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <vector>

namespace kvx {
namespace {

constexpr std::size_t kAt = 3;  // an odd offset: no alignment is assumed
constexpr std::uint8_t kFence = 0xA5;

std::vector<std::uint8_t> Fenced() {
  return std::vector<std::uint8_t>(kAt + 8 + 2, kFence);
}

// The field's bytes as stored, with the fence around them intact.
std::vector<std::uint8_t> Field(const std::vector<std::uint8_t>& b, std::size_t width) {
  EXPECT_EQ(b[kAt - 1], kFence);
  EXPECT_EQ(b[kAt + width], kFence);
  return {b.begin() + kAt, b.begin() + std::ptrdiff_t(kAt + width)};
}

// Stores `v` with `put` at an odd offset, expects `bytes` there and `get` to
// read `v` back.
template <class T>
void ExpectStored(void (*put)(std::span<std::uint8_t>, std::size_t, T),
                  T (*get)(std::span<const std::uint8_t>, std::size_t), T v,
                  const std::vector<std::uint8_t>& bytes) {
  auto b = Fenced();
  put(b, kAt, v);
  EXPECT_EQ(Field(b, bytes.size()), bytes);
  EXPECT_EQ(get(b, kAt), v);
}

TEST(ByteOrder, EachWidthInBothOrdersStoresAndReadsTheExpectedBytes) {
  using U16 = std::uint16_t;
  using U32 = std::uint32_t;
  using U64 = std::uint64_t;
  ExpectStored<U16>(PutLe16, GetLe16, 0x1234, {0x34, 0x12});
  ExpectStored<U16>(PutBe16, GetBe16, 0x1234, {0x12, 0x34});
  ExpectStored<U32>(PutLe32, GetLe32, 0x12345678u, {0x78, 0x56, 0x34, 0x12});
  ExpectStored<U32>(PutBe32, GetBe32, 0x12345678u, {0x12, 0x34, 0x56, 0x78});
  ExpectStored<U64>(PutLe64, GetLe64, 0x123456789ABCDEF0ull,
                    {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12});
  ExpectStored<U64>(PutBe64, GetBe64, 0x123456789ABCDEF0ull,
                    {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
}

TEST(ByteOrder, PointerFormsMatchTheSpanFormsAndKeepHighBits) {
  // High bits set in every byte: no sign extension may leak into the value.
  std::array<std::uint8_t, 8> p{};
  PutBe32(p.data(), 0xFEDCBA98u);
  EXPECT_EQ(GetBe32(p.data()), 0xFEDCBA98u);
  EXPECT_EQ(GetLe32(p.data()), 0x98BADCFEu);
  EXPECT_EQ(GetBe16(p.data() + 2), 0xBA98);
  PutLe16(p.data() + 6, 0x80FF);
  EXPECT_EQ(GetLe16(p, 6), 0x80FF);
  EXPECT_EQ(p[6], 0xFF);
  EXPECT_EQ(p[7], 0x80);
  PutLe64(p.data(), 0xFFFFFFFF00000001ull);
  EXPECT_EQ(GetLe64(p, 0), 0xFFFFFFFF00000001ull);
  EXPECT_EQ(GetBe64(p.data()), 0x01000000FFFFFFFFull);
  PutBe64(p.data(), 1);
  EXPECT_EQ(p[7], 1);
  EXPECT_EQ(GetBe64(p, 0), 1u);
}

TEST(ByteOrder, FloatsAreStoredAsTheirLittleEndianBits) {
  std::array<std::uint8_t, 4> b{};
  PutLeFloat(b, 0, 1024.5f);  // 0x44801000
  EXPECT_EQ(GetLe32(b, 0), 0x44801000u);
  EXPECT_EQ(GetLeFloat(b, 0), 1024.5f);
}

}  // namespace
}  // namespace kvx
