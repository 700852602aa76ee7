// A fixed pool of packet buffers ("slots") of kSlotBytes each, allocated once; taking and giving
// back a slot is a push/pop on a free list, so forwarding a packet never allocates. Not
// thread-safe: one pool per direction, used by the thread that forwards that direction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace linkem {

class SlotPool {
 public:
  static constexpr std::uint32_t kSlotBytes = 2048;

  explicit SlotPool(std::uint32_t slots);

  // A free slot, or nothing when all are in use.
  std::optional<std::uint32_t> take() {
    if (free_.empty()) {
      return std::nullopt;
    }
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    return slot;
  }

  // Returns a slot obtained from take().
  void give_back(std::uint32_t slot) { free_.push_back(slot); }

  unsigned char* data(std::uint32_t slot) { return memory_.get() + std::size_t{slot} * kSlotBytes; }
  [[nodiscard]] std::uint32_t capacity() const { return slots_; }

 private:
  std::uint32_t slots_;
  std::unique_ptr<unsigned char[]> memory_;  // not zeroed: pages are touched only when used
  std::vector<std::uint32_t> free_;
};

}  // namespace linkem
