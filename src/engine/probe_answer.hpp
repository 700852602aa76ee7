// Reading the load-balancer probe's answer: the JSON document a server sends, under SSL, in
// reply to the host information request. The answer may come in several TLS records (several
// reads); probe_answer_state tells when the bytes gathered so far hold the whole document.
//
// The answer must be one JSON object (read in document order, duplicate member names refused).
// Its members are gone through in order: members other than "hostinfo" are traced ("Invalid
// root key: %s") and skipped, a "hostinfo" that is not an object is traced ("Invalid format
// for %s") and skipped; the first "hostinfo" object ends the walk. The host name is taken only
// when that object's first member is "hostname" with a string value. An empty string is a
// valid answer meaning "no change". A non-empty name is accepted only when it is a
// syntactically valid host (letters, digits, hyphens and dots, or an IP address): anything else
// (blanks, line feeds, control bytes, over-long names) is refused, since the name ends up in
// control lines and in every later connection.
//
// Pure: no sockets, no state; any thread.
#ifndef FERRYBOX_ENGINE_PROBE_ANSWER_HPP
#define FERRYBOX_ENGINE_PROBE_ANSWER_HPP

#include <cstddef>

#include "messages/miob.hpp"

#define PROBE_RC_OK 0            // a host name was received (possibly empty)
#define PROBE_RC_READ_FAILED 15  // a read failed or ended, or SSL failed (not produced here)
#define PROBE_RC_FAILED 63       // no usable answer
#define PROBE_ANSWER_MAX 1023    // the answer is at most this many bytes (over one or more reads)

#define PROBE_ANSWER_COMPLETE 0    // the bytes hold a whole answer (or can never start one)
#define PROBE_ANSWER_INCOMPLETE 1  // an object or array has begun and not yet closed

// Whether the `length` bytes received so far hold a whole answer, so that a reader knows when
// to stop reading: PROBE_ANSWER_INCOMPLETE while nothing but white space came, or while a
// top-level object or array has begun and its closing bracket (outside strings) has not come;
// PROBE_ANSWER_COMPLETE once it has, or when the first byte that is not white space cannot
// begin an object or array (such bytes are refused by probe_read_answer as they stand). Bytes
// after the closing bracket are left to probe_read_answer. Pure; null data reads as empty.
[[nodiscard]] int probe_answer_state(const char* data, size_t length);

// Reads the `length` bytes of an answer. Returns PROBE_RC_OK and stores a new, terminated copy
// of the host name in *hostName (free it with free(); "" when the server named no host), or
// PROBE_RC_FAILED with *hostName null. miobp may be null (no traces).
[[nodiscard]] int probe_read_answer(const char* data, size_t length, char** hostName, MIOB* miobp);

#endif  // FERRYBOX_ENGINE_PROBE_ANSWER_HPP
