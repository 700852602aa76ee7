// See delivery_queue.hpp.
#include "delivery_queue.hpp"

#include <algorithm>

namespace linkem {

namespace {
// std::push_heap builds a max-heap; "later" puts the earliest entry on top.
bool later(const DeliveryQueue::Entry& a, const DeliveryQueue::Entry& b) {
  return a.due_us != b.due_us ? a.due_us > b.due_us : a.order > b.order;
}
}  // namespace

void DeliveryQueue::push(std::uint64_t due_us, std::uint32_t slot, std::uint32_t length) {
  heap_.push_back(Entry{due_us, next_order_++, slot, length});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

void DeliveryQueue::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  heap_.pop_back();
}

}  // namespace linkem
