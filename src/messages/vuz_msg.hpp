// Numbered messages: building self-describing raw messages, formatting them for display from
// the catalogue, and delivering them to the output routine the transfer library installs.
//
// A raw message is one text line of name=value fields separated by the byte 0xFE:
//   _ms=<source> FE _si=<source info> FE _mid=<id> FE _sev=<severity> FE _dt=<Y/m/d> FE
//   _tm=<H:M:S> FE _pkg=<package> FE <name>=<value> FE ... LF
// (UTC date and time; every LF inside the message is carried as 0xFF).
//
// Text from outside (peer messages, file names, error strings) is only ever handled as data:
// formats are always the caller's own literals, values are expanded by this module's own
// conversion code (a %n conversion writes nothing), values cannot add fields (a 0xFE byte in
// a value becomes '?'), and control characters other than TAB and LF are removed from peer
// values before they reach a display text. The values of secret keys (password, api_key,
// service_data, storage.config, file_crypt_config) are replaced by "********" when a message
// is built.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/miob.hpp"
#include "messages/vuz_englmsg.hpp"

// Output formats of display texts.
typedef enum OUTPUT_FORMATS {
  FMT_NORMAL = 0,       // "%5d " prefix for errors and warnings, then the text
  FMT_SCHEDULER = 1,    // tab-separated header fields, line breaks as "<BR>"
  FMT_OLD_STYLE = 2,    // ms=<source> si="<info>" mt=<text>
  FMT_MSG_NUMBERS = 3,  // "%5d " prefix always
} OUTPUT_FORMATS;

// Receives a finished message: (output context, id, severity, text, length). The text is
// NUL-terminated and valid only during the call. Called with no lock of the message module
// held except the simple context's own (recursive) lock, so the routine may itself report
// messages, but it must not wait for engine locks that another thread may hold while
// reporting a message.
typedef void (*MSG_RAW_OUTPUT_RTN)(void* outputCtx, int msgId, int severity, const char* msg,
                                   int msgLen);
// Display output routine: (output context, text, length). Registered for the display path;
// the delivery routines below do not call it.
typedef void (*MSG_DISP_OUTPUT_RTN)(void* outputCtx, const char* msg, int msgLen);

typedef struct simple_msg_ctx simple_msg_ctx;
typedef simple_msg_ctx* MSG_CTX;

// Field sizes of the raw context (bytes, including the terminating NUL).
#define MSG_SOURCE_SIZE 128
#define MSG_SOURCE_INFO_SIZE 256
#define MSG_PKG_NAME_SIZE 64

// Commands of msg_raw_ctl. GET commands write through the argument (a char buffer of the
// field's size for texts, an int* / MSG_RAW_OUTPUT_RTN* / void** otherwise); SET commands read
// the argument (a NUL-terminated text, or a pointer to the value).
typedef enum RAW_MSG_CTL_CMDS {
  RAW_MSG_GET_SOURCE = 1,
  RAW_MSG_SET_SOURCE,
  RAW_MSG_GET_SOURCE_INFO,
  RAW_MSG_SET_SOURCE_INFO,
  RAW_MSG_GET_PKG_NAME,
  RAW_MSG_SET_PKG_NAME,
  RAW_MSG_GET_SEVERITY_FILTER,
  RAW_MSG_SET_SEVERITY_FILTER,
  RAW_MSG_GET_OUTPUT_RTN,
  RAW_MSG_SET_OUTPUT_RTN,
  RAW_MSG_GET_OUTPUT_CTX,
  RAW_MSG_SET_OUTPUT_CTX,
} RAW_MSG_CTL_CMDS;

// Commands of msg_disp_ctl (argument conventions as above; masks are unsigned int*).
typedef enum DISPLAY_MSG_CTL_CMDS {
  DISP_MSG_GET_SEVERITY_FILTER = 1,
  DISP_MSG_SET_SEVERITY_FILTER,
  DISP_MSG_GET_CATEGORY_MASK,
  DISP_MSG_SET_CATEGORY_MASK,
  DISP_MSG_GET_VERBOSITY,
  DISP_MSG_SET_VERBOSITY,
  DISP_MSG_GET_FORMAT,
  DISP_MSG_SET_FORMAT,
  DISP_MSG_GET_OUTPUT_RTN,
  DISP_MSG_SET_OUTPUT_RTN,
  DISP_MSG_GET_OUTPUT_CTX,
  DISP_MSG_SET_OUTPUT_CTX,
} DISPLAY_MSG_CTL_CMDS;

