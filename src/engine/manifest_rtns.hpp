// Manifest record coding: the items of a transfer manifest, the wire records that describe them
// (file descriptors, synchronisation records, file responses), and the two compressed streams
// that carry those records in data elements.
//
// Wire form. Every multi-byte integer is big-endian. Each direction of the manifest is one zlib
// stream (zlib format, level 4) for the whole manifest: each record is deflated and followed by
// a sync flush, and the stream ends with a finish. The compressed bytes travel in data elements
// of at most MANIFEST_ELEMENT_ROOM payload bytes (DE_MANIFEST_INFO for descriptors,
// DE_MANIFEST_RESP for responses), cut at arbitrary byte boundaries: a record may span
// elements. The receiver inflates element by element into a reassembly buffer of
// MANIFEST_BUFFER_SIZE bytes and cuts records by their length field.
//
//   File descriptor (record type 0), length a multiple of 8, zero-padded:
//     0 u32 length | 4 u8 version (1) | 5 u8 type (0) | 6 u8 checkpoint candidate |
//     7 u8 folder-sync mark | 8 i32 sequence | 12 u32 atime | 16 u32 mtime |
//     20 u32 extended attributes | 24 i64 size | 32 u64 inode | 40 u16 mode | 42 u16 links |
//     44 i32 device | 48 u32 crc | 52 u16 link text offset | 54..61 u16 owner, group, dacl,
//     sacl offsets (0) | 62 u16 folder data offset | 64 u32 folder data length |
//     68 name NUL [link text NUL] [folder data] padding
//     (offsets are measured from byte 68; 0 means "none")
//   Synchronisation record (type 1): 0 u32 length | 4 u8 version (1) | 5 u8 type (1) |
//     6 name NUL, padded to a multiple of 8.
//   File response: 0 u16 length (16 or 64) | 2 u8 response code | 3 u8 version (1 or 2) |
//     4 i32 sequence | 8 i64 resume offset; version 2 adds 16 i64 end-block offset |
//     24 u32 end-block length | 28 u32 digest type | 32 digest (32 bytes, zero-filled).
//
// This layer is pure: it never touches the session, its lists or its locks, and the same code
// serves either end of the exchange (the test peer reuses it). Received records are checked
// completely before anything is built from them: a length field that is too small, too large,
// not a multiple of 8 (descriptors) or not 16/64 (responses), a name or link text without its
// NUL inside the record, an offset or length running past the record, a negative size or
// offset, and data after the end of the stream all end the decoding with
// MANIFEST_RC_MALFORMED. Decoded names are handed on as they were received (up to their first
// NUL); cleaning them and keeping downloads inside the destination folder is the caller's job.
//
// Threads: a manifest_context is used by one thread at a time (the caller serialises); the
// free functions may be called from any thread.
#ifndef FERRYBOX_ENGINE_MANIFEST_RTNS_HPP
#define FERRYBOX_ENGINE_MANIFEST_RTNS_HPP

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/cte_file_io.hpp"
#include "messages/miob.hpp"
#include "runtime/vuz_runtime.hpp"
#include "transport/deb_pool.hpp"

// ---- Sizes --------------------------------------------------------------------------------

constexpr int FDESC_FIXED_LENGTH = 68;        // fixed part of a file descriptor
constexpr int FSYNC_FIXED_LENGTH = 6;         // fixed part of a synchronisation record
constexpr int FRESP_V1_LENGTH = 16;           // file response, version 1
constexpr int FRESP_V2_LENGTH = 64;           // file response, version 2
constexpr int EB_DIGEST_MAX = 32;             // room for an end-block digest
constexpr int MANIFEST_BUFFER_SIZE = 65528;   // reassembly buffer; also the longest record
constexpr int MANIFEST_SERIAL_SIZE = 65536;   // serialisation buffer
constexpr int MANIFEST_ELEMENT_ROOM = 63996;  // payload bytes used in one output element
constexpr int MANIFEST_FLUSH_MINIMUM = 16;    // an element with fewer bytes is not flushed
constexpr int MANIFEST_ZLIB_LEVEL = 4;        // compression level of both streams
constexpr int CHKPT_NAME_SIZE = 4096;         // work file path in a checkpoint record
constexpr int CHKPT_INFO_SIZE = 4136;         // a whole checkpoint record
constexpr int CHKPT_MIN_VALID_READ = 36;      // a checkpoint read must return more bytes

