// Inside the data channel and the streams: the pieces cte_data_channel.cpp,
// cte_data_elements.cpp, cte_data_receive.cpp, cte_stream_send.cpp and cte_streams.cpp share.
// Not for use outside these files (and their unit tests).
//
// Locks: the data lock guards the streams, the received-element queue and the fields below
// unless a comment says otherwise. No function here holds the data lock across file I/O or an
// event wait.
#ifndef FERRYBOX_ENGINE_CTE_DATA_INTERNAL_HPP
#define FERRYBOX_ENGINE_CTE_DATA_INTERNAL_HPP

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/cte_session_internal.hpp"

// The streams' own state, made by streams_init and freed by streams_term.
struct cte_streams_private {
  int inputEnabled;      // activation switched the data channel's input on
  int ioBusy[2];         // the stream's work thread is in file I/O without the data lock
  int ioWaiters;         // threads waiting for ioBusy to clear
  EVENT_ID ioDoneEvent;  // posted when a stream's file I/O ends and someone waits
  double recvBase[2];    // download: file offset of the first byte received in this try
  int sendOwnsFile[2];   // upload: the work thread opened str_fileFd itself
  double sendBase[2];    // upload: file offset of the first byte sent in this try
  int inputWaitMs;       // how long the threads wait before re-checking (ms)
  // The data channel's input ended (CTE_INPUT_END_KINDS) while the attempt was active; the data
  // element thread acts on it once it has handled every element queued before it.
  int inputEnd;     // recorded and not yet taken by the data element thread
  int inputEndErr;  // the read error's number (CTE_INPUT_READ_ERROR)
  int inputEnded;   // an end was recorded (once per session)
  // Guards the received-element queue (CTEData's cs_debQueueHead and cs_debQueueTail) on its
  // own, so that the channel's reader queues elements without the data lock: the data element
  // thread and the reader then never wait for each other behind the data lock. A leaf lock: no
  // other lock is taken while it is held.
  std::mutex inputQueueLock;
};

// How the data channel's input ended.
enum CTE_INPUT_END_KINDS {
  CTE_INPUT_OPEN = 0,
  CTE_INPUT_END_OF_FILE = 1,
  CTE_INPUT_READ_ERROR = 2,
};

// Largest payload of one element, and of the text in a text element (NUL counted).
constexpr int CTE_DE_TEXT_ROOM = DE_MAX_PAYLOAD;
// Elements a sender enqueues per turn.
constexpr int CTE_SEND_BURST = 32;
// The session's pool sizes.
constexpr int CTE_POOL_INPUT = 32;
constexpr int CTE_POOL_OUTPUT = 32;

// The text of a received text element: its payload up to the first NUL, never beyond
// de_length (a payload without a NUL is taken whole). Never reads past the element.
std::string de_payload_text(const data_element_buffer* debp);
// The first blank-separated word of text, and what follows the first blank.
std::string de_first_word(const std::string& text);
std::string de_after_first_blank(const std::string& text);
// Whole-text decimal parses (optional trailing blanks; nothing else). false: not a number or
// out of range.
bool de_parse_seq(const std::string& word, int& out);
bool de_parse_count(const std::string& word, int64_t& out);

// "Received a complete ..." / "Enqueuing a ..." traces with the payload text line.
void trace_data_element(cte_session_blk* s, const char* what, const data_element_buffer* debp,
                        int streamId);

// Stamps the element (type, stream id of str, big-endian length deb_length, outgoing sequence),
// traces it and hands it to the data channel. Takes the buffer in every case: 1 queued, 0 not
// (released: transfer complete, no channel, channel refused). Caller may hold the data lock.
int send_element(stream* str, data_element_buffer* debp, int type);
// An output buffer (forced or not) whose release events are both streams' work events; null
// when none (non-forced) or no pool. Caller may hold the data lock.
data_element_buffer* allocate_output(cte_session_blk* s, int force);

