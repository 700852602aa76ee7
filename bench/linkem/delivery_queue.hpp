// Packets on their way to the far end, ordered by arrival time (a min-heap); packets due at the
// same microsecond leave in the order they were pushed. Holds only small handles (a slot number
// and a length); storage is reserved up front so pushing never allocates below the capacity.
#pragma once

#include <cstdint>
#include <vector>

namespace linkem {

class DeliveryQueue {
 public:
  struct Entry {
    std::uint64_t due_us;
    std::uint64_t order;  // push order, breaks ties between equal due times
    std::uint32_t slot;   // the caller's buffer handle
    std::uint32_t length;
  };

  explicit DeliveryQueue(std::size_t capacity) { heap_.reserve(capacity); }

  void push(std::uint64_t due_us, std::uint32_t slot, std::uint32_t length);

  [[nodiscard]] bool empty() const { return heap_.empty(); }
  [[nodiscard]] std::size_t size() const { return heap_.size(); }

  // The earliest entry; requires !empty().
  [[nodiscard]] const Entry& top() const { return heap_.front(); }

  // Removes the earliest entry; requires !empty().
  void pop();

 private:
  std::vector<Entry> heap_;
  std::uint64_t next_order_ = 0;
};

}  // namespace linkem
