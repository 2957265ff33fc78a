// Flash-ID replies as a disk's controller sends them: the lane decoding of
// one reply of any length and mode, then a whole identification (every chip
// select asked twice) whose replies come from the input, against a small
// flash-type list.
//
// Input: reply length and mode for the lone decoding, then the replies the
// disk sends, 8 bytes each (missing bytes read as no chip answering).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "device/flash_identification.h"

namespace {

class ReplyingDisk final : public kvx::Transport {
 public:
  ReplyingDisk(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  kvx::ScsiResult send(kvx::DataDirection, kvx::DeviceHandle, const kvx::Cdb& cdb, void* buffer,
                       std::uint32_t length, std::uint8_t, std::uint32_t) override {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, length);
    if (cdb[0] != kvx::op::kReadFlashId) return kvx::PackSense(5, 0x20, 0);
    const std::size_t n = std::min<std::size_t>(length, size_);
    std::memcpy(out, data_, n);
    data_ += n;
    size_ -= n;
    return 0;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class SmallCatalog final : public kvx::FlashTypeCatalog {
 public:
  int count() const override { return 3; }
  kvx::FlashTypeIdentity identity(int i) const override {
    static const kvx::FlashTypeIdentity types[] = {
        {0xECD35195, 0, 4096, 64, 4, false, "K9GAG"},
        {0x98D79432, 0, 8192, 128, 8, true, "TC58"},
        {0xECD35195, 1, 2048, 64, 4, false, "K9GAG-variant"},
    };
    return types[i];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t length = data[0], mode = data[1];
  data += 2;
  size -= 2;
  (void)kvx::DecodeFlashId(std::span<const std::uint8_t>(data, size), length, mode);

  ReplyingDisk disk(data, size);
  kvx::CommandContext ctx{&disk, {}};
  SmallCatalog catalog;
  kvx::MessageCatalogue messages;
  const kvx::Identification id = kvx::IdentifyDevice(ctx, 1, catalog, messages);
  if (id.matched && (id.flashTypeIndex < 0 || id.flashTypeIndex >= catalog.count()))
    __builtin_trap();
  if (id.chipCount > 4 * 2) __builtin_trap();  // four chip selects, a foreign chip counts twice
  return 0;
}
