// Fuzz target: formatting a raw message from a peer for display. The first two bytes choose
// the options; the rest is the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/vuz_msg.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  ferrybox::msg::DisplayOptions options;
  options.format = data[0] & 3;
  options.verbosity = (data[0] >> 2) & 3;
  options.severityFilter = (data[0] >> 4) & 3;
  options.categoryMask = (data[0] & 0x40) ? MSG_CAT_ALL : MSG_CAT_APPLICATION;
  static constexpr size_t kSizes[] = {0, 1, 5, 20, 200, ferrybox::msg::kDeliveryBufferSize};
  options.bufferSize = kSizes[data[1] % 6];
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string out = ferrybox::msg::formatDisplay(raw, options);
  if (options.bufferSize > 0)
    check(out.size() < options.bufferSize);
  check(out.size() <= std::max(raw.size(), ferrybox::msg::kDisplayMax));

  const auto header = ferrybox::msg::readRawHeader(raw);
  if (header && header->severity > options.severityFilter)
    check(out.empty());
  if (header && msg_catalog_lookup(header->msgId) != nullptr && !out.empty()) {
    check(out.back() == '\n' || options.bufferSize > 0);
    // Display texts carry no control characters from the message, only the old form's own
    // error mark.
    for (size_t i = 0; i < out.size(); ++i) {
      const auto ch = static_cast<unsigned char>(out[i]);
      const bool mark =
          ch == 0x1B && options.format == FMT_OLD_STYLE && i + 1 < out.size() && out[i + 1] == 'M';
      check(ch >= 0x20 || ch == '\t' || ch == '\n' || mark);
    }
  }
  return 0;
}