// ---- Codes --------------------------------------------------------------------------------

// Record types and versions.
constexpr int FDESC_VERSION = 1;
constexpr int FDESC_TYPE_DESCRIPTOR = 0;
constexpr int FDESC_TYPE_SYNC = 1;

// Response codes on the wire.
typedef enum FILE_DISPOSITION_CODES {
  SENDFILE = 14,
  SENDATTRIBUTES = 15,
  SKIPFILE = 16,
  SKIPFILE_ERROR = 17,
  DONEFILE = 18,
} FILE_DISPOSITION_CODES;

// End-block digest types.
constexpr uint32_t SHA1_END_BLK_DIGEST_TYPE = 1;

// Requests to the buffer routine.
typedef enum FILE_RESPONSE_REQUEST_CODES {
  REQ_NEW_BUFFER = 0,   // take the filled element (if any), give a new one
  REQ_LAST_BUFFER = 1,  // take the last element (send it if it holds data, else release it)
} FILE_RESPONSE_REQUEST_CODES;

// Which records a deflate or inflate call carries (selects element type and message ids).
typedef enum MANIFEST_RECORD_KINDS {
  MANIFEST_DESCRIPTORS = 0,
  MANIFEST_RESPONSES = 1,
} MANIFEST_RECORD_KINDS;

// Results of the coding functions besides 0 and zlib's own (negative) codes.
constexpr int MANIFEST_RC_OK = 0;
constexpr int MANIFEST_RC_NO_BUFFER = -4;       // no output element, or no memory (Z_MEM_ERROR)
constexpr int MANIFEST_RC_MALFORMED = -100;     // a received record or stream is malformed
constexpr int MANIFEST_RC_BAD_VERSION = -101;   // a received record has an unknown version
constexpr int MANIFEST_RC_TOO_LONG = -102;      // a record to send does not fit a record
constexpr int MANIFEST_RC_BAD_ARGUMENT = -103;  // a null context or unusable item

// Message ids reported through the message block.
constexpr unsigned MANIFEST_MSG_NO_MEMORY = 41200;     // no memory for a context or item
constexpr unsigned MANIFEST_MSG_DESC_VERSION = 41201;  // "ver='%d'"
constexpr unsigned MANIFEST_MSG_RESP_DEFLATE = 41202;  // "error='%d'"
constexpr unsigned MANIFEST_MSG_RESP_VERSION = 41203;  // "ver='%d'"
constexpr unsigned MANIFEST_MSG_DESC_DEFLATE = 41204;  // "error='%d'"
constexpr unsigned MANIFEST_MSG_RESP_INFLATE = 41206;  // "error='%d'"
constexpr unsigned MANIFEST_MSG_DESC_INFLATE = 41207;  // "error='%d'"
constexpr unsigned MANIFEST_MSG_MALFORMED = 41208;     // "kind='%s' reason='%s'"

// ---- Items --------------------------------------------------------------------------------

// Item flags (ftb_flags).
constexpr uint32_t FTB_FLAG_LISTED = 0x0001;         // placed on a list / local file exists
constexpr uint32_t FTB_FLAG_SYNC_DIR = 0x0040;       // the descriptor carried the sync mark
constexpr uint32_t FTB_FLAG_IN_USE = 0x0080;         // the existing local file is in use
constexpr uint32_t FTB_FLAG_RESUME = 0x0200;         // a valid checkpoint was found
constexpr uint32_t FTB_FLAG_FINISHED = 0x0800;       // the disposition is final
constexpr uint32_t FTB_FLAG_NULL_TRANSFER = 0x1000;  // null-transfer item
constexpr uint32_t FTB_FLAG_CHKPT_RESET = 0x2000;    // resume offset reset by an end-block test
constexpr uint32_t FTB_FLAG_NO_PERMISSION = 0x4000;  // failed for lack of permission
// Upload only, never on the wire: the source changed while it was sent (not sent again in this
// attempt), and a source that could not be read or listed (never sent; failed in every attempt).
constexpr uint32_t FTB_FLAG_SOURCE_CHANGED = 0x00010000;
constexpr uint32_t FTB_FLAG_UNREADABLE = 0x00020000;
// Received descriptor: bytes other than zero follow the name's NUL before the link text, the
// folder data or the record's end, i.e. the name as sent holds a NUL of its own.
constexpr uint32_t FTB_FLAG_NAME_HOLDS_NUL = 0x8000;

