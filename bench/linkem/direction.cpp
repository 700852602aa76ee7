// See direction.hpp.
#include "direction.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace linkem {

namespace {
constexpr std::uint64_t kSlotSizing = 512;  // assumed smallest average packet when sizing the pool
constexpr std::uint64_t kMinSlots = 4096;
constexpr std::uint64_t kMaxSlots = 1u << 19;
}  // namespace

std::uint64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// Example: 100,000,000 bit/s with 50,000 us of delay and no reorder delay gives 625,000 bytes in
// flight. Adding the 65,536-byte queue makes 690,536 bytes, and 690,536 / 512 + 4096 = 5444 slots.
// The 128-bit product keeps rate × delay from overflowing.
std::uint32_t slots_for(const LinkSettings& settings) {
  const unsigned __int128 flight_bits = static_cast<unsigned __int128>(settings.rate_bps) *
                                        (settings.delay_us + settings.reorder_delay_us);
  const std::uint64_t bytes =
      settings.queue_bytes + static_cast<std::uint64_t>(flight_bits / 8'000'000);
  return static_cast<std::uint32_t>(
      std::clamp(bytes / kSlotSizing + kMinSlots, kMinSlots, kMaxSlots));
}

Direction::Direction(std::string name, int in_fd, int out_fd, const LinkSettings& settings)
    : name_(std::move(name)),
      in_fd_(in_fd),
      out_fd_(out_fd),
      model_(settings),
      pool_(slots_for(settings)),
      queue_(pool_.capacity()) {}

void Direction::deliver_due(std::uint64_t now_us) {
  while (!queue_.empty() && queue_.top().due_us <= now_us) {
    // Copied before pop, because pop invalidates the reference top returned.
    const DeliveryQueue::Entry entry = queue_.top();
    queue_.pop();
    if (::write(out_fd_, pool_.data(entry.slot), entry.length) ==
        static_cast<ssize_t>(entry.length)) {
      model_.count_delivered(1);
    } else {
      ++io_.write_errors;
    }
    // The slot is returned whether or not the write succeeded.
    pool_.give_back(entry.slot);
  }
}

bool Direction::read_batch() {
  for (int i = 0; i < kReadBatch; ++i) {
    const auto slot = pool_.take();
    // With no free slot, the packet is still read into scratch_ so the device drains, and it is
    // then counted as dropped.
    unsigned char* buffer = slot ? pool_.data(*slot) : scratch_;
    const ssize_t got = ::read(in_fd_, buffer, SlotPool::kSlotBytes);
    if (got <= 0) {
      if (slot) {
        pool_.give_back(*slot);
      }
      return false;  // EAGAIN, or an error the next poll will report again
    }
    if (!slot) {
      ++io_.dropped_no_slot;
      continue;
    }
    // A read that fills the slot exactly cannot be told from a truncated one, so it is dropped as
    // oversize.
    if (got >= static_cast<ssize_t>(SlotPool::kSlotBytes)) {
      ++io_.dropped_oversize;
      pool_.give_back(*slot);
      continue;
    }
    admit(*slot, static_cast<std::uint32_t>(got), monotonic_us());
  }
  return true;
}

void Direction::admit(std::uint32_t slot, std::uint32_t length, std::uint64_t now_us) {
  const Admission fate = model_.offer(now_us, length);
  if (fate.outcome != Admission::Outcome::kForwarded) {
    pool_.give_back(slot);
    return;
  }
  queue_.push(fate.arrival_us, slot, length);
  if (!fate.duplicate) {
    return;
  }
  // The model has already counted the duplicate. If no slot is free, only the copy is dropped; the
  // original stays queued.
  if (const auto copy = pool_.take()) {
    std::memcpy(pool_.data(*copy), pool_.data(slot), length);
    queue_.push(fate.duplicate_arrival_us, *copy, length);
  } else {
    ++io_.dropped_no_slot;
  }
}

}  // namespace linkem
