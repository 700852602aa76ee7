/*
 * Registers typed callback slots and hands each raised notification to every slot of its type, as
 * tasks on a serial pool.
 */
#include "library/TransferEventCallbackSignal.hpp"

#include <stdexcept>

namespace Halvoric::Qrv {

TransferEventCallbackSignal::~TransferEventCallbackSignal() {
  _pool.stop();
}

int TransferEventCallbackSignal::addSlot(Slot slot) {
  std::lock_guard lock(_mutex);
  // Ids come from a counter read under the mutex, so each slot gets a distinct id.
  slot.id = _nextId++;
  _slots.push_back(std::move(slot));  // ids only grow, so the table stays in id order
  return _slots.back().id;
}

void TransferEventCallbackSignal::raise(TransferNotificationType type,
                                        std::shared_ptr<const TransferNotification> record) {
  if (!record) {
    throw std::logic_error("Type is invalid");
  }
  std::lock_guard lock(_mutex);
  std::vector<SerialTaskPool::Task> tasks;
  // Every matching slot is checked before anything is submitted, so a record that a slot rejects
  // throws with no delivery queued for any slot.
  for (const Slot& slot : _slots) {
    if (slot.type != type) {
      continue;
    }
    if (!slot.accepts(*record)) {
      throw std::logic_error("Type is invalid");
    }
    // Each task captures its own copy of the shared pointer, keeping the record alive until that
    // task is destroyed.
    tasks.push_back([call = slot.call, record] { call(record); });
  }
  if (!tasks.empty()) {
    // Under the slot mutex, so that the deliveries of concurrent raises never interleave.
    (void)_pool.submitAll(std::move(tasks));
  }
}

bool TransferEventCallbackSignal::waitForDelivery() {
  return _pool.waitUntilIdle();
}

void TransferEventCallbackSignal::stop() {
  _pool.stop();
}

void TransferEventCallbackSignal::setErrorSink(ErrorSink sink) {
  _pool.setErrorSink(std::move(sink));
}

bool TransferEventCallbackSignal::isDeliveryThread() const {
  return _pool.isWorkerThread();
}

}  // namespace Halvoric::Qrv