// Item dispositions (ftb_disposition): decisions, then final states.
typedef enum FTB_DISPOSITIONS {
  FTB_DISP_NEW = 0,
  FTB_DISP_SKIP = 1,
  FTB_DISP_SEND = 2,
  FTB_DISP_DELETE = 3,
  FTB_DISP_ERROR = 4,
  FTB_DISP_SYNC = 5,  // a received synchronisation record (ignored)
  FTB_DISP_NO_ACTION = 6,
  FTB_DISP_SEND_ATTRIBUTES = 7,
  FTB_DISP_SKIP_OTHER = 8,
  FTB_STATE_TRANSFERRED = 10,
  FTB_STATE_SKIPPED = 11,
  FTB_STATE_DELETED = 12,
  FTB_STATE_FAILED = 13,
  FTB_STATE_FAILED_ANSWER = 14,
  FTB_STATE_FINISHED = 15,
  FTB_STATE_SKIPPED_OTHER = 16,
} FTB_DISPOSITIONS;

// Special processing of a download item (ftb_special_processing).
typedef enum FTB_SPECIAL_PROCESSING {
  FTB_SPECIAL_NORMAL = 1,
  FTB_SPECIAL_DIR_OVER_FILE = 2,
  FTB_SPECIAL_FILE_OVER_DIR = 3,
  FTB_SPECIAL_DIR_CREATED = 4,
  FTB_SPECIAL_DIR_FAILED = 5,
} FTB_SPECIAL_PROCESSING;

// What is known of one file or folder. Every text and the folder data are malloc'd and owned
// by the item (manifest_ftb_free frees them with free()); a caller replacing one frees the old
// value and stores a malloc'd one.
typedef struct file_header {
  short file_hdr_version;       // record version it came from (1)
  unsigned short file_mode;     // POSIX type and permission bits
  char* file_mapped_name;       // name in the manifest, or null (then file_name is sent)
  char* file_linkdata;          // symbolic-link text, or null
  unsigned file_ex_attributes;  // extended attributes
  double file_size;             // bytes
  int64_t file_atime;           // seconds since the epoch
  int64_t file_mtime;           // seconds since the epoch
  unsigned file_crc;            // CRC field (0 here)
  char* file_owner;             // never filled on this platform (ownership is not sent)
  char* file_group;             // never filled on this platform
  void* file_dacl;              // never filled on this platform
  unsigned file_dacl_len;
  void* file_sacl;            // never filled on this platform
  uint8_t* file_dirinfo;      // opaque folder data, or null
  unsigned file_dirinfo_len;  // its length
  int file_device_id;
  double file_inode_number;
  unsigned short file_nlinks;
  short file_is_directory_link;
  int file_chkpt_candidate;  // non-zero: a regular file that may resume
  char* file_name;           // local path
} file_header;

// End-block information: the digest of a stretch of a work file, sent with a version 2
// response so that the sender can check a resume point. Kept in host order; serialised
// big-endian.
typedef struct end_block_info {
  int64_t eb_offset;                 // first byte of the end block
  uint32_t eb_len;                   // its length
  uint32_t eb_digest_type;           // SHA1_END_BLK_DIGEST_TYPE
  uint8_t eb_digest[EB_DIGEST_MAX];  // the digest, zero-filled after its length
} end_block_info;

