/*
 * Loads the key and IV texts from JSON with jsoncpp and clears key material with OPENSSL_cleanse,
 * both when the object is destroyed and before a reload replaces it.
 */
#include "bridge/FileCryptConfig.hpp"

#include <json/json.h>
#include <openssl/crypto.h>

#include <memory>
#include <stdexcept>

namespace Halvoric::Qrv {

void wipeString(std::string& text) noexcept {
  if (!text.empty()) {
    // OPENSSL_cleanse is used rather than memset so that the write is not removed as a dead store.
    OPENSSL_cleanse(text.data(), text.size());
  }
  text.clear();
}

FileCryptConfig::~FileCryptConfig() {
  wipeString(_key);
  wipeString(_iv);
}

void FileCryptConfig::loadConfig(const std::string& json) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Trailing text after the object, as in {"key":"a","iv":"b"} x, makes parse fail.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  const bool parsed = reader->parse(json.data(), json.data() + json.size(), &root, &errors);
  // Every check runs before any member changes, so a throw leaves _key and _iv as they were.
  if (!parsed || !root.isObject() || !root.isMember(FILE_CRYPT_KEY) ||
      !root.isMember(FILE_CRYPT_IV) || !root[FILE_CRYPT_KEY].isString() ||
      !root[FILE_CRYPT_IV].isString()) {
    throw std::runtime_error(INVALID_JSON_EXCEPTION);
  }
  std::string key = root[FILE_CRYPT_KEY].asString();
  std::string iv = root[FILE_CRYPT_IV].asString();
  wipeString(_key);
  wipeString(_iv);
  // swap moves the new buffers in without another copy, and the locals get back the already
  // emptied old strings.
  _key.swap(key);
  _iv.swap(iv);
  // The parsed document's own copies are freed with `root` without being wiped: jsoncpp
  // offers no access to its string storage.
}

}  // namespace Halvoric::Qrv
