#pragma once

#include <json/value.h>

#include <string>

namespace rest {

// The one-line form in which the client writes JSON: no indentation and no line breaks between
// tokens, object members in byte order of their names (jsoncpp keeps members sorted that way),
// comments attached to values left out, followed by exactly one "\n".
//
// Strings (member names included) are escaped as jsoncpp 1.9.5 does by default, so the text is
// pure ASCII: '"' and '\\' get a backslash; \b, \f, \n, \r, \t take their short forms; other
// bytes below 0x20 (NUL included) become \u00xx in lower-case hex; '/' and 0x7F stay as they
// are; every non-ASCII character is decoded from UTF-8 and written as \uxxxx (lower-case hex,
// a surrogate pair above U+FFFF). Malformed UTF-8 is not preserved: a lead byte that cannot
// start a sequence, or a sequence cut short by the end of the string, comes out as \ufffd, and
// continuation bytes are not checked (the bytes after a lead byte are consumed whatever they
// are). Numbers are written in decimal, unsigned 64-bit values in full. The tests pin these
// bytes.
std::string compact_json(const Json::Value& value);

}  // namespace rest
