#pragma once

// The server's side of a data channel once it carries elements: the manifest exchange on
// stream 0 and the files on stream 1, for an upload (the client sends files, the peer stores
// them in the bucket) or a download (the peer serves files from the bucket).
//
// DataChannelCore is the whole conversation as a state machine without sockets: it takes one
// received element at a time and says what to send; on a download it also produces the
// elements the peer sends on its own (pump). It reads and writes the bucket. The manifest
// records are coded with the engine's peer-neutral codec (engine/manifest_rtns.hpp).
//
// Upload, per descriptor: a folder is created and answered DONEFILE; a regular file is
// answered SENDFILE (offset 0, or, when an earlier attempt left a work file shorter than the
// file, that work file's size with the SHA-1 of its last bytes, version 2); anything else, or
// a name the bucket refuses, SKIPFILE_ERROR. File bytes go to "#work_file#<name>" next to the
// target and are renamed onto it when the terminator's count matches; then FILE_COMPLETE.
// Download: every requested name (and everything below a requested folder) is described, the
// files answered SENDFILE are sent in order, the next one as soon as the last one's terminator
// is out (at most kSendWindow of them waiting for the client's answer), as the client sends an
// upload. Each waits for its FILE_COMPLETE (or the client's skip, done or abort: an aborted file
// is acknowledged and sent again next); finished() then says "slave_done" is due.
//
// Threads: one thread uses a core at a time.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bucket.hpp"
#include "data_elements.hpp"

struct manifest_context;

namespace ferrybox::testpeer {

enum class TransferRole { Unknown, Upload, Download };

struct DataChannelSetup {
  TransferRole role = TransferRole::Unknown;
  std::vector<std::string> folder;     // upload: bucket folder that receives the files;
                                       // download: bucket folder the requested names are in
  std::vector<std::string> requested;  // download: the requested names, as the client gave them
  // Scripted faults.
  std::optional<int> abortFile;             // abort this sequence once, after its first data
  std::optional<int64_t> resumeOffset;      // upload: answer every regular file with this offset
  bool dropAfterManifest = false;           // ask the shell to drop both channels after the
                                            // manifest exchange
  int retries = 3;                          // download: sends of one file before it is given up
  std::optional<int64_t> dropAfterBytes;    // ask the shell to drop this channel once this many
                                            // file bytes were received (upload) or sent (download)
  std::vector<std::string> skipNames;       // upload: descriptors answered SKIPFILE
  std::vector<std::string> skipErrorNames;  // upload: descriptors answered SKIPFILE_ERROR
  std::vector<std::string> extraNames;      // download: names described after the bucket's
                                            // items, verbatim (may hold "..", "/", NUL), each a
                                            // file holding kExtraContent
};

// What a file described by an extra name holds.
inline constexpr std::string_view kExtraContent = "outside the destination\n";

struct DataChannelCounts {
  uint64_t bytesReceived = 0;  // upload: file bytes received
  uint64_t bytesSent = 0;      // download: file bytes sent
  int filesStored = 0;         // upload: files renamed onto their target
  int foldersMade = 0;         // upload: folders created
  int itemsDescribed = 0;      // descriptors sent (download) or received (upload)
  int itemsFinished = 0;       // download: items done (sent, skipped or given up)
  int itemsFailed = 0;         // download: items given up
  int filesSent = 0;           // download: files the client acknowledged (complete or done)
};

class DataChannelCore {
 public:
  DataChannelCore(const Bucket& bucket, DataChannelSetup setup);
  ~DataChannelCore();
  DataChannelCore(const DataChannelCore&) = delete;
  DataChannelCore& operator=(const DataChannelCore&) = delete;

  // Handles one received element and appends what to answer to `out`. Returns false on a
  // protocol error (error() says which); the channel should then be closed.
  [[nodiscard]] bool onElement(const Element& e, std::vector<Element>& out);
  // Download: appends the next elements the peer sends on its own (the manifest at the start,
  // then file data, at most one data element per call). Returns whether anything was added.
  // Returns false at once on an upload.
  [[nodiscard]] bool pump(std::vector<Element>& out);
  // Download: gives a sent data element's payload back, so the next one needs no new buffer.
  void recycle(std::string&& payload) { spare_ = std::move(payload); }
  // Download: there is nothing more to send until an answer arrives.
  [[nodiscard]] bool waiting() const;
  // The manifest exchange is over and every item is finished (download: sent, skipped or
  // given up; upload: stored, refused or answered without data).
  [[nodiscard]] bool finished() const;
  // Both manifest terminators were exchanged.
  [[nodiscard]] bool manifestDone() const { return manifestInDone_ && manifestOutDone_; }
  // The drop-after-manifest fault is due.
  [[nodiscard]] bool dropRequested() const { return setup_.dropAfterManifest && manifestDone(); }
  // The drop-after fault is due: the channel should be closed once what was handed out is
  // sent. From then on received elements are ignored and nothing more is produced.
  [[nodiscard]] bool dropDue() const { return dropDue_; }

