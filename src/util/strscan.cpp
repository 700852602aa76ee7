/*
 * Implements the scanner over a byte range. strscan_init sets the two pointers, and each token
 * call skips separators and then copies bytes through a Sink into the caller's buffer, moving
 * ss_next past everything it consumed even when the copy is cut. Sink counts every byte offered
 * but stores only what fits with room for a NUL, so finish can tell a cut copy from a whole one.
 * The number readers are strict: strscan_u64 takes digits only and catches overflow, and
 * strscan_i64 peels one leading '-' and reuses strscan_u64 for the magnitude. strscan_next_u64
 * pairs a plain token scan with strscan_u64.
 */
#include "util/strscan.hpp"

#include <limits>

namespace {

// Vertical tab and form feed are ordinary token bytes here.
inline bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skipSeparators(strscan_ctx* ctx) {
  while (ctx->ss_next < ctx->ss_end && isSeparator(*ctx->ss_next))
    ++ctx->ss_next;
}

// Collects bytes into a fixed buffer, remembering whether any were cut.
struct Sink {
  char* out;
  size_t size;
  size_t used = 0;
  size_t total = 0;
  // Keeps one byte free for the terminator. With size 4 and input abcd, a, b and c are stored and
  // d is only counted, leaving used 3 and total 4.
  void put(char c) {
    if (used + 1 < size)
      out[used++] = c;
    ++total;
  }
  // put keeps used below size, so the terminator always lands inside the buffer. Any dropped byte
  // (total 4, used 3 above) gives STRSCAN_TOO_LONG.
  int finish() {
    out[used] = '\0';
    if (total != used)
      return STRSCAN_TOO_LONG;
    // Lengths beyond int cannot be reported; the buffer bounds them in practice.
    return total > static_cast<size_t>(std::numeric_limits<int>::max()) ? STRSCAN_TOO_LONG
                                                                        : static_cast<int>(total);
  }
};

}  // namespace

void strscan_init(strscan_ctx* ctx, const char* text, size_t length) {
  if (ctx == nullptr)
    return;
  ctx->ss_next = text;
  // A null text gives an empty range whatever length says, and the readers then stop at their null
  // checks.
  ctx->ss_end = text == nullptr ? text : text + length;
}

int strscan_token(strscan_ctx* ctx, char* out, size_t size, int flags) {
  if (ctx == nullptr || out == nullptr || size == 0)
    return STRSCAN_BAD_ARG;
  // Clearing first means the early STRSCAN_END returns still leave a valid empty string.
  out[0] = '\0';
  if (ctx->ss_next == nullptr)
    return STRSCAN_END;
  skipSeparators(ctx);
  if (ctx->ss_next == ctx->ss_end)
    return STRSCAN_END;

  const bool quotes = (flags & STRSCAN_QUOTES) != 0;
  Sink sink{out, size};
  // With STRSCAN_QUOTES, a quote anywhere in a token starts a quoted part, so the input a"b c"d
  // yields the single token ab cd of length 5.
  while (ctx->ss_next < ctx->ss_end && !isSeparator(*ctx->ss_next)) {
    const char c = *ctx->ss_next++;
    if (!quotes || (c != '"' && c != '\'')) {
      sink.put(c);
      continue;
    }
    // A quoted part: up to the matching quote, separators included.
    bool closed = false;
    while (ctx->ss_next < ctx->ss_end) {
      const char q = *ctx->ss_next++;
      if (q == c) {
        closed = true;
        break;
      }
      // A backslash escapes only the current quote character or another backslash. Any other
      // backslash is copied as it stands.
      if (q == '\\' && ctx->ss_next < ctx->ss_end &&
          (*ctx->ss_next == c || *ctx->ss_next == '\\')) {
        sink.put(*ctx->ss_next++);
        continue;
      }
      sink.put(q);
    }
    // The inner loop used up the rest of the range, so the scanner is at its end. finish only
    // terminates the partial copy, and its result is dropped.
    if (!closed) {
      sink.finish();
      return STRSCAN_BAD_QUOTE;
    }
  }
  return sink.finish();
}

int strscan_rest(strscan_ctx* ctx, char* out, size_t size) {
  if (ctx == nullptr || out == nullptr || size == 0)
    return STRSCAN_BAD_ARG;
  out[0] = '\0';
  if (ctx->ss_next == nullptr)
    return 0;
  skipSeparators(ctx);
  const char* end = ctx->ss_end;
  // Trailing separators are cut by moving a local end pointer, leaving ss_end as it is.
  while (end > ctx->ss_next && isSeparator(end[-1]))
    --end;
  Sink sink{out, size};
  for (const char* p = ctx->ss_next; p < end; ++p)
    sink.put(*p);
  ctx->ss_next = ctx->ss_end;
  return sink.finish();
}

int strscan_u64(const char* text, size_t length, uint64_t max, uint64_t* value) {
  if (text == nullptr || length == 0)
    return STRSCAN_NUM_SYNTAX;
  uint64_t result = 0;
  bool overflow = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9')
      return STRSCAN_NUM_SYNTAX;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The product is tested before it is formed. For result 1844674407370955161, digit 5 passes
    // (bound 1844674407370955161) but digit 6 overflows (bound 1844674407370955160).
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      overflow = true;  // keep checking the syntax of the rest
    else
      result = result * 10 + digit;
  }
  // The loop checks every byte before this point, so a syntax error wins over an overflow.
  if (overflow || result > max)
    return STRSCAN_NUM_RANGE;
  if (value != nullptr)
    *value = result;
  return STRSCAN_NUM_OK;
}

int strscan_i64(const char* text, size_t length, int64_t min, int64_t max, int64_t* value) {
  if (text == nullptr || length == 0)
    return STRSCAN_NUM_SYNTAX;
  // Only '-' counts as a sign; a leading '+' reaches strscan_u64 and is a syntax error.
  const bool negative = text[0] == '-';
  if (negative && length == 1)
    return STRSCAN_NUM_SYNTAX;
  uint64_t magnitude = 0;
  // The magnitude is read without a limit, so the signed checks below decide the range.
  const int rc = strscan_u64(negative ? text + 1 : text, negative ? length - 1 : length,
                             std::numeric_limits<uint64_t>::max(), &magnitude);
  if (rc != STRSCAN_NUM_OK)
    return rc;
  int64_t result;
  if (negative) {
    // |INT64_MIN| = INT64_MAX + 1.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return STRSCAN_NUM_RANGE;
    // The magnitude INT64_MAX + 1 cannot be negated as int64_t, so that single value maps straight
    // to the minimum.
    result = magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                 ? std::numeric_limits<int64_t>::min()
                 : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return STRSCAN_NUM_RANGE;
    result = static_cast<int64_t>(magnitude);
  }
  if (result < min || result > max)
    return STRSCAN_NUM_RANGE;
  if (value != nullptr)
    *value = result;
  return STRSCAN_NUM_OK;
}

int strscan_next_u64(strscan_ctx* ctx, uint64_t max, uint64_t* value) {
  if (ctx == nullptr || ctx->ss_next == nullptr)
    return STRSCAN_NUM_SYNTAX;
  skipSeparators(ctx);
  const char* start = ctx->ss_next;
  while (ctx->ss_next < ctx->ss_end && !isSeparator(*ctx->ss_next))
    ++ctx->ss_next;
  // An empty token gives STRSCAN_NUM_SYNTAX because strscan_u64 refuses length 0. A token such as
  // 12ab is consumed whole and then refused.
  return strscan_u64(start, static_cast<size_t>(ctx->ss_next - start), max, value);
}
