#pragma once

// The transfer parameter block a client sends at log-on, as the server side sees it: the block
// arrives as "itc_param <piece>" lines whose pieces are cut at arbitrary byte positions, so
// the pieces are first concatenated (ItcBlockAssembler) and only then split into name=value
// entries (parseItcBlock). Pure code, no I/O; safe to use from any thread on separate objects.
//
// Block format: every entry is "name=value" followed by the two characters backslash and 'n'.
// A line break inside a value travels as the three characters backslash, backslash, 'n', so an
// entry ends at a backslash-n whose backslash is not itself preceded by a backslash. A value
// that ends in a backslash cannot be told apart from that escape (a limit of the format): its
// entry runs on into the next one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ferrybox::testpeer {

// Collects the pieces of one block up to a size limit.
class ItcBlockAssembler {
 public:
  static constexpr std::size_t kDefaultLimit = 1024 * 1024;

  explicit ItcBlockAssembler(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Appends one piece (the text after "itc_param "). Returns false, and keeps nothing of the
  // piece, when the block would grow beyond the limit; the assembler then stays overflowed.
  [[nodiscard]] bool addPiece(std::string_view piece);

  [[nodiscard]] const std::string& block() const { return block_; }
  [[nodiscard]] std::size_t pieces() const { return pieces_; }
  [[nodiscard]] bool overflowed() const { return overflowed_; }

 private:
  std::size_t limit_;
  std::string block_;
  std::size_t pieces_ = 0;
  bool overflowed_ = false;
};

struct ItcEntry {
  std::string name;
  std::string value;  // as sent: line breaks still in their backslash-backslash-n form
};

struct ItcBlock {
  std::vector<ItcEntry> entries;  // in the order sent; repeated names are kept
  std::size_t malformed = 0;      // non-empty entries without '=' or with an empty name
                                  // (dropped; their text may hold secrets, so it is not kept)
};

// Splits an assembled block into entries. Empty entries (two separators in a row, or nothing
// after the last separator) are skipped; a last entry without its separator is still taken.
[[nodiscard]] ItcBlock parseItcBlock(std::string_view block);

// The value with every backslash-backslash-n turned back into a line feed.
[[nodiscard]] std::string decodeItcValue(std::string_view value);

// The server's answer line carrying extra parameters, without its line feed:
// "itc_param " followed by name=value and the two characters backslash and 'n' for each pair.
// Requires: pairs are "name=value" texts without CR or LF (checked by the caller).
[[nodiscard]] std::string formatItcReply(const std::vector<std::string>& pairs);

// The rate-control aggressiveness a client asks a UDP server to use: the last entry named
// "udp.aggressiveness" when its value is 0, 1 or 2; -1 when there is none or it is anything else.
[[nodiscard]] int udpAggressiveness(const ItcBlock& block);

}  // namespace ferrybox::testpeer