// One manifest item, owned by whichever list holds it.
typedef struct file_trans_block {
  struct file_trans_block* ftb_next;  // list link
  int ftb_attempts;                   // earlier attempts that sent data for this item
  int ftb_retries;                    // sends in this attempt
  int ftb_seq;                        // sequence in manifest order (-1: a sync record)
  uint32_t ftb_flags;                 // FTB_FLAG_*
  uint8_t ftb_stream_id;
  uint8_t ftb_special_processing;  // FTB_SPECIAL_PROCESSING
  uint8_t ftb_disposition;         // FTB_DISPOSITIONS
  double ftb_chkpt_offset;         // byte offset at which sending resumes
  uint64_t ftb_bytes_transferred;
  uint64_t ftb_bytes_skipped;
  int ftb_open_flags;
  unsigned ftb_orig_attributes;  // mode of the existing local file
  char* ftb_preserve_name;       // malloc'd text or null
  file_header ftb_header;
  end_block_info* ftb_end_blk_info;  // malloc'd, or null
} file_trans_block;

// A received file response, decoded to host order. Version 1 responses leave the end-block
// fields zero.
typedef struct file_response_v2 {
  uint16_t fresp_length;  // 16 or 64
  uint8_t fresp_disp;     // FILE_DISPOSITION_CODES (not checked here)
  uint8_t fresp_version;  // 1 or 2
  int32_t fresp_sequence;
  int64_t fresp_chkpt_offset;  // >= 0
  int64_t eb_offset;           // >= 0 (version 2)
  uint32_t eb_len;
  uint32_t eb_digest_type;
  uint8_t eb_digest[EB_DIGEST_MAX];
} file_response_v2;

// Contents of a download checkpoint file: the native record, written and read as raw bytes.
typedef struct chkpt_info {
  int chkp_device_id;
  time_t ckpt_mtime;
  double ckpt_size;
  double ckpt_inode_number;
  unsigned ckpt_crc;
  char chpt_file_name[CHKPT_NAME_SIZE];  // the work file's path
} chkpt_info;
static_assert(sizeof(chkpt_info) == CHKPT_INFO_SIZE, "checkpoint record layout");
static_assert(offsetof(chkpt_info, chpt_file_name) == CHKPT_MIN_VALID_READ,
              "checkpoint name offset");

// ---- Routines supplied by the caller --------------------------------------------------------

// Buffer routine: hands output elements on and supplies new ones.
//   REQ_NEW_BUFFER: takes `filled` (null: nothing to hand on) and returns a new element whose
//     de_type the routine has set, or null when none can be had (the transfer is over).
//   REQ_LAST_BUFFER: takes `filled` (sending it when its length is non-zero, else releasing
//     it); the result is ignored.
// The routine always takes ownership of `filled`, whatever it returns. Before handing an
// element on, the coding layer has set its de_length and deb_length to the bytes written.
typedef data_element_buffer* (*MANIFEST_BUFFER_RTN)(void* rtnCtx, int requestCode,
                                                    data_element_buffer* filled);
// Per-descriptor routine: receives each decoded item and always takes ownership of it. 0 goes
// on; any other value stops the decoding and is returned by the inflate call.
typedef int (*FILE_DESCRIPTOR_RTN)(void* rtnCtx, file_trans_block* item);
// Per-response routine: receives each decoded response (valid during the call). 0 goes on;
// any other value stops the decoding and is returned by the inflate call.
typedef int (*FILE_RESPONSE_RTN)(void* rtnCtx, const file_response_v2* response);

// ---- The context ----------------------------------------------------------------------------

typedef struct manifest_buffer {
  int mb_room;  // free bytes after the data
  int mb_used;  // bytes held
  uint8_t mb_data[MANIFEST_BUFFER_SIZE];
} manifest_buffer;

