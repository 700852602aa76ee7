// Key classes, newline conversion, ITC parameter generation and display masking.
#include "messages/PropertyFlags.hpp"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "messages/property_keys.hpp"

namespace {

// Keys that agree in their first 128 characters count as equal, whatever follows them.
constexpr size_t kKeyCompareLength = 128;

// The comparison ignores ASCII case. Both strings must end at the same place within the
// 128-character window, so a key that merely starts with fullKey does not match.
bool keyIs(const char* key, const char* fullKey) {
  return strncasecmp(key, fullKey, kKeyCompareLength) == 0;
}

// N is deduced from the array, so the tables below can grow without a separate count. A null key
// matches none of them.
template <size_t N>
bool keyIsOneOf(const char* key, const char* const (&fullKeys)[N]) {
  if (key == nullptr) {
    return false;
  }
  for (const char* fullKey : fullKeys) {
    if (keyIs(key, fullKey)) {
      return true;
    }
  }
  return false;
}

// Membership in these three tables alone decides isITCparam, isLoggable and isNewlineVariable.
// file_crypt_config is in both kNotSent and kNotLogged.
constexpr const char* kNotSent[] = {PROP_KEY_FILE_CRYPT_CONFIG, PROP_KEY_SERVERS};
constexpr const char* kNotLogged[] = {PROP_KEY_SERVICE_DATA, PROP_KEY_FILE_CRYPT_CONFIG,
                                      PROP_KEY_STORAGE_CONFIG, PROP_KEY_PASSWORD, PROP_KEY_API_KEY};
constexpr const char* kMultiLine[] = {PROP_KEY_CA_CERTIFICATE, PROP_KEY_URL_LIST, PROP_KEY_FILES};

// Three characters, not a real newline. sizeof counts the terminator, so each break appends sizeof
// - 1 = 3 bytes.
constexpr char kNewlineMarker[] = "\\\\n";  // backslash, backslash, n

// Returns the position of value in words, compared case-insensitively as whole strings. For
// example, "Receive" against {"send", "receive"} gives 1. A null value or no match gives -1.
int wordIndex(const char* value, std::initializer_list<const char*> words) {
  if (value == nullptr) {
    return -1;
  }
  int index = 0;
  for (const char* word : words) {
    if (strcasecmp(value, word) == 0) {
      return index;
    }
    ++index;
  }
  return -1;
}

// Carries the target table into the enumeration callback, plus a failed flag that
// generate_itc_parameters checks as well as the enumeration result.
struct ItcCopy {
  vartable* itc;
  bool failed;
};

// Returns 0, copying nothing, for names without the case-sensitive prefix and for keys that
// isITCparam refuses. The prefix test is therefore exact even though the key tables compare
// without case.
int copyItcVariable(void* context, const char* name, const char* value, uint32_t attributes,
                    vartable*) {
  auto* copy = static_cast<ItcCopy*>(context);
  if (std::strncmp(name, PROP_KEY_PREFIX, PROP_KEY_PREFIX_LENGTH) != 0 || !isITCparam(name)) {
    return 0;
  }
  // The copy keeps the source attributes and adds VAR_ATTR_PROTECTED.
  const uint32_t protectedAttributes = attributes | VAR_ATTR_PROTECTED;
  int ok = 0;
  if (isNewlineVariable(name)) {
    char* converted = nullptr;
    // The converted text is stored only when there was a break. For 0 breaks, converted stays null
    // and the original value is stored; free on null does nothing.
    const int breaks = convertNewline(value, &converted, CONVERT_NEWLINE_MAX);
    // A conversion error marks the whole copy as failed, and the callback returns 1.
    if (breaks < 0) {
      copy->failed = true;
      return 1;
    }
    ok = var_set_ex(copy->itc, name, breaks > 0 ? converted : value, protectedAttributes);
    std::free(converted);
  } else {
    ok = var_set_ex(copy->itc, name, value, protectedAttributes);
  }
  // A zero result from var_set_ex counts as failure here.
  if (ok == 0) {
    copy->failed = true;
    return 1;
  }
  return 0;
}

struct DisplayEnum {
  VAR_ENUM_RTN rtn;
  void* context;
  std::string scratch;
};

int displayVariable(void* context, const char* name, const char* value, uint32_t attributes,
                    vartable*) {
  auto* display = static_cast<DisplayEnum*>(context);
  display->scratch.assign(name);
  display->scratch.push_back('=');
  display->scratch.append(displayValue(name, value));
  return display->rtn(display->context, display->scratch.c_str(), attributes);
}

}  // namespace

