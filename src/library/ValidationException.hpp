// The exception for a transfer property that is missing or not valid.
#ifndef FERRYBOX_LIBRARY_VALIDATIONEXCEPTION_HPP
#define FERRYBOX_LIBRARY_VALIDATIONEXCEPTION_HPP

#include <stdexcept>
#include <string>

namespace Halvoric::Qrv {

// what() is the message; getPropertyName() names the property concerned (the full property key
// where one is known), empty when none was given.
class ValidationException : public std::logic_error {
 public:
  explicit ValidationException(const std::string& message);
  ValidationException(const std::string& propertyName, const std::string& message);

  const std::string& getPropertyName() const noexcept { return _propertyName; }

 private:
  std::string _propertyName;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_VALIDATIONEXCEPTION_HPP