// "ERROR", "WARN", "INFO", "DEBUG"; "UNKNOWN" for anything else.
const char* msg_severity_name(int severity);

// Display name of one category bit ("Legacy" ... "Process error message"); "Unknown" for any
// other value.
const char* msg_category_name(unsigned int category);

// The category bit named by keyword: a lower-case prefix, at least the keyword's minimum
// length, of "legacy", "network", "filesystem", "security", "application", "command",
// "configuration", "operatingsystem"/"opersys", "sslinfo", "procinfo" or "procerror".
// Returns 0 for anything else (also for null).
unsigned int msg_cvt_string_category(const char* keyword);

// Creates a simple message context with a raw and a display context using severityFilter.
// Default output: both routines write the text to standard error. Returns null on failure
// (and says why on standard error). Free with msg_term.
MSG_CTX msg_init(int severityFilter);

// As msg_init, then installs the routines that are given (non-null) and outputCtx on both
// contexts, and links the display context to the raw context.
MSG_CTX msg_init_ex(int severityFilter, void* outputCtx, MSG_RAW_OUTPUT_RTN rawOutputRtn,
                    MSG_DISP_OUTPUT_RTN dispOutputRtn);

// Ends the context. Any thread; also allowed from inside the context's output routine (the
// context is then freed when the outermost delivery returns). No other call may use the
// context afterwards.
void msg_term(MSG_CTX ctx);

