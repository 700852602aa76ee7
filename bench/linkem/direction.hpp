// One direction of the emulated link as the forwarding loop sees it: the device it reads from,
// the device it writes to, the model that decides each packet's fate, the packets in flight and
// the buffers that hold them. Owned and driven by exactly one forwarding thread.
#pragma once

#include <cstdint>
#include <string>

#include "delivery_queue.hpp"
#include "link_model.hpp"
#include "slot_pool.hpp"

namespace linkem {

// Counters the model cannot know: what the I/O around it refused or failed to do.
struct IoCounters {
  std::uint64_t dropped_no_slot = 0;   // read while every buffer was in flight
  std::uint64_t write_errors = 0;      // the far device refused the packet
  std::uint64_t dropped_oversize = 0;  // filled a whole slot, so possibly cut short (MTU too big)
};

class Direction {
 public:
  // Most packets read in one go before deliveries are looked at again.
  static constexpr int kReadBatch = 64;

  // in_fd/out_fd stay owned by the caller and must outlive this object.
  Direction(std::string name, int in_fd, int out_fd, const LinkSettings& settings);

  // Writes every packet due at or before now_us to the far device.
  void deliver_due(std::uint64_t now_us);

  // Reads up to kReadBatch waiting packets and runs each through the model, stamping each with
  // the clock as it is read. Returns true if the device may still hold packets.
  bool read_batch();

  // Arrival time of the next packet in flight, or UINT64_MAX when none is.
  [[nodiscard]] std::uint64_t next_due_us() const {
    return queue_.empty() ? UINT64_MAX : queue_.top().due_us;
  }

  [[nodiscard]] int in_fd() const { return in_fd_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const LinkCounters& counters() const { return model_.counters(); }
  [[nodiscard]] const IoCounters& io_counters() const { return io_; }

 private:
  void admit(std::uint32_t slot, std::uint32_t length, std::uint64_t now_us);

  std::string name_;
  int in_fd_;
  int out_fd_;
  LinkModel model_;
  SlotPool pool_;
  DeliveryQueue queue_;
  IoCounters io_;
  unsigned char scratch_[SlotPool::kSlotBytes];  // receives packets when no slot is free
};

// Buffers a direction needs to hold everything its queue and its delay line can contain.
std::uint32_t slots_for(const LinkSettings& settings);

// Microseconds on CLOCK_MONOTONIC.
std::uint64_t monotonic_us();

}  // namespace linkem
