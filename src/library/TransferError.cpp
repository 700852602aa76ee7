/*
 * Builds TransferError notifications whose type, message and property live only as notification
 * properties under the three *_KeyName keys, so each getter reads back through
 * TransferNotification's property accessors rather than a field. The type travels as an unsigned
 * integer: asInteger widens it for storage and getErrorType narrows it back, while
 * getErrorTypeAsString names a type from a constant table.
 */
#include "library/TransferError.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace Halvoric::Qrv {

namespace {

using T = TransferErrorType;

// Names of the error types. INVALID_DESTINATION_DIRECTORY has never had one, and callers print
// the empty text for it; it stays out of the table.
constexpr std::array<std::pair<TransferErrorType, const char*>, 43> kErrorTypeNames = {{
    {T::INCOMPLETE_USER_CREDENTIALS, "INCOMPLETE_USER_CREDENTIALS"},
    {T::INVALID_CREDENTIALS, "INVALID_CREDENTIALS"},
    {T::SPECIFIED_FILE_DOES_NOT_EXIST, "SPECIFIED_FILE_DOES_NOT_EXIST"},
    {T::DOWNLOAD_FILES_DO_NOT_EXIST, "DOWNLOAD_FILES_DO_NOT_EXIST"},
    {T::NO_FOLDER_CHOSEN_FOR_DOWNLOAD, "NO_FOLDER_CHOSEN_FOR_DOWNLOAD"},
    {T::CONNECTION_FAILURE, "CONNECTION_FAILURE"},
    {T::HOST_NOT_FOUND_ERROR, "HOST_NOT_FOUND_ERROR"},
    {T::INSUFFICIENT_MEMORY, "INSUFFICIENT_MEMORY"},
    {T::READ_CHANNEL_ERROR, "READ_CHANNEL_ERROR"},
    {T::WRITE_CHANNEL_ERROR, "WRITE_CHANNEL_ERROR"},
    {T::DATA_CHANNEL_TO_SERVER_FAILURE, "DATA_CHANNEL_TO_SERVER_FAILURE"},
    {T::LOST_HEART_BEAT, "LOST_HEART_BEAT"},
    {T::CERTIFICATE_REJECTED, "CERTIFICATE_REJECTED"},
    {T::FILESEQ_NOT_FOUND, "FILESEQ_NOT_FOUND"},
    {T::SERVER_MALFORMED_DATA, "SERVER_MALFORMED_DATA"},
    {T::UNEXPECTED_DATA, "UNEXPECTED_DATA"},
    {T::UNSUPPORTED_TRANSPORT, "UNSUPPORTED_TRANSPORT"},
    {T::AGENT_NAME_TOO_LONG, "AGENT_NAME_TOO_LONG"},
    {T::INVALID_URL_IN_LIST, "INVALID_URL_IN_LIST"},
    {T::INVALID_DESTINATION_DIR, "INVALID_DESTINATION_DIR"},
    {T::UNSUPPORTED_ENCRYPTION_TYPE, "UNSUPPORTED_ENCRYPTION_TYPE"},
    {T::INVALID_FILE_RETRY_COUNT, "INVALID_FILE_RETRY_COUNT"},
    {T::INVALID_BANDWIDTH_THROTTLE, "INVALID_BANDWIDTH_THROTTLE"},
    {T::NO_DESTINATION_DIR_DEFINED, "NO_DESTINATION_DIR_DEFINED"},
    {T::NO_SANDBOX_DEFINED, "NO_SANDBOX_DEFINED"},
    {T::EXCEPTION_FILES_PROPERTY_NOTFOUND, "EXCEPTION_FILES_PROPERTY_NOTFOUND"},
    {T::NO_FILES_TO_DOWNLOAD, "NO_FILES_TO_DOWNLOAD"},
    {T::FILE_ENTRY_NOT_REG_FILE_OR_DIR, "FILE_ENTRY_NOT_REG_FILE_OR_DIR"},
    {T::FILE_ENTRY_CANNOT_BE_OPENED, "FILE_ENTRY_CANNOT_BE_OPENED"},
    {T::UNSUPPORTED_FILE_TYPE, "UNSUPPORTED_FILE_TYPE"},
    {T::UNSUPPORTED_FILE_DISPOSITION_REQUEST, "UNSUPPORTED_FILE_DISPOSITION_REQUEST"},
    {T::NO_TRUSTED_CA_CERT_CONFIGURED, "NO_TRUSTED_CA_CERT_CONFIGURED"},
    {T::INCOMPLETE_AGENT_OR_PROTOCOL_INFO, "INCOMPLETE_AGENT_OR_PROTOCOL_INFO"},
    {T::ERROR_LOADING_CONFIGURED_CA_CERT, "ERROR_LOADING_CONFIGURED_CA_CERT"},
    {T::INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT, "INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT"},
    {T::ERROR_CREATING_SSL_CONTEXT, "ERROR_CREATING_SSL_CONTEXT"},
    {T::ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT, "ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT"},
    {T::INVALID_API_KEY, "INVALID_API_KEY"},
    {T::ERROR_VERIFYING_API_KEY, "ERROR_VERIFYING_API_KEY"},
    {T::INVALID_SERVER_FOR_API_KEY, "INVALID_SERVER_FOR_API_KEY"},
    {T::INVALID_TRANSFERCONFIG_PROPERTY, "INVALID_TRANSFERCONFIG_PROPERTY"},
    {T::UNEXPECTED_ERROR, "UNEXPECTED_ERROR"},
    {T::UNKNOWN_ERROR, "UNKNOWN_ERROR"},
}};

// Goes through std::uint32_t before widening, so the stored integer is the enumerator's value
// taken as 32 bits, e.g. INVALID_API_KEY is stored as 39; getErrorType undoes the same two steps.
std::uint64_t asInteger(TransferErrorType type) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(type));
}

}  // namespace

