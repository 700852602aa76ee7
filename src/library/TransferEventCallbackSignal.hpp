// Per-transfer delivery of notification records to the application's callbacks, on one
// delivery thread of the transfer's own.
#ifndef FERRYBOX_LIBRARY_TRANSFEREVENTCALLBACKSIGNAL_HPP
#define FERRYBOX_LIBRARY_TRANSFEREVENTCALLBACKSIGNAL_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "library/SerialTaskPool.hpp"
#include "library/TransferNotification.hpp"

namespace Halvoric::Qrv {

// Callbacks are kept in slots keyed by notification type, in subscription order. Raising a
// record queues one delivery task per slot of its type on the signal's task pool, whose single
// worker (started by the constructor) runs them in the order they were raised. So every
// callback of a transfer runs on that one thread, one at a time, in raise order.
//
// Callbacks receive the shared record as a pointer to const: the same object goes to every
// callback of its type. A callback that throws is caught on the delivery thread and reported
// to the error sink; the next delivery goes on.
//
// Destroying the signal stops delivery: new records are dropped, the records already queued
// are delivered, then the delivery thread is joined.
//
// All members may be called from any thread, including from inside a callback (a callback may
// subscribe or raise: the signal's mutex guards the slot table only, and callbacks run without
// it).
class TransferEventCallbackSignal {
 public:
  template <class Record>
  using Callback = std::function<void(std::shared_ptr<const Record>)>;
  using ErrorSink = SerialTaskPool::ErrorSink;

  TransferEventCallbackSignal() = default;
  ~TransferEventCallbackSignal();
  TransferEventCallbackSignal(const TransferEventCallbackSignal&) = delete;
  TransferEventCallbackSignal& operator=(const TransferEventCallbackSignal&) = delete;

  // Stores callback under type and returns its subscription id (0, 1, 2, ... shared by all
  // types). Record is the class the callback takes (TransferNotification accepts every record).
  // An empty callback is stored and does nothing when called.
  template <class Record>
  int subscribe(TransferNotificationType type, Callback<Record> callback) {
    static_assert(std::is_base_of_v<TransferNotification, Record>,
                  "a callback takes a notification record");
    Slot slot;
    slot.type = type;
    slot.accepts = [](const TransferNotification& record) {
      if constexpr (std::is_same_v<Record, TransferNotification>) {
        (void)record;
        return true;
      } else {
        return dynamic_cast<const Record*>(&record) != nullptr;
      }
    };
    slot.call = [callback = std::move(callback)](
                    const std::shared_ptr<const TransferNotification>& record) {
      if (callback) {
        callback(std::static_pointer_cast<const Record>(record));
      }
    };
    return addSlot(std::move(slot));
  }

  // Queues one delivery of record per slot of type, in subscription order. Throws
  // std::logic_error("Type is invalid") when record is null or a slot of that type takes a
  // record class that this record is not; nothing is queued then. While the signal is
  // stopping, the deliveries are dropped.
  void raise(TransferNotificationType type, std::shared_ptr<const TransferNotification> record);

  // Waits until every record raised before the call has been delivered. Returns false without
  // waiting when called on the delivery thread (a callback cannot wait for itself) or after the
  // signal stopped.
  bool waitForDelivery();

  // Stops delivery now, as the destructor does (idempotent; on the delivery thread it only
  // refuses new records).
  void stop();

  // Where failures of callbacks are reported (text of the exception). Default: one line on
  // standard error.
  void setErrorSink(ErrorSink sink);

  // True on the delivery thread.
  bool isDeliveryThread() const;

 private:
  struct Slot {
    int id = 0;
    TransferNotificationType type = TransferNotificationType::TRANSFER_PROGRESS_TYPE;
    bool (*accepts)(const TransferNotification&) = nullptr;
    std::function<void(const std::shared_ptr<const TransferNotification>&)> call;
  };

  int addSlot(Slot slot);

  std::mutex _mutex;  // guards _slots and _nextId; held while queueing a raise's deliveries
  std::vector<Slot> _slots;
  int _nextId = 0;
  SerialTaskPool _pool;  // last member: constructed after, and stopped before, the slots go
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFEREVENTCALLBACKSIGNAL_HPP
