// The user's file encryption configuration: the key and IV texts read from its JSON form.
#ifndef FERRYBOX_BRIDGE_FILECRYPTCONFIG_HPP
#define FERRYBOX_BRIDGE_FILECRYPTCONFIG_HPP

#include <string>

namespace Halvoric::Qrv {

// Holds the two texts as given (hexadecimal, not yet checked: the filter checks them when it
// is made). Both texts are key material: they are wiped when the object goes away or is
// loaded again, and never appear in an exception text. Not thread-safe.
class FileCryptConfig {
 public:
  static constexpr const char* FILE_CRYPT_KEY = "key";
  static constexpr const char* FILE_CRYPT_IV = "iv";
  static constexpr int KEY_LENGTH = 32;
  static constexpr int IV_LENGTH = 16;
  static constexpr const char* INVALID_JSON_EXCEPTION = "file encryption config format is wrong";

  FileCryptConfig() = default;
  virtual ~FileCryptConfig();
  FileCryptConfig(const FileCryptConfig&) = delete;
  FileCryptConfig& operator=(const FileCryptConfig&) = delete;

  // Parses `json`: it must be a JSON object whose "key" and "iv" members are both strings;
  // otherwise throws std::runtime_error INVALID_JSON_EXCEPTION and keeps the previous values.
  void loadConfig(const std::string& json);
  [[nodiscard]] const std::string& getKey() const { return _key; }
  [[nodiscard]] const std::string& getIv() const { return _iv; }

 private:
  std::string _key;
  std::string _iv;
};

// Overwrites the characters of `text` and empties it (best effort: copies made earlier by the
// string's owner are not reached).
void wipeString(std::string& text) noexcept;

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_BRIDGE_FILECRYPTCONFIG_HPP