int isITCparam(const char* key) {
  return key != nullptr && !keyIsOneOf(key, kNotSent);
}

int isLoggable(const char* key) {
  return key != nullptr && !keyIsOneOf(key, kNotLogged);
}

int isNewlineVariable(const char* key) {
  return keyIsOneOf(key, kMultiLine);
}

// The first pass counts every CR and LF only to size the buffer: a break turns one byte into
// three, so 2 extra bytes per counted character is an upper bound. The second pass counts real
// breaks. For example, "a\r\nb\n\nc" counts 4, then yields 2 breaks: a, marker, b, marker, c.
int convertNewlineBytes(std::string_view value, std::string& out, size_t maxLength) {
  out.clear();
  if (value.size() > maxLength || value.size() > CONVERT_NEWLINE_MAX) {
    return -1;
  }
  int breaks = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' || value[i] == '\n') {
      ++breaks;
    }
  }
  if (breaks == 0) {
    out.assign(value);
    return 0;
  }
  out.reserve(value.size() + 2 * static_cast<size_t>(breaks));
  breaks = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\r' && c != '\n') {
      out.push_back(c);
      continue;
    }
    out.append(kNewlineMarker, sizeof(kNewlineMarker) - 1);
    ++breaks;
    if (i + 1 < value.size() && value[i + 1] == '\n') {
      ++i;  // an LF directly behind belongs to the same break
    }
  }
  return breaks;
}

int convertNewline(const char* value, char** out, size_t maxLength) {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  if (value == nullptr) {
    return -1;
  }
  // strnlen stops one past CONVERT_NEWLINE_MAX, so an overlong value is detected without scanning
  // all of it and is refused by the next test.
  const size_t length = strnlen(value, static_cast<size_t>(CONVERT_NEWLINE_MAX) + 1);
  if (length > maxLength || length > CONVERT_NEWLINE_MAX) {
    return -1;
  }
  // Allocation failures in the std::string work become -1 instead of leaving this C-style function
  // as an exception.
  try {
    std::string converted;
    const int breaks = convertNewlineBytes(std::string_view(value, length), converted, maxLength);
    if (breaks <= 0) {
      return breaks;
    }
    // The result is copied, terminator included, into malloc memory because the caller releases it
    // with free.
    char* text = static_cast<char*>(std::malloc(converted.size() + 1));
    if (text == nullptr) {
      return -1;
    }
    std::memcpy(text, converted.c_str(), converted.size() + 1);
    *out = text;
    return breaks;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

vartable* generate_itc_parameters(vartable* configTable) {
  if (configTable == nullptr) {
    return nullptr;
  }
  vartable* itc = var_init();
  if (itc == nullptr) {
    return nullptr;
  }
  ItcCopy copy{itc, false};
  // On any failure (fallback not switched off, enumeration error, callback failure) the partial
  // table is destroyed. The caller gets a complete table or nothing.
  if (var_set_env_fallback(itc, 0) == 0 || var_enum_ex(configTable, copyItcVariable, &copy) < 0 ||
      copy.failed) {
    var_term(itc);
    return nullptr;
  }
  return itc;
}

const char* displayValue(const char* key, const char* value) {
  if (value == nullptr) {
    return nullptr;
  }
  return isLoggable(key) ? value : PROPERTY_MASKED_VALUE;
}

// displayVariable formats each entry into one reused scratch string, so the pointer handed to rtn
// is valid only during that call.
int var_enum_display(vartable* vt, VAR_ENUM_RTN rtn, void* context) {
  if (vt == nullptr || rtn == nullptr) {
    return -1;
  }
  try {
    DisplayEnum display{rtn, context, std::string()};
    display.scratch.reserve(4610);
    return var_enum_ex(vt, displayVariable, &display);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Results follow list order: send 0, receive 1.
int prop_parse_mode(const char* value) {
  return wordIndex(value, {"send", "receive"});
}

int prop_parse_encrypt(const char* value) {
  // An absent value is treated as "strong" (0), while an unknown word still gives -1.
  if (value == nullptr) {
    return 0;
  }
  return wordIndex(value, {"strong", "none", "unsigned"});
}

int prop_parse_dir_handling(const char* value) {
  // Unknown and null values both fall back to index 0, "path".
  const int index = wordIndex(value, {"path", "full", "flat"});
  return index < 0 ? 0 : index;
}

int prop_parse_collision_handling(const char* value) {
  // Unknown and null values both fall back to index 0, "overwrite".
  const int index = wordIndex(value, {"overwrite", "version"});
  return index < 0 ? 0 : index;
}
