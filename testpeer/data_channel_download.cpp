/*
 * Serves the download side of a data channel. On its first call pump() describes each requested
 * bucket item and each extra name into the manifest. onResponseElement() decodes the client's
 * answers and queues the files answered SENDFILE, with any resume offset it grants. Later pump()
 * calls send the queued files one at a time on stream 1 as data chunks, each closed by a
 * terminator. onDownloadFileElement() then settles each file from the client's completion, skip or
 * abort. items_, sendQueue_, unanswered_ and the current-file fields (currentSeq_, fd_, position_)
 * carry the state between these calls, and at most kSendWindow terminated files may wait for an
 * answer.
 */
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "data_channel.hpp"
#include "data_channel_codec.hpp"

namespace ferrybox::testpeer {

using namespace detail;

namespace {

// The codec calls this once per decoded response; ctx is the vector onResponseElement passes in,
// and each response is copied into it.
int responseCallback(void* ctx, const file_response_v2* response) {
  static_cast<std::vector<file_response_v2>*>(ctx)->push_back(*response);
  return 0;
}

}  // namespace

// ---- Download -------------------------------------------------------------------------------

void DataChannelCore::describeTree(std::vector<Element>& out) {
  // Descriptors pass through the codec into manifestOut_ via the sink and reach `out` only in
  // emitManifest at the end, after this activation. On an early fail() no terminator is added and
  // manifestOutDone_ stays false.
  out.push_back(textElement(DE_ACTIVATE_MANIFEST, 0, ""));
  ManifestSink sink{&manifestOut_, DE_MANIFEST_INFO};
  // Removes duplicates by bucket path across requests: when both "a" and "a/b" are requested, the
  // entries under a/b are described once, named after the first request that reached them.
  std::set<std::vector<std::string>> seen;
  int seq = 0;
  for (const std::string& request : setup_.requested) {
    std::string why;
    // A request that does not split, or splits to nothing, is only noted and skipped; it does not
    // fail the channel.
    auto req = splitBucketFolder(request, why);
    if (!req || req->empty()) {
      note("request '" + request + "' refused: " + (req ? "empty" : why));
      continue;
    }
    std::vector<std::string> base = setup_.folder;
    base.insert(base.end(), req->begin(), req->end());
    const std::vector<Bucket::Entry> entries = bucket_.walk(base);
    if (entries.empty())
      note("request '" + request + "' not in the bucket");
    for (const Bucket::Entry& entry : entries) {
      if (!seen.insert(entry.path).second)
        continue;
      // The manifest name is the request's parts followed by the entry's path beyond base. With
      // folder {"out"} and request "docs", entry {"out","docs","a.txt"} is named from
      // {"docs","a.txt"}.
      std::vector<std::string> nameParts = *req;
      nameParts.insert(nameParts.end(), entry.path.begin() + static_cast<long>(base.size()),
                       entry.path.end());
      Item item;
      // Sequences run from 0 in description order; describeExtras continues from the same counter.
      item.seq = seq++;
      item.path = entry.path;
      item.name = joinBucketName(nameParts);
      item.folder = S_ISDIR(entry.st.st_mode);
      item.size = item.folder ? 0 : static_cast<int64_t>(entry.st.st_size);
      item.mtime = entry.st.st_mtime;
      vuz_stat vs{};
      // vuz_stat takes narrower fields, so mode, link count and device are cast down.
      vs.dst_mode = static_cast<uint16_t>(entry.st.st_mode);
      vs.dst_nlink = static_cast<uint16_t>(entry.st.st_nlink);
      vs.dst_dev = static_cast<int>(entry.st.st_dev);
      vs.dst_inode = static_cast<double>(entry.st.st_ino);
      vs.dst_size = static_cast<double>(item.size);
      vs.dst_atime = entry.st.st_atime;
      vs.dst_mtime = entry.st.st_mtime;
      file_trans_block* ftb = manifest_ftb_allocate(item.name.c_str(), item.seq, &vs);
      if (ftb == nullptr) {
        fail("no memory for a manifest item");
        return;
      }
      // Only regular files are marked as checkpoint candidates.
      ftb->ftb_header.file_chkpt_candidate = item.folder ? 0 : 1;
      const int rc = manifest_deflate_file_descriptor(manifest_, ftb, &manifestBuffer, &sink);
      manifest_ftb_free(ftb);
      if (rc != MANIFEST_RC_OK) {
        fail("cannot code a file descriptor (" + std::to_string(rc) + ")");
        return;
      }
      // An item is recorded only once its descriptor has been coded.
      ++counts_.itemsDescribed;
      items_.emplace(item.seq, std::move(item));
    }
  }
  if (!describeExtras(seq))
    return;
  // A null descriptor asks the codec to flush what it still holds for the descriptor stream.
  if (manifest_deflate_file_descriptor(manifest_, nullptr, &manifestBuffer, &sink) !=
      MANIFEST_RC_OK) {
    fail("cannot finish the descriptor stream");
    return;
  }
  emitManifest(out);
  out.push_back(textElement(DE_MANIFEST_TERMINATOR, 0, ""));
  // onResponseElement refuses responses until this is set.
  manifestOutDone_ = true;
}

// Each extra name becomes a regular-file item with no bucket path, sized to kExtraContent, and
// pump serves it from that text.
bool DataChannelCore::describeExtras(int& seq) {
  ManifestSink sink{&manifestOut_, DE_MANIFEST_INFO};
  for (const std::string& name : setup_.extraNames) {
    Item item;
    item.seq = seq++;
    item.name = name;
    item.size = static_cast<int64_t>(kExtraContent.size());
    item.mtime = 1700000000;
    item.extra = true;
    // The codec takes names as C strings: code the record with a stand-in of the same length,
    // then put the name's own bytes (NUL included) in place.
    std::string standIn = name;
    // NULs become '_' so that c_str() still spans the name's full length and the coded record has
    // room for every byte.
    std::replace(standIn.begin(), standIn.end(), '\0', '_');
    vuz_stat vs{};
    vs.dst_mode = 0100644;
    vs.dst_nlink = 1;
    vs.dst_size = static_cast<double>(item.size);
    vs.dst_atime = item.mtime;
    vs.dst_mtime = item.mtime;
    file_trans_block* ftb = manifest_ftb_allocate(standIn.c_str(), item.seq, &vs);
    if (ftb == nullptr)
      return fail("no memory for a manifest item");
    ftb->ftb_header.file_chkpt_candidate = 1;
    std::vector<uint8_t> record(MANIFEST_BUFFER_SIZE);
    const int length = manifest_serialize_file_descriptor(ftb, record.data(), record.size());
    manifest_ftb_free(ftb);
    if (length <= 0)
      return fail("cannot code the extra name '" + standIn + "'");
    // The raw name is copied over the record at FDESC_FIXED_LENGTH; since it has the same length
    // as the coded one, `length` stays valid.
    std::memcpy(record.data() + FDESC_FIXED_LENGTH, name.data(), name.size());
    // The edited record is coded as raw bytes, because the descriptor API would read the name as a
    // C string again.
    if (manifest_deflate_record(manifest_, record.data(), length, MANIFEST_DESCRIPTORS,
                                &manifestBuffer, &sink) != MANIFEST_RC_OK)
      return fail("cannot code the extra name '" + standIn + "'");
    // The note uses the copy without NULs, so the log line holds no NUL.
    note("described extra name '" + standIn + "'");
    ++counts_.itemsDescribed;
    items_.emplace(item.seq, std::move(item));
  }
  return true;
}

// Responses are accepted only between our terminator and the client's. Each one must name an item
// still in Described, so a second response for one sequence fails.
bool DataChannelCore::onResponseElement(const Element& e, std::vector<Element>& out) {
  (void)out;
  if (!manifestOutDone_ || manifestInDone_)
    return fail("manifest response outside the exchange");
  std::vector<file_response_v2> responses;
  int rc = 0;
  if (e.type == DE_MANIFEST_RESP) {
    const auto buffer = asBuffer(e);
    rc = manifest_inflate_file_responses(manifest_, buffer.get(), &responseCallback, &responses);
  } else if (e.type == DE_MANIFEST_TERMINATOR) {
    rc = manifest_inflate_file_responses(manifest_, nullptr, &responseCallback, &responses);
    manifestInDone_ = true;
  } else {
    return fail(std::string("unexpected '") + deb_type_to_text(e.type) +
                "' element on the manifest stream");
  }
  if (rc != MANIFEST_RC_OK)
    return fail("file responses do not decode (" + std::to_string(rc) + ")");
  for (const file_response_v2& r : responses) {
    auto it = items_.find(r.fresp_sequence);
    if (it == items_.end() || it->second.state != Item::State::Described)
      return fail("response for sequence " + std::to_string(r.fresp_sequence) +
                  " that is not waiting for one");
    Item& item = it->second;
    // Any answer other than SENDFILE finishes the item with no data; only SKIPFILE_ERROR counts it
    // as failed.
    if (r.fresp_disp != SENDFILE) {
      finishItem(item, r.fresp_disp == SKIPFILE_ERROR);
      continue;
    }
    setState(item, Item::State::Send);
    item.offset = 0;
    if (r.fresp_chkpt_offset > 0) {
      // Resume only where the client's end block matches our bytes.
      bool match = false;
      // The resume is checked only for a file with a version 2 response carrying a SHA-1 end-block
      // digest and ranges within the described size. For size 5000000, offset 3000000 and an end
      // block at 2000000 of length 1000000, the block ends at 3000000 and is checked against the
      // bucket file's own bytes.
      if (!item.folder && r.fresp_version == 2 && r.eb_digest_type == SHA1_END_BLK_DIGEST_TYPE &&
          r.fresp_chkpt_offset <= item.size &&
          r.eb_offset + static_cast<int64_t>(r.eb_len) <= item.size) {
        std::string why;
        const int fd = bucket_.openForRead(item.path, why, &folders_);
        uint8_t digest[EB_DIGEST_MAX];
        if (fd >= 0) {
          match = sha1Range(fd, r.eb_offset, r.eb_len, digest) &&
                  std::memcmp(digest, r.eb_digest, 20) == 0;
          ::close(fd);
        }
      }
      item.offset = match ? r.fresp_chkpt_offset : 0;
      note("client asks to resume '" + item.name + "' at " + std::to_string(r.fresp_chkpt_offset) +
           (match ? ": granted" : ": refused"));
      // A refused resume still needs "set location 0" so the client truncates its work file.
      if (!match)
        item.offset = -1;
    }
    // Files are queued in the order their responses arrive; pump sends them from the front.
    sendQueue_.push_back(item.seq);
  }
  return true;
}

// setState keeps doneItems_ in step, and finished() compares it with the item count.
void DataChannelCore::finishItem(Item& item, bool failed) {
  setState(item, Item::State::Done);
  ++counts_.itemsFinished;
  if (failed)
    ++counts_.itemsFailed;
}

// Makes the front of the queue the current file and activates stream 1 as "<seq> fast". A folder
// is terminated at once with count 0 and joins the unanswered list.
bool DataChannelCore::startNextFile(std::vector<Element>& out) {
  if (sendQueue_.empty())
    return false;
  Item& item = items_.at(sendQueue_.front());
  sendQueue_.pop_front();
  closeCurrent();
  currentSeq_ = item.seq;
  setState(item, Item::State::Active);
  const bool again = item.sends > 0;
  ++item.sends;
  out.push_back(textElement(DE_STREAM_ACTIVATE, 1, std::to_string(item.seq) + " fast"));
  if (item.folder) {
    out.push_back(textElement(DE_DATA_TERMINATOR, 1, "0"));
    sent(item);
    return true;
  }
  std::string why;
  // An extra item has no descriptor to open; pump copies its bytes from kExtraContent.
  fd_ = item.extra ? -1 : bucket_.openForRead(item.path, why, &folders_);
  if (!item.extra && fd_ < 0) {
    note("cannot read '" + item.name + "': " + why);
    out.push_back(textElement(DE_PURGE, 1, std::to_string(item.seq) + " cannot read"));
    awaitingAckAbort_ = true;
    // With sends at the limit, retryOrGiveUp gives the file up once the client acknowledges the
    // purge.
    item.sends = setup_.retries;  // no second try
    return true;
  }
  // A set-location goes out for a granted resume (offset 3000000 gives "3000000"), a refused one
  // (-1 gives "0") and every resend, whose offset retryOrGiveUp reset to 0.
  if (item.offset != 0 || again) {
    position_ = std::max<int64_t>(item.offset, 0);
    out.push_back(textElement(DE_SETLOC, 1, std::to_string(position_)));
  }
  return true;
}

// Calls run in this order: the first one describes the tree; with no current file the next queued
// file starts if the window allows; while an abort acknowledgement is due nothing is produced;
// otherwise one data element or the terminator is added.
bool DataChannelCore::pump(std::vector<Element>& out) {
  if (setup_.role != TransferRole::Download || !error_.empty() || manifest_ == nullptr)
    return false;
  if (dropDue_)
    return false;
  if (!described_) {
    described_ = true;
    describeTree(out);
    return true;
  }
  if (currentSeq_ == -1)
    return unanswered_.size() < kSendWindow && startNextFile(out);
  if (awaitingAckAbort_)
    return false;
  Item& item = items_.at(currentSeq_);
  std::size_t want = DE_MAX_PAYLOAD;
  // This caps the chunk at the bytes left before the drop: with dropAfterBytes 100000 and 70000
  // sent, want is 30000.
  if (setup_.dropAfterBytes)  // the drop comes after exactly that many bytes
    want =
        std::min<uint64_t>(want, static_cast<uint64_t>(*setup_.dropAfterBytes) -
                                     std::min<uint64_t>(counts_.bytesSent, *setup_.dropAfterBytes));
  // The buffer handed back through recycle() is reused; if it already has this size, resize leaves
  // its old bytes as they are, and the read overwrites them.
  std::string chunk = std::move(spare_);
  spare_.clear();
  chunk.resize(want);  // a recycled buffer of this size is not cleared again
  ssize_t n = 0;
  if (item.extra) {
    const std::size_t at =
        std::min<std::size_t>(static_cast<std::size_t>(position_), kExtraContent.size());
    n = static_cast<ssize_t>(std::min(want, kExtraContent.size() - at));
    std::memcpy(chunk.data(), kExtraContent.data() + at, static_cast<std::size_t>(n));
  } else if (position_ < item.size) {
    // What the descriptor announced, no more: a file that grew since is not sent beyond it.
    const auto left = static_cast<std::size_t>(item.size - position_);
    // The read never goes past the size the descriptor announced; at or beyond it n stays 0.
    n = ::pread(fd_, chunk.data(), std::min(chunk.size(), left), static_cast<off_t>(position_));
  }
  // A read error aborts the file; the client's acknowledgement then leads to retryOrGiveUp.
  if (n < 0) {
    note("read error on '" + item.name + "'");
    out.push_back(textElement(DE_ABORT, 1, std::to_string(item.seq) + " read error"));
    awaitingAckAbort_ = true;
    return true;
  }
  if (n == 0) {
    // The terminator's count is attemptBytes_, the byte count of this send; the client compares it
    // with what it received.
    out.push_back(textElement(DE_DATA_TERMINATOR, 1, std::to_string(attemptBytes_)));
    sent(item);
    return true;
  }
  chunk.resize(static_cast<std::size_t>(n));
  Element data;
  data.type = DE_DATA;
  data.stream = 1;
  data.payload = std::move(chunk);
  out.push_back(std::move(data));
  // firstOffset keeps where the first byte sent on this channel belongs, which fileBytes()
  // reports.
  if (item.firstOffset < 0)
    item.firstOffset = position_;
  item.moved += n;
  position_ += n;
  attemptBytes_ += n;
  counts_.bytesSent += static_cast<uint64_t>(n);
  // The drop is checked before the scripted abort; once dropDue_ is set, pump produces nothing
  // more.
  if (setup_.dropAfterBytes && counts_.bytesSent >= static_cast<uint64_t>(*setup_.dropAfterBytes)) {
    dropDue_ = true;
    note("dropping the channel after " + std::to_string(counts_.bytesSent) + " bytes, in '" +
         item.name + "' at " + std::to_string(position_));
    return true;
  }
  // abortPlayed_ makes the scripted abort fire once, right after the first data element of that
  // sequence.
  if (setup_.abortFile && *setup_.abortFile == item.seq && !abortPlayed_) {
    abortPlayed_ = true;
    note("scripted abort of '" + item.name + "'");
    out.push_back(textElement(DE_ABORT, 1, std::to_string(item.seq) + " scripted abort"));
    awaitingAckAbort_ = true;
  }
  return true;
}

bool DataChannelCore::waiting() const {
  // An upload always waits. Before the description, a download is not waiting, because pump still
  // has to describe the tree.
  if (setup_.role != TransferRole::Download || !described_)
    return setup_.role != TransferRole::Download;
  // With a file in progress, only a pending abort acknowledgement stops sending.
  if (currentSeq_ != -1)
    return awaitingAckAbort_;
  return sendQueue_.empty() || unanswered_.size() >= kSendWindow;
}

// A download is also held open until the client's terminator has arrived, no file is queued and no
// terminated file is still unanswered.
bool DataChannelCore::finished() const {
  const bool allDone = doneItems_ == items_.size();
  if (setup_.role == TransferRole::Upload)
    return manifestDone() && currentSeq_ == -1 && allDone;
  return setup_.role == TransferRole::Download && described_ && manifestInDone_ &&
         currentSeq_ == -1 && sendQueue_.empty() && unanswered_.empty() && allDone;
}

// Closing the current file lets the next pump call start the next queued one while this one waits
// for its answer.
void DataChannelCore::sent(Item& item) {
  unanswered_.push_back(item.seq);
  closeCurrent();
}

// A linear search, over at most kSendWindow entries.
bool DataChannelCore::takeUnanswered(int seq) {
  const auto it = std::find(unanswered_.begin(), unanswered_.end(), seq);
  if (it == unanswered_.end())
    return false;
  unanswered_.erase(it);
  return true;
}

// With retries 3, the answer to the third send's abort gives the file up. Otherwise the file goes
// to the front of the queue, so it is sent next, from offset 0 without resume.
void DataChannelCore::retryOrGiveUp(Item& item) {
  if (item.sends >= setup_.retries) {
    finishItem(item, true);
    note("gave up '" + item.name + "'");
  } else {
    setState(item, Item::State::Send);
    item.offset = 0;
    sendQueue_.push_front(item.seq);
  }
}

bool DataChannelCore::onDownloadFileElement(const Element& e, std::vector<Element>& out) {
  const std::string text = elementText(e);
  // The item an answer names: one whose terminator went out (taken off the unanswered list), or
  // the one being sent (closed).
  auto answered = [&](int seq) -> Item* {
    if (takeUnanswered(seq))
      return &items_.at(seq);
    if (currentSeq_ != -1 && seq == currentSeq_) {
      Item& item = items_.at(currentSeq_);
      closeCurrent();
      return &item;
    }
    return nullptr;
  };
  switch (e.type) {
    case DE_FILE_COMPLETE:
    case DE_STREAM_DONE: {
      const auto seq = parseCount(secondWord(text));
      // A completion needs the whole file sent; "done" may also come while it is being sent.
      Item* item = nullptr;
      // FILE_COMPLETE and STREAM_DONE carry the sequence in their second word, the others in their
      // first. A completion counts only after the terminator went out.
      if (seq && e.type == DE_FILE_COMPLETE && takeUnanswered(static_cast<int>(*seq)))
        item = &items_.at(static_cast<int>(*seq));
      else if (seq && e.type == DE_STREAM_DONE)
        item = answered(static_cast<int>(*seq));
      if (item == nullptr)
        return fail("completion '" + text + "' for a file that is not finished");
      finishItem(*item, false);
      ++counts_.filesSent;
      note("sent '" + item->name + "'");
      return true;
    }
    case DE_STREAM_SKIP:
    case DE_STREAM_SKIPERROR: {
      const auto seq = parseCount(firstWord(text));
      Item* item = seq ? answered(static_cast<int>(*seq)) : nullptr;
      if (item == nullptr)
        return fail("skip '" + text + "' for a file that is not active");
      finishItem(*item, e.type == DE_STREAM_SKIPERROR);
      return true;
    }
    case DE_ABORT: {
      // Without a sequence the abort is for the file the client is working on: the oldest one
      // not yet answered, else the one being sent.
      const auto seq = parseCount(firstWord(text));
      int which = -1;
      if (seq)
        which = static_cast<int>(*seq);
      else if (!unanswered_.empty())
        which = unanswered_.front();
      else
        which = currentSeq_;
      Item* item = which >= 0 ? answered(which) : nullptr;
      if (item == nullptr)
        return fail("abort '" + text + "' for a file that is not active");
      note("client aborted '" + item->name + "': " + text);
      // The client's abort is acknowledged before the file is queued again or given up.
      out.push_back(textElement(DE_ACKABORT, 1, std::to_string(item->seq)));
      retryOrGiveUp(*item);
      return true;
    }
    case DE_ACKABORT: {
      const auto seq = parseCount(firstWord(text));
      if (!seq || items_.count(static_cast<int>(*seq)) == 0)
        return fail("unrequested abort acknowledgement '" + text + "'");
      // If no acknowledgement is awaited for this file, the client's own abort was already handled
      // through DE_ABORT, so this one is only noted.
      if (!awaitingAckAbort_ || currentSeq_ != static_cast<int>(*seq)) {
        // Crossed aborts: the client's own abort of this item was answered already.
        note("late abort acknowledgement '" + text + "'");
        return true;
      }
      Item& item = items_.at(currentSeq_);
      closeCurrent();
      retryOrGiveUp(item);
      return true;
    }
    default:
      return fail(std::string("unexpected '") + deb_type_to_text(e.type) +
                  "' element on a download's file stream");
  }
}

}  // namespace ferrybox::testpeer