// Appends a complete received element to the queue (the data channel's reader). Does not post
// the queue event. Any lock or none may be held.
void queue_input(cte_session_blk* s, data_element_buffer* debp);
// Takes the next received element off the queue (null when empty). The data element thread
// holds the data lock around it (an end of the input is taken under that lock once the queue
// is empty); the queue itself has its own lock.
data_element_buffer* dequeue_input(cte_session_blk* s);
// Elements in the received queue now (for traces).
int queued_input_count(cte_session_blk* s);
// Returns a received element to the pool and, when the input was stalled, switches the data
// channel's input on again and makes it look at what is already buffered. No lock needed.
void release_input(cte_session_blk* s, data_element_buffer* debp);

// The stream's current item, detached from it (fd, work path, checkpoint flag) so that its
// finishing can run without the data lock.
struct detached_item {
  file_trans_block* item = nullptr;
  int fd = -1;
  char* workFilename = nullptr;  // malloc'd
  int chkpoint = 0;
  int direction = 0;
};
// Detaches the current item and sets STR_IDLE. Waits (releasing the data lock) while the
// stream's work thread is in file I/O. Caller holds the data lock exactly once.
detached_item detach_stream_item_locked(stream* str);
// Closes the file and finishes the detached item as `code` says. Caller holds no lock.
void finish_detached_item(cte_session_blk* s, detached_item& d, int code);
// Waits until stream `id`'s work thread is out of file I/O. Caller holds the data lock once.
void wait_stream_io_idle_locked(cte_session_blk* s, int id);

// Download: prepares the stream's item for receiving (work file, checkpoint). RECV_SEND,
// RECV_DONE or RECV_ERROR. Caller holds no lock.
int prepare_to_receive_file(stream* str, file_trans_block* item);
// The download handlers of the data element thread for stream 1 elements (caller holds no
// lock). Each returns 0, or the completion code to terminate with.
int receive_setloc(stream* str, const data_element_buffer* debp);
int receive_data(stream* str, const data_element_buffer* debp);
int receive_terminator(stream* str, const data_element_buffer* debp);

// The data element thread (argument: the session).
int data_element_thread(void* session);

// An end of file or read error on the data channel in data mode ends the attempt only after the
// data element thread has handled every element received before it (a file-complete answer
// among them), as if the end were the last element of the queue. The channel's handler records
// the end (cte_streams_private::inputEnd) and wakes the thread; the thread calls
// data_channel_input_ended once the queue is empty. A cancel or a control channel failure in the
// meantime still ends the attempt at once (the thread stops at the transfer's completion and
// drops what is left).
//
// Ends the attempt for the end of the data channel's input (CTE_INPUT_END_KINDS): completion 41,
// after message 41112 for a read error; past the active phase (transfer complete, waiting for
// the server's completion, channel terminating) it is only traced. Caller holds no lock or only
// the data lock.
void data_channel_input_ended(cte_session_blk* s, int kind, int err);
// For a thread about to wait for a free output buffer: on the data element thread, a recorded
// end of the input is acted on now (the elements still queued are dropped), because a channel
// whose peer has gone may never release one. Elsewhere (or with no end recorded) nothing
// happens. Caller holds no lock.
void data_input_end_before_output_wait(cte_session_blk* s);
// The upload work thread of the file stream (argument: the stream).
int stream_work_thread(void* streamArg);

// Adds to the statistics under the stats lock (never called with the lists lock held).
void stats_add_bytes(cte_session_blk* s, uint64_t transferred, uint64_t nwsent, uint64_t nwrecvd);

#define CTE_MIOB_WARN(miob, msgId, ...)                                                     \
  do {                                                                                      \
    const MIOB* miobw_ = (miob);                                                            \
    if (miobw_ != nullptr && miobw_->errorRtn != nullptr)                                   \
      miobw_->errorRtn(miobw_->errorCtx, (msgId), SEV_WARN, nullptr, nullptr, __VA_ARGS__); \
  } while (0)

#endif  // FERRYBOX_ENGINE_CTE_DATA_INTERNAL_HPP
