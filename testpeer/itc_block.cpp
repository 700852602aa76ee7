/*
 * Joins the itc_param pieces of one block under a byte limit, then splits the joined text into
 * name=value entries at backslash-n separators not preceded by a backslash. It also undoes the
 * line-break escape in values, builds the reply line, and reads udp.aggressiveness from a parsed
 * block.
 */
#include "itc_block.hpp"

namespace ferrybox::testpeer {

bool ItcBlockAssembler::addPiece(std::string_view piece) {
  // block_ never grows past limit_, so the subtraction cannot wrap. With limit 10 and 7 bytes
  // held, a 4-byte piece fails (4 > 3), and so does every later piece.
  if (overflowed_ || piece.size() > limit_ - block_.size()) {
    overflowed_ = true;
    return false;
  }
  block_.append(piece);
  ++pieces_;
  return true;
}

namespace {

void takeEntry(std::string_view text, ItcBlock& out) {
  if (text.empty())
    return;
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    ++out.malformed;
    return;
  }
  out.entries.push_back(
      ItcEntry{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
}

}  // namespace

ItcBlock parseItcBlock(std::string_view block) {
  ItcBlock out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i + 1 < block.size()) {
    // A backslash-n right after another backslash is the escaped line break and stays in the
    // value. The i == 0 test keeps the look-back inside the block.
    if (block[i] == '\\' && block[i + 1] == 'n' && (i == 0 || block[i - 1] != '\\')) {
      takeEntry(block.substr(start, i - start), out);
      i += 2;
      start = i;
    } else {
      ++i;
    }
  }
  takeEntry(block.substr(start), out);
  return out;
}

std::string decodeItcValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i, 3) == "\\\\n") {
      out += '\n';
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string formatItcReply(const std::vector<std::string>& pairs) {
  std::string out = "itc_param ";
  for (const std::string& p : pairs) {
    out += p;
    out += "\\n";
  }
  return out;
}

int udpAggressiveness(const ItcBlock& block) {
  constexpr int kHighest = 2;
  int level = -1;
  for (const ItcEntry& e : block.entries) {
    if (e.name != "udp.aggressiveness")
      continue;
    const bool valid = e.value.size() == 1 && e.value[0] >= '0' && e.value[0] <= '0' + kHighest;
    // A later entry replaces an earlier one even when invalid: "2" followed by "x" yields -1.
    level = valid ? e.value[0] - '0' : -1;
  }
  return level;
}

}  // namespace ferrybox::testpeer