// One per manifest stream direction: deflates the records it sends and inflates the records it
// receives. Not copyable or movable (the zlib streams point into it).
typedef struct manifest_context {
  data_element_buffer* mnfst_deflate_deb;  // current output element, held by the context
  z_stream mnfst_deflate_stream;
  manifest_buffer mnfst_inflate_buffer;
  z_stream mnfst_inflate_stream;
  int mnfst_fresp_rc;               // last result of the per-response routine
  int mnfst_fdesc_rc;               // last result of the per-descriptor routine
  MIOB* mnfst_miob;                 // not owned; may be null
  int mnfst_preserveOwnershipInfo;  // always 0 here
  uint8_t mnfst_serial_buffer[MANIFEST_SERIAL_SIZE];
  int batch_size;           // records per flush of the output element
  int current_batch_count;  // records deflated since the last flush
  // Bookkeeping of this implementation.
  int mnfst_deflate_used;   // bytes written into mnfst_deflate_deb
  int mnfst_inflate_ended;  // the received stream reached its end
  int mnfst_inflate_error;  // sticky result after a decoding error (0: none)
  int mnfst_deflate_error;  // sticky result after a deflate error (0: none)
} manifest_context;

// ---- Context life --------------------------------------------------------------------------

// A new context with both zlib streams ready (level MANIFEST_ZLIB_LEVEL). miob is kept (not
// owned) for messages and traces; preserveOwnership is stored and ignored; a batchSize below 1
// counts as 1. On failure reports message 41200 and returns null. Any thread.
[[nodiscard]] manifest_context* manifest_init(MIOB* miob, int preserveOwnership, int batchSize);
// Ends both streams and frees the context (null: nothing). An output element still held in
// mnfst_deflate_deb is not freed: it belongs to its pool, so hand it on or release it first
// (manifest_flush, or a finish), or take it out of the field.
void manifest_term(manifest_context* ctx);

// ---- Sending -------------------------------------------------------------------------------

// Serialises one item: a file descriptor when its disposition is 0 (new) or 2 (send), else a
// synchronisation record; the name is file_mapped_name, else file_name. Writes at most `room`
// bytes to out and returns the record length (a multiple of 8), or MANIFEST_RC_TOO_LONG when
// the record would exceed `room` or MANIFEST_BUFFER_SIZE, or MANIFEST_RC_BAD_ARGUMENT for a
// null item or an item without a name. Times are sent as 32-bit seconds (clamped to
// 0..2^32-1) and the size as a signed 64-bit count (negative sizes as 0).
int manifest_serialize_file_descriptor(const file_trans_block* item, uint8_t* out, size_t room);

// The response code for an item: disposition 1 -> SKIPFILE, 2 -> SENDFILE (DONEFILE when the
// item carries FTB_FLAG_FINISHED), 3/4/5/6 -> SKIPFILE_ERROR, 7 -> SENDATTRIBUTES,
// 8 -> SKIPFILE, anything else -> SKIPFILE_ERROR.
int manifest_response_code(const file_trans_block* item);
// Trace name of a response code: "sendfile", "sendattributes", "skipfile", "skipfile_error",
// "donefile", or "bad disposition code".
const char* manifest_response_code_name(int code);

// Serialises a response record from its decoded form: 16 bytes for version 1, 64 for
// version 2 (resp->fresp_length is ignored). Returns the length, MANIFEST_RC_TOO_LONG when
// room is too small, MANIFEST_RC_BAD_ARGUMENT for another version or null arguments.
int manifest_encode_file_response(const file_response_v2* resp, uint8_t* out, size_t room);

// Deflates one serialised record (sync flush) into the current output element, handing full
// elements on through rtn (REQ_NEW_BUFFER) and taking new ones; after every batch_size
// records the element is flushed (manifest_flush). With record null or length 0 it finishes
// the stream instead: the remaining output goes into elements, the last is handed on with
// REQ_LAST_BUFFER, and the stream is reset for a new manifest.
// Returns 0; MANIFEST_RC_NO_BUFFER when rtn gives no element; MANIFEST_RC_TOO_LONG for a
// record longer than MANIFEST_BUFFER_SIZE; MANIFEST_RC_BAD_ARGUMENT for null arguments; or a
// zlib error code (reported as message 41204 or 41202 by kind). After a failure the stream
// is unusable and every later call returns the same code.
int manifest_deflate_record(manifest_context* ctx, const uint8_t* record, int length, int kind,
                            MANIFEST_BUFFER_RTN rtn, void* rtnCtx);

