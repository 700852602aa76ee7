/*
 * Stores a transfer's notification record as an id, a type and an ordered map of named properties,
 * each an unsigned 64-bit integer or a text. The typed getters all read through getPropertyValue,
 * which throws std::out_of_range for a missing key. Both setters go through storeProperty, so
 * subclass constructors can fill the map without virtual dispatch.
 */
#include "library/TransferNotification.hpp"

#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace Halvoric::Qrv {

TransferNotification::TransferNotification(const std::string& transferId,
                                           TransferNotificationType type)
    : _transferId(transferId), _notificationType(type) {}

std::string TransferNotification::getTransferId() const {
  return _transferId;
}

TransferNotification::PropertyValue TransferNotification::getPropertyValue(
    const std::string& key) const {
  auto it = _notificationData.find(key);
  if (it == _notificationData.end()) {
    throw std::out_of_range("INVALID KEY ENTRY: " + key);
  }
  return it->second;
}

bool TransferNotification::hasProperty(const std::string& key) const {
  return _notificationData.count(key) != 0;
}

std::string TransferNotification::getPropertyString(const std::string& key) const {
  PropertyValue value = getPropertyValue(key);
  // Integer properties are rendered in decimal, so 42 becomes "42"; any other value must be the
  // text alternative.
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    return std::to_string(*number);
  }
  return std::get<std::string>(std::move(value));
}

std::uint64_t TransferNotification::getPropertyInteger(const std::string& key) const {
  PropertyValue value = getPropertyValue(key);
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    return *number;
  }
  // A text property is never converted, even when it holds only digits.
  throw std::bad_cast();
}

void TransferNotification::setProperty(const std::string& key, const std::string& value) {
  storeProperty(key, value);
}

void TransferNotification::setProperty(const std::string& key, std::uint64_t value) {
  storeProperty(key, value);
}

void TransferNotification::storeProperty(const std::string& key, PropertyValue value) {
  _notificationData.insert_or_assign(key, std::move(value));
}

}  // namespace Halvoric::Qrv