// The numbered-message routine (MSG_RTN) with a simple context as ctx: builds the raw message,
// formats it (the raw context's filter, all categories, verbosity 1, FMT_NORMAL) and delivers
// it to the raw output routine. A message whose severity is above the filter is dropped; an
// improper format is reported on standard error and dropped. Messages are delivered one at a
// time. Any thread.
void msg_stdout_cb(void* ctx, unsigned int msgId, int severity, const char* msgSource,
                   const char* sourceInfo, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

// Formats a message received from a peer and delivers it to the raw output routine: a
// catalogued id gives the display text (the display context's filter and category mask,
// verbosity 1, FMT_NORMAL); another id gives the raw text; a text whose id cannot be read is
// delivered as id 0, severity -1. A message filtered out is not delivered. Control
// characters other than TAB and LF are removed. Any thread.
void msg_print_raw(MSG_CTX ctx, const char* rawText);

// A value that a peer's message may lack, supplied by whoever received the message.
typedef struct msg_value {
  const char* name;
  const char* value;
} msg_value;

// As msg_print_raw, for a message received from a peer on a known connection: a catalogue
// reference that the message does not carry takes its value from `known` (`count` pairs, e.g.
// the channel and the server the message came on), and a reference that neither fills reads
// "(unknown)", so that no template placeholder reaches the user.
void msg_print_raw_ex(MSG_CTX ctx, const char* rawText, const msg_value* known, int count);

// Calls the numbered-message routine `rtn` with the values of fmt given as a va_list, for a
// routine that passes a message on (after noting its id, say): every conversion of fmt is
// expanded here by printf rules and handed on as a "%s" value of an otherwise equal format, so
// that `rtn` receives the same items and values. Returns false, calling nothing, when fmt holds
// an incomplete or unknown conversion or more than 16 values.
bool msg_forward_v(MSG_RTN rtn, void* ctx, unsigned int msgId, int severity, const char* msgSource,
                   const char* sourceInfo, const char* fmt, va_list ap);

// Offset of "_ms=" within the first 16 bytes of text, else -1.
int msg_is_raw(const char* text);

// Splits an old-form line `ms=<source> si="<info>" mt=<text>`: copies the source (a token of
// at most 127 bytes) and information (at most 255) into the buffers (cut to their sizes) and
// sets *text to the text after "mt=" (a leading ESC 'M' error mark skipped). Returns 0, or -1
// when the line is not of that form (buffers then hold "", *text is line).
int msgparse(const char* line, char* source, int sourceSize, char* sourceInfo, int sourceInfoSize,
             const char** text);

// Copies the value of field `name` of a raw message (the text after "name=" up to the next
// 0xFE, LF or end; the name must start the message or follow a 0xFE) into buf, cut to
// bufSize - 1 bytes. Returns the value's full length, or -1 when the field is absent
// (buf then holds "").
int extractRawMessageVariable(const char* msg, const char* name, char* buf, int bufSize);

// Sets the severity filter of the simple, raw and display contexts.
void msg_set_severity_filter(MSG_CTX ctx, int severity);

// Get or set one field of the raw / display context of ctx. Returns 1, or 0 for an unknown
// command, a null context or a null argument.
int msg_raw_ctl(MSG_CTX ctx, int command, void* argument);
int msg_disp_ctl(MSG_CTX ctx, int command, void* argument);

// Formatted print into buf (always NUL-terminated when bufSize > 0). Returns 1 when the whole
// text fit, else 0.
int hvc_snprintf(char* buf, size_t bufSize, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int hvc_snprintfVaList(char* buf, size_t bufSize, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// ---------------------------------------------------------------------------------------------
// The pure core: functions over bytes, free of locks and I/O, shared by the routines above.

namespace ferrybox::msg {

inline constexpr size_t kRawMessageMax = 65534;  // bytes of a raw message, LF included
inline constexpr size_t kFormatMax = 1023;       // longest accepted message format
inline constexpr size_t kDisplayMax = 65530;     // longest display text before the final LF
inline constexpr size_t kDeliveryBufferSize = 32767;
inline constexpr int kMaxPairs = 50;
inline constexpr std::string_view kMask = "********";

// Offset of "_ms=" within the first 16 bytes, else -1.
int rawMessageOffset(std::string_view text);

// The value of field `name`: the field must start `text` or follow a 0xFE byte; the value
// ends at the next 0xFE, LF or the end of text. nullopt when absent.
std::optional<std::string_view> rawMessageValue(std::string_view text, std::string_view name);

// Id (1..65535) and severity (0..3) of a raw message; nullopt when either is missing or out
// of range.
struct RawHeader {
  int msgId;
  int severity;
};
std::optional<RawHeader> readRawHeader(std::string_view text);

// The name/value pairs of a raw message, split at "=" and 0xFE: at most kMaxPairs pairs; a
// value not closed by 0xFE ends the split; a field without "=" is skipped.
struct RawField {
  std::string_view name;
  std::string_view value;
};
std::vector<RawField> splitRawMessage(std::string_view text);

// True when name is one of the keys whose values are never written out.
bool isSecretKey(std::string_view name);

// Builds a raw message into out (replacing its content). Returns false, leaving out empty,
// for an improper format: longer than kFormatMax or ending inside a quote. For msgId 1 the
// format is finished text, copied as it is (LF added when missing). nowUs is the wall-clock
// time in microseconds for the date and time fields.
bool buildRawMessage(std::string& out, std::string_view source, std::string_view sourceInfo,
                     unsigned int msgId, int severity, std::string_view pkgName, int64_t nowUs,
                     const char* fmt, va_list ap);

// Display options. bufferSize is the caller's buffer including its NUL (0: no limit).
// `known`: values for references that the message does not carry (none: such a reference stays
// as it stands); `unfilled`: the text of a reference that neither fills (null: it stays).
struct DisplayOptions {
  int severityFilter = SEV_INFO;
  unsigned int categoryMask = MSG_CAT_ALL;
  int verbosity = 1;
  int format = FMT_NORMAL;
  size_t bufferSize = 0;
  const std::vector<RawField>* known = nullptr;
  const char* unfilled = nullptr;
};

// Formats a raw message for display. Empty when the severity is above the filter or the
// entry's category is outside the mask; the raw text (control characters other than TAB and
// LF removed) when the header cannot be read or the id is not catalogued.
std::string formatDisplay(std::string_view raw, const DisplayOptions& options);

// Removes control characters other than TAB and LF (and DEL) from peer text.
std::string stripControls(std::string_view text);

}  // namespace ferrybox::msg