// Serialises (manifest_serialize_file_descriptor) and deflates one item, or finishes the
// stream when item is null. Results as manifest_deflate_record.
int manifest_deflate_file_descriptor(manifest_context* ctx, const file_trans_block* item,
                                     MANIFEST_BUFFER_RTN rtn, void* rtnCtx);
// Builds the response for an item (code from manifest_response_code, version 2 with the
// item's end-block information when it has one, else version 1; sequence and resume offset
// from the item) and deflates it, or finishes the stream when item is null.
int manifest_deflate_file_response(manifest_context* ctx, const file_trans_block* item,
                                   MANIFEST_BUFFER_RTN rtn, void* rtnCtx);

// Hands the current output element on (REQ_NEW_BUFFER) unless it holds fewer than
// MANIFEST_FLUSH_MINIMUM bytes, tracing "Flushing manifest element with %d manifest items"
// or "Skipping manifest element flush because there is not enough output data". The new
// element, if any, becomes current. Returns 0, or MANIFEST_RC_BAD_ARGUMENT.
int manifest_flush(manifest_context* ctx, MANIFEST_BUFFER_RTN rtn, void* rtnCtx);

// ---- Receiving ------------------------------------------------------------------------------

// Inflates one received DE_MANIFEST_INFO element (its payload, de_get_length bytes) and hands
// every complete descriptor, as a new item, to rtn; a partial record is kept for the next
// element. A synchronisation record becomes an item with disposition FTB_DISP_SYNC and
// sequence -1. A decoded item has file_mapped_name and file_name both set to the received
// name. With element null, or of length 0, the stream ends: a record left incomplete is an
// error, a stream the peer never finished is accepted, and the context is ready for a new
// stream.
// Returns 0, or: the routine's non-zero result; MANIFEST_RC_MALFORMED (message 41208);
// MANIFEST_RC_BAD_VERSION (message 41201 "ver='%d'"); MANIFEST_RC_NO_BUFFER for no memory
// (message 41200); a zlib error (message 41207). After a failure every later call returns the
// same code.
int manifest_inflate_file_descriptors(manifest_context* ctx, const data_element_buffer* element,
                                      FILE_DESCRIPTOR_RTN rtn, void* rtnCtx);
// The same for DE_MANIFEST_RESP elements: each response is decoded and handed to rtn.
// An unknown version gives MANIFEST_RC_BAD_VERSION (message 41203 "ver='%d'"), a zlib error
// message 41206.
int manifest_inflate_file_responses(manifest_context* ctx, const data_element_buffer* element,
                                    FILE_RESPONSE_RTN rtn, void* rtnCtx);

// ---- Items and files ------------------------------------------------------------------------

// A new item (sequence seq, disposition 0, file_name a copy of name, header version 1) with
// its header filled from *st (mode, size, times, device, inode, links, extended attributes;
// st null leaves them zero). Null when memory is short or name is null.
[[nodiscard]] file_trans_block* manifest_ftb_allocate(const char* name, int seq,
                                                      const vuz_stat* st);
// Frees the item, its texts, its folder data and its end-block information (null: nothing).
// Does not follow ftb_next.
void manifest_ftb_free(file_trans_block* item);

// Digest (digestName, e.g. "SHA1") of `length` bytes of fileName starting at `offset`, read
// through the file functions of `io` (null: the defaults). digest must hold EVP_MAX_MD_SIZE
// bytes. Returns the digest length, or -1 with errno set: the file cannot be opened or read,
// offset is negative or beyond the end, the file ends before offset + length (EINVAL), or the
// digest is unknown (EINVAL). Any thread.
int manifest_get_message_digest(const char* fileName, const char* digestName, int length,
                                unsigned char* digest, double offset,
                                const cte_file_io_interface* io = nullptr);

// Reads a checkpoint file (directly, never through a file-function table: it is local
// metadata). The record is zeroed first and its name always ends in a NUL, whatever the file
// holds. Returns 1 when more than CHKPT_MIN_VALID_READ bytes were read (the record may be
// compared), 0 when fewer were, -1 when the file cannot be opened or read (errno set).
int manifest_read_chkpt_info(const char* chkptFileName, chkpt_info* info);

#endif  // FERRYBOX_ENGINE_MANIFEST_RTNS_HPP
