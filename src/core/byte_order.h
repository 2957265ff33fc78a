#pragma once
// Little- and big-endian numbers inside byte buffers: the settings image, the
// system information, command blocks, FAT sectors and the simulator's files
// all store 16-, 32- and 64-bit values in one of the two orders.
//
// Two forms of each: (span, offset) for a field inside a record, and a plain
// pointer for code that already walks a buffer. Neither checks bounds: the
// caller reads within its record (the span's size is the record's).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kvx {
namespace byte_order_detail {

template <class T>
constexpr T LoadLe(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = T(T(v << 8) | T(p[i]));
  return v;
}
template <class T>
constexpr T LoadBe(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = T(T(v << 8) | T(p[i]));
  return v;
}
template <class T>
constexpr void StoreLe(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = std::uint8_t(v >> (8 * i));
}
template <class T>
constexpr void StoreBe(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = std::uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace byte_order_detail

// --- at a pointer ---
constexpr std::uint16_t GetLe16(const std::uint8_t* p) {
  return byte_order_detail::LoadLe<std::uint16_t>(p);
}
constexpr std::uint32_t GetLe32(const std::uint8_t* p) {
  return byte_order_detail::LoadLe<std::uint32_t>(p);
}
constexpr std::uint64_t GetLe64(const std::uint8_t* p) {
  return byte_order_detail::LoadLe<std::uint64_t>(p);
}
constexpr std::uint16_t GetBe16(const std::uint8_t* p) {
  return byte_order_detail::LoadBe<std::uint16_t>(p);
}
constexpr std::uint32_t GetBe32(const std::uint8_t* p) {
  return byte_order_detail::LoadBe<std::uint32_t>(p);
}
constexpr std::uint64_t GetBe64(const std::uint8_t* p) {
  return byte_order_detail::LoadBe<std::uint64_t>(p);
}
constexpr void PutLe16(std::uint8_t* p, std::uint16_t v) {
  byte_order_detail::StoreLe(p, v);
}
constexpr void PutLe32(std::uint8_t* p, std::uint32_t v) {
  byte_order_detail::StoreLe(p, v);
}
constexpr void PutLe64(std::uint8_t* p, std::uint64_t v) {
  byte_order_detail::StoreLe(p, v);
}
constexpr void PutBe16(std::uint8_t* p, std::uint16_t v) {
  byte_order_detail::StoreBe(p, v);
}
constexpr void PutBe32(std::uint8_t* p, std::uint32_t v) {
  byte_order_detail::StoreBe(p, v);
}
constexpr void PutBe64(std::uint8_t* p, std::uint64_t v) {
  byte_order_detail::StoreBe(p, v);
}

// --- at byte `at` of a span ---
constexpr std::uint16_t GetLe16(std::span<const std::uint8_t> b, std::size_t at) {
  return GetLe16(b.data() + at);
}
constexpr std::uint32_t GetLe32(std::span<const std::uint8_t> b, std::size_t at) {
  return GetLe32(b.data() + at);
}
constexpr std::uint64_t GetLe64(std::span<const std::uint8_t> b, std::size_t at) {
  return GetLe64(b.data() + at);
}
constexpr std::uint16_t GetBe16(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe16(b.data() + at);
}
constexpr std::uint32_t GetBe32(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe32(b.data() + at);
}
constexpr std::uint64_t GetBe64(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe64(b.data() + at);
}
constexpr void PutLe16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  PutLe16(b.data() + at, v);
}
constexpr void PutLe32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  PutLe32(b.data() + at, v);
}
constexpr void PutLe64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  PutLe64(b.data() + at, v);
}
constexpr void PutBe16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  PutBe16(b.data() + at, v);
}
constexpr void PutBe32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  PutBe32(b.data() + at, v);
}
constexpr void PutBe64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  PutBe64(b.data() + at, v);
}

// A 32-bit IEEE float stored little-endian.
inline float GetLeFloat(std::span<const std::uint8_t> b, std::size_t at) {
  return std::bit_cast<float>(GetLe32(b, at));
}
inline void PutLeFloat(std::span<std::uint8_t> b, std::size_t at, float v) {
  PutLe32(b, at, std::bit_cast<std::uint32_t>(v));
}

}  // namespace kvx
