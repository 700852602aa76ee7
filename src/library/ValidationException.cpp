/*
 * Builds a std::logic_error carrying the message, optionally tagged with the name of the property
 * concerned.
 */
#include "library/ValidationException.hpp"

namespace Halvoric::Qrv {

ValidationException::ValidationException(const std::string& message) : std::logic_error(message) {}

ValidationException::ValidationException(const std::string& propertyName,
                                         const std::string& message)
    : std::logic_error(message), _propertyName(propertyName) {}

}  // namespace Halvoric::Qrv
