// See slot_pool.hpp.
#include "slot_pool.hpp"

namespace linkem {

SlotPool::SlotPool(std::uint32_t slots)
    : slots_(slots), memory_(new unsigned char[std::size_t{slots} * kSlotBytes]) {
  free_.reserve(slots);
  // Pushed in descending order so take(), which pops from the back, hands out slot 0 first.
  for (std::uint32_t i = slots; i > 0; --i) {
    free_.push_back(i - 1);
  }
}

}  // namespace linkem
