#pragma once

// Base64 and base64url (RFC 4648, sections 4 and 5) for the engine and the libraries above it.
//
// Both functions are pure: no global state, no allocation beyond the returned or filled string,
// safe to call from any thread.

#include <string>
#include <string_view>

// Which 64-character alphabet to use. Both share 'A'-'Z', 'a'-'z' and '0'-'9'; the last two
// characters are '+' and '/' in the standard alphabet and '-' and '_' in the URL-safe one.
enum b64_alphabet { B64_STANDARD, B64_URL };

// Encodes `bytes` (any byte values, embedded NULs included) in `alphabet`.
// With `pad` the result is a multiple of four characters, completed with '='; without it the
// trailing '=' are left off (length = ceil(8 * n / 6)). The result never holds a line break or
// any other character outside the alphabet and '='. An empty input gives an empty string.
std::string b64_encode(std::string_view bytes, b64_alphabet alphabet, bool pad);

// Decodes `text` written in `alphabet` and stores the bytes in `out` (replacing its contents).
// Strict: returns false, leaving `out` untouched, when
//   - a character is outside the alphabet (whitespace and line breaks included; the other
//     alphabet's two special characters count as outside),
//   - '=' appears anywhere but in a final padding group of one or two, or the padded text is
//     not a multiple of four characters,
//   - the length is impossible (four-character groups plus a final group of 2 or 3 when
//     unpadded; a single leftover character can never be valid),
//   - the unused low bits of the last character are not zero (so every byte string has
//     exactly one accepted padded and one accepted unpadded form).
// Unpadded text of a valid length is accepted. An empty text decodes to an empty string.
[[nodiscard]] bool b64_decode(std::string_view text, b64_alphabet alphabet, std::string& out);
