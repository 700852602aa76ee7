// Error record of a transfer.
#ifndef FERRYBOX_LIBRARY_TRANSFERERROR_HPP
#define FERRYBOX_LIBRARY_TRANSFERERROR_HPP

#include <string>

#include "library/TransferNotification.hpp"

namespace Halvoric::Qrv {

// The numbers are part of the interface (they travel in error records).
enum class TransferErrorType : int {
  INCOMPLETE_USER_CREDENTIALS = 1,
  INVALID_CREDENTIALS = 2,
  SPECIFIED_FILE_DOES_NOT_EXIST = 3,
  DOWNLOAD_FILES_DO_NOT_EXIST = 4,
  NO_FOLDER_CHOSEN_FOR_DOWNLOAD = 5,
  INVALID_DESTINATION_DIRECTORY = 6,
  CONNECTION_FAILURE = 7,
  HOST_NOT_FOUND_ERROR = 8,
  INSUFFICIENT_MEMORY = 9,
  READ_CHANNEL_ERROR = 10,
  WRITE_CHANNEL_ERROR = 11,
  DATA_CHANNEL_TO_SERVER_FAILURE = 12,
  LOST_HEART_BEAT = 13,
  CERTIFICATE_REJECTED = 14,
  FILESEQ_NOT_FOUND = 15,
  SERVER_MALFORMED_DATA = 16,
  UNEXPECTED_DATA = 17,
  UNSUPPORTED_TRANSPORT = 18,
  AGENT_NAME_TOO_LONG = 19,
  INVALID_URL_IN_LIST = 20,
  INVALID_DESTINATION_DIR = 21,
  UNSUPPORTED_ENCRYPTION_TYPE = 22,
  INVALID_FILE_RETRY_COUNT = 23,
  INVALID_BANDWIDTH_THROTTLE = 24,
  NO_DESTINATION_DIR_DEFINED = 25,
  NO_SANDBOX_DEFINED = 26,
  EXCEPTION_FILES_PROPERTY_NOTFOUND = 27,
  NO_FILES_TO_DOWNLOAD = 28,
  FILE_ENTRY_NOT_REG_FILE_OR_DIR = 29,
  FILE_ENTRY_CANNOT_BE_OPENED = 30,
  UNSUPPORTED_FILE_TYPE = 31,
  UNSUPPORTED_FILE_DISPOSITION_REQUEST = 32,
  NO_TRUSTED_CA_CERT_CONFIGURED = 33,
  INCOMPLETE_AGENT_OR_PROTOCOL_INFO = 34,
  ERROR_LOADING_CONFIGURED_CA_CERT = 35,
  INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT = 36,
  ERROR_CREATING_SSL_CONTEXT = 37,
  ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT = 38,
  INVALID_API_KEY = 39,
  ERROR_VERIFYING_API_KEY = 40,
  INVALID_SERVER_FOR_API_KEY = 41,
  INVALID_TRANSFERCONFIG_PROPERTY = 42,
  UNEXPECTED_ERROR = 43,
  UNKNOWN_ERROR = 44,
};

// Type TRANSFER_ERROR_TYPE. Properties: "error_type" (integer), "error_message" (text) and
// "error_property" (text, the property concerned; empty unless set).
class TransferError : public TransferNotification {
 public:
  static constexpr const char* ErrorType_KeyName = "error_type";
  static constexpr const char* ErrorMessage_KeyName = "error_message";
  static constexpr const char* ErrorProperty_KeyName = "error_property";

  // Type UNKNOWN_ERROR, empty transfer id, message and property.
  TransferError();
  TransferError(TransferErrorType type, const std::string& transferId, const std::string& message);
  TransferError(TransferErrorType type, const std::string& transferId, const std::string& property,
                const std::string& message);

  // Throw as getPropertyInteger / getPropertyString do when a property was replaced.
  TransferErrorType getErrorType() const;
  std::string getErrorMessage() const;
  std::string getErrorProperty() const;
  void setErrorProperty(const std::string& property);

  // The enumerator's name ("INVALID_API_KEY" for 39). INVALID_DESTINATION_DIRECTORY (6) and
  // values outside the enumeration give the empty text. Thread-safe (reads a constant table).
  static std::string getErrorTypeAsString(TransferErrorType type);
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERERROR_HPP
