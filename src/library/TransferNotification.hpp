// Base of the four notification records a transfer raises: progress, error, event and state.
#ifndef FERRYBOX_LIBRARY_TRANSFERNOTIFICATION_HPP
#define FERRYBOX_LIBRARY_TRANSFERNOTIFICATION_HPP

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace Halvoric::Qrv {

enum class TransferNotificationType : int {
  TRANSFER_PROGRESS_TYPE = 1,
  TRANSFER_ERROR_TYPE = 2,
  TRANSFER_EVENT_TYPE = 3,
  TRANSFER_STATUS_TYPE = 4,
};

// A record is a transfer id, a notification type and an ordered set of named properties, each
// an unsigned 64-bit integer or a text. Records are copyable (copying a subclass into a
// TransferNotification keeps every property).
//
// Thread safety: none inside. A record is built by one thread and, once raised, shared
// read-only between the handlers of a transfer (they all run on the transfer's delivery
// thread); concurrent const calls are safe, a setter is not while others read.
class TransferNotification {
 public:
  using PropertyValue = std::variant<std::uint64_t, std::string>;
  using PropertyMap = std::map<std::string, PropertyValue>;

  TransferNotification(const std::string& transferId, TransferNotificationType type);
  TransferNotification(const TransferNotification&) = default;
  TransferNotification& operator=(const TransferNotification&) = default;
  TransferNotification(TransferNotification&&) = default;
  TransferNotification& operator=(TransferNotification&&) = default;
  virtual ~TransferNotification() = default;

  virtual std::string getTransferId() const;
  // A text property as it is; an integer property in decimal.
  // Throws std::out_of_range("INVALID KEY ENTRY: " + key) when the key is absent.
  virtual std::string getPropertyString(const std::string& key) const;
  // An integer property. Throws std::bad_cast for a text property and std::out_of_range
  // (as getPropertyValue) when the key is absent.
  virtual std::uint64_t getPropertyInteger(const std::string& key) const;
  // Insert or replace; replacing may change the kind of the value.
  virtual void setProperty(const std::string& key, const std::string& value);
  virtual void setProperty(const std::string& key, std::uint64_t value);

  TransferNotificationType getNotificationType() const { return _notificationType; }
  void setNotificationType(TransferNotificationType type) { _notificationType = type; }
  // Copy of the value under key. Throws std::out_of_range("INVALID KEY ENTRY: " + key) when
  // the key is absent.
  PropertyValue getPropertyValue(const std::string& key) const;
  // True when the record holds the key.
  bool hasProperty(const std::string& key) const;
  // All properties, in key order.
  const PropertyMap& getProperties() const { return _notificationData; }

 protected:
  // setProperty without virtual dispatch, for constructors.
  void storeProperty(const std::string& key, PropertyValue value);

 private:
  std::string _transferId;
  PropertyMap _notificationData;
  TransferNotificationType _notificationType;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERNOTIFICATION_HPP