  // The bytes this channel moved per file: received (upload) or sent (download), and the
  // offset the first of them belongs at (the resume offset of this connection).
  struct FileBytes {
    int seq = 0;
    std::string name;
    bool received = false;
    int64_t bytes = 0;
    int64_t offset = 0;
  };
  // Every file that was activated on this channel, in sequence order.
  [[nodiscard]] std::vector<FileBytes> fileBytes() const;
  [[nodiscard]] const DataChannelCounts& counts() const { return counts_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  // Human-readable notes of what happened (stored, refused, aborted...), taken by the shell
  // for its log.
  [[nodiscard]] std::vector<std::string> takeNotes();

  struct Item {
    int seq = 0;
    std::vector<std::string> path;  // upload: target in the bucket; download: source
    std::string name;               // manifest name
    bool folder = false;
    int64_t size = 0;
    int64_t mtime = 0;
    enum class State { Described, Send, Active, Done } state = State::Described;
    int64_t offset = 0;  // resume offset (answer sent / received)
    int sends = 0;
    int64_t moved = 0;         // file bytes received or sent on this channel
    int64_t firstOffset = -1;  // where the first of them belongs
    bool extra = false;        // download: described from an extra name, served kExtraContent
  };

 private:
  bool fail(std::string why);
  void note(std::string text) { notes_.push_back(std::move(text)); }
  // Changes an item's state, keeping doneItems_ true.
  void setState(Item& item, Item::State state);
  // Moves the elements the codec handed on to `out`.
  void emitManifest(std::vector<Element>& out);
  // Upload.
  bool onDescriptorElement(const Element& e, std::vector<Element>& out);
  bool answerDescriptor(Item item);
  bool onUploadFileElement(const Element& e, std::vector<Element>& out);
  void closeCurrent();
  // Download.
  void describeTree(std::vector<Element>& out);
  // Describes the extra names after the bucket's items; returns false after fail().
  bool describeExtras(int& seq);
  bool onResponseElement(const Element& e, std::vector<Element>& out);
  bool onDownloadFileElement(const Element& e, std::vector<Element>& out);
  void finishItem(Item& item, bool failed);
  bool startNextFile(std::vector<Element>& out);
  // The item's terminator went out: it waits for the client's answer; the next may start.
  void sent(Item& item);
  // Takes `seq` off the unanswered list; false when it is not there.
  bool takeUnanswered(int seq);
  // An aborted item is sent again next, or given up after its last send.
  void retryOrGiveUp(Item& item);

  const Bucket& bucket_;
  FolderCache folders_;  // the folder of the last file opened, stored or renamed
  DataChannelSetup setup_;
  DataChannelCounts counts_;
  std::string error_;
  std::vector<std::string> notes_;
  manifest_context* manifest_ = nullptr;
  std::vector<Element> manifestOut_;  // elements handed on by the codec
  bool manifestActivated_ = false;
  bool manifestInDone_ = false;   // the client's terminator arrived
  bool manifestOutDone_ = false;  // ours was sent
  std::map<int, Item> items_;
  std::size_t doneItems_ = 0;             // items in state Done
  std::vector<Item> pendingDescriptors_;  // filled by the codec's callback
  bool abortPlayed_ = false;
  bool dropDue_ = false;

  // The file on stream 1.
  int currentSeq_ = -1;
  int fd_ = -1;
  int64_t position_ = 0;
  int64_t attemptBytes_ = 0;
  bool truncatePending_ = false;
  bool awaitingAckAbort_ = false;
  bool dataStarted_ = false;
  // Download.
  bool described_ = false;
  std::deque<int> sendQueue_;
  std::string spare_;  // a recycled payload buffer
  // Files whose terminator was sent and that wait for the client's answer, oldest first. The
  // next file goes out without waiting for them, up to kSendWindow of them.
  std::deque<int> unanswered_;
  static constexpr std::size_t kSendWindow = 64;
};

}  // namespace ferrybox::testpeer