// Delegates to the four-argument constructor, so even a default record carries all three
// properties and every getter finds its key.
TransferError::TransferError() : TransferError(TransferErrorType::UNKNOWN_ERROR, "", "", "") {}

// Passes an empty property, so getErrorProperty returns the empty text until setErrorProperty is
// called.
TransferError::TransferError(TransferErrorType type, const std::string& transferId,
                             const std::string& message)
    : TransferError(type, transferId, "", message) {}

// All three properties are stored unconditionally, empty texts included; the base is given the
// transfer id and the TRANSFER_ERROR_TYPE notification type.
TransferError::TransferError(TransferErrorType type, const std::string& transferId,
                             const std::string& property, const std::string& message)
    : TransferNotification(transferId, TransferNotificationType::TRANSFER_ERROR_TYPE) {
  storeProperty(ErrorType_KeyName, asInteger(type));
  storeProperty(ErrorMessage_KeyName, message);
  storeProperty(ErrorProperty_KeyName, property);
}

TransferErrorType TransferError::getErrorType() const {
  // Narrows the stored integer to 32 bits and then to int, the reverse of asInteger; a value
  // outside the enumeration is cast through as it is rather than rejected.
  return static_cast<TransferErrorType>(
      static_cast<int>(static_cast<std::uint32_t>(getPropertyInteger(ErrorType_KeyName))));
}

std::string TransferError::getErrorMessage() const {
  return getPropertyString(ErrorMessage_KeyName);
}

std::string TransferError::getErrorProperty() const {
  return getPropertyString(ErrorProperty_KeyName);
}

void TransferError::setErrorProperty(const std::string& property) {
  setProperty(ErrorProperty_KeyName, property);
}

// Linear scan of the 43-entry table, returning the first matching name; a type with no row, such
// as INVALID_DESTINATION_DIRECTORY (6) or a value beyond 44, falls through to the empty text.
std::string TransferError::getErrorTypeAsString(TransferErrorType type) {
  for (const auto& [entryType, name] : kErrorTypeNames) {
    if (entryType == type) {
      return name;
    }
  }
  return "";
}

}  // namespace Halvoric::Qrv
