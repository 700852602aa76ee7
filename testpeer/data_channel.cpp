/*
 * Runs the server side of a data channel for the test peer: onElement takes each received element
 * and appends any elements to send back to the caller's out vector. During an upload, stream 0
 * carries manifest descriptors, which are decoded through the manifest codec into Items; each is
 * answered with a file response that is deflated into manifestOut_ and then emitted. On stream 1
 * the activated file is written to a work file in the bucket and renamed into place at its data
 * terminator. closeCurrent clears the per-file state, while items_ keeps each item across attempts
 * so that aborted files can be activated again and resumed. The first failure is stored in error_
 * and blocks later elements.
 */
#include "data_channel.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "data_channel_codec.hpp"
#include "engine/manifest_rtns.hpp"

namespace ferrybox::testpeer {

namespace detail {

// Hands the codec's output elements to a vector; new elements come from the heap.
data_element_buffer* manifestBuffer(void* ctx, int request, data_element_buffer* filled) {
  // ctx is the ManifestSink that the caller passed along with the codec call.
  auto* sink = static_cast<ManifestSink*>(ctx);
  if (filled != nullptr) {
    const int length = de_get_length(&filled->deb_dataElement);
    // Empty buffers produce no element. Each filled buffer is deleted here, matching the new below
    // that supplied it.
    if (length > 0) {
      Element e;
      e.type = sink->type;
      e.stream = 0;
      e.payload.assign(reinterpret_cast<const char*>(filled->deb_dataElement.de_data),
                       static_cast<std::size_t>(length));
      sink->out->push_back(std::move(e));
    }
    delete filled;
  }
  // Any request other than REQ_NEW_BUFFER only hands back the filled buffer.
  if (request != REQ_NEW_BUFFER)
    return nullptr;
  auto* next = new data_element_buffer{};
  next->deb_dataElement.de_type = sink->type;
  return next;
}

// A received element as the codec wants it (payload copied into a heap buffer).
std::unique_ptr<data_element_buffer> asBuffer(const Element& e) {
  // The payload is copied into the fixed de_data array, so it must fit in that array.
  auto b = std::make_unique<data_element_buffer>();
  b->deb_dataElement.de_type = e.type;
  b->deb_dataElement.de_stream = e.stream;
  std::memcpy(b->deb_dataElement.de_data, e.payload.data(), e.payload.size());
  de_set_length(&b->deb_dataElement, static_cast<int>(e.payload.size()));
  b->deb_length = static_cast<int>(e.payload.size());
  return b;
}

// SHA-1 of [offset, offset + length) of an open file; false when the file is shorter.
bool sha1Range(int fd, int64_t offset, int64_t length, uint8_t digest[EB_DIGEST_MAX]) {
  // The digest is zeroed first and finalised only after every read succeeds, so a failed or short
  // read leaves it zero.
  std::memset(digest, 0, EB_DIGEST_MAX);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return false;
  }
  std::vector<char> buf(65536);
  bool ok = true;
  // pread leaves the descriptor's offset unchanged. A zero-byte read (the file ends before length
  // is covered) or an error ends the loop with false.
  while (length > 0) {
    const ssize_t n =
        ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<int64_t>(length, 65536)),
                static_cast<off_t>(offset));
    if (n <= 0) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
    offset += n;
    length -= n;
  }
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(md, digest, &len) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace detail

namespace {

using namespace detail;

// pwrite keeps the file offset unchanged. Partial writes continue from done, EINTR is retried, and
// a zero-byte write counts as failure so the loop cannot spin.
bool writeAllAt(int fd, const std::string& data, int64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The codec calls this for each decoded descriptor, with ctx pointing at the pending Item vector.
// Blocks with a negative sequence or a SYNC disposition are dropped, and every block is freed
// here, whether kept or not.
int descriptorCallback(void* ctx, file_trans_block* item) {
  auto* list = static_cast<std::vector<DataChannelCore::Item>*>(ctx);
  if (item->ftb_seq >= 0 && item->ftb_disposition != FTB_DISP_SYNC) {
    DataChannelCore::Item it;
    it.seq = item->ftb_seq;
    it.name = item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "";
    it.folder = S_ISDIR(item->ftb_header.file_mode);
    it.size = static_cast<int64_t>(item->ftb_header.file_size);
    it.mtime = item->ftb_header.file_mtime;
    // Neither folder nor regular file: remembered by a negative size.
    if (!it.folder && !S_ISREG(item->ftb_header.file_mode))
      it.size = -1;
    list->push_back(std::move(it));
  }
  manifest_ftb_free(item);
  return 0;
}

}  // namespace

DataChannelCore::DataChannelCore(const Bucket& bucket, DataChannelSetup setup)
    : bucket_(bucket), setup_(std::move(setup)) {
  // A null context is not reported here; onElement fails on the first element instead.
  manifest_ = manifest_init(nullptr, 0, 1);
}

DataChannelCore::~DataChannelCore() {
  closeCurrent();
  if (manifest_ != nullptr) {
    // The codec's current output buffer came from manifestBuffer's new, so it is released with
    // delete before the context is terminated.
    delete manifest_->mnfst_deflate_deb;
    manifest_->mnfst_deflate_deb = nullptr;
    manifest_term(manifest_);
  }
}

std::vector<DataChannelCore::FileBytes> DataChannelCore::fileBytes() const {
  std::vector<FileBytes> out;
  for (const auto& [seq, item] : items_) {
    // Only files activated at least once are listed. bytes counts the data of every attempt, and
    // offset is where the first data was written, or 0 if none arrived.
    if (item.folder || item.sends == 0)
      continue;
    FileBytes f;
    f.seq = seq;
    f.name = item.name;
    // During an upload the peer is the receiving side.
    f.received = setup_.role == TransferRole::Upload;
    f.bytes = item.moved;
    f.offset = std::max<int64_t>(item.firstOffset, 0);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> DataChannelCore::takeNotes() {
  std::vector<std::string> n;
  // Swapping hands over the notes and leaves notes_ empty, so each note is returned only once.
  n.swap(notes_);
  return n;
}

bool DataChannelCore::fail(std::string why) {
  // Only the first reason is kept. Returning false lets handlers write return fail(...).
  if (error_.empty())
    error_ = std::move(why);
  return false;
}

void DataChannelCore::setState(Item& item, Item::State state) {
  // Keeps doneItems_ equal to the number of items in Done: leaving Done decrements it and entering
  // Done increments it, so setting Done twice does not count twice.
  if (item.state == Item::State::Done)
    --doneItems_;
  item.state = state;
  if (state == Item::State::Done)
    ++doneItems_;
}

void DataChannelCore::closeCurrent() {
  // The work file is only closed, never removed, so its bytes stay on disk for a later resume.
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  currentSeq_ = -1;
  position_ = 0;
  attemptBytes_ = 0;
  truncatePending_ = false;
  awaitingAckAbort_ = false;
  dataStarted_ = false;
}

void DataChannelCore::emitManifest(std::vector<Element>& out) {
  for (Element& e : manifestOut_)
    out.push_back(std::move(e));
  manifestOut_.clear();
}

bool DataChannelCore::onElement(const Element& e, std::vector<Element>& out) {
  // Once an error is stored, every later element is refused without a new message.
  if (!error_.empty())
    return false;
  // After the scripted byte limit is reached, all elements are accepted and ignored.
  if (dropDue_)
    return true;  // the channel is about to be dropped
  if (manifest_ == nullptr)
    return fail("no memory for the manifest context");
  // Stream 0 carries the manifest and stream 1 carries file data; keep-alives are accepted on
  // either.
  if (e.stream > 1)
    return fail("element for stream " + std::to_string(e.stream));
  if (e.type == DE_KEEP_ALIVE)
    return true;
  if (setup_.role == TransferRole::Upload) {
    if (e.stream == 0)
      return onDescriptorElement(e, out);
    return onUploadFileElement(e, out);
  }
  if (setup_.role == TransferRole::Download) {
    if (e.stream == 0)
      return onResponseElement(e, out);
    return onDownloadFileElement(e, out);
  }
  return fail("element before the transfer's direction is known");
}

// ---- Upload ---------------------------------------------------------------------------------

bool DataChannelCore::onDescriptorElement(const Element& e, std::vector<Element>& out) {
  switch (e.type) {
    case DE_ACTIVATE_MANIFEST:
      // A manifest is activated once per channel; information and the terminator are accepted only
      // after activation and before the terminator.
      if (manifestActivated_)
        return fail("a second manifest activation");
      manifestActivated_ = true;
      return true;
    case DE_MANIFEST_INFO: {
      if (!manifestActivated_ || manifestInDone_)
        return fail("manifest information outside the manifest");
      const auto buffer = asBuffer(e);
      // The callback collects decoded descriptors into pendingDescriptors_. The batch is swapped
      // out before answering, so that vector is empty for the next decode.
      const int rc = manifest_inflate_file_descriptors(manifest_, buffer.get(), &descriptorCallback,
                                                       &pendingDescriptors_);
      if (rc != MANIFEST_RC_OK)
        return fail("manifest descriptors do not decode (" + std::to_string(rc) + ")");
      std::vector<Item> batch;
      batch.swap(pendingDescriptors_);
      for (Item& item : batch)
        if (!answerDescriptor(std::move(item)))
          return false;
      // The flushed output arrives through manifestBuffer in manifestOut_, and emitManifest then
      // moves it into out.
      ManifestSink sink{&manifestOut_, DE_MANIFEST_RESP};
      (void)manifest_flush(manifest_, &manifestBuffer, &sink);
      emitManifest(out);
      return true;
    }
    case DE_MANIFEST_TERMINATOR: {
      if (!manifestActivated_ || manifestInDone_)
        return fail("manifest terminator outside the manifest");
      // Called with no buffer to end the input; any descriptors it still yields are answered like
      // the others.
      const int rc = manifest_inflate_file_descriptors(manifest_, nullptr, &descriptorCallback,
                                                       &pendingDescriptors_);
      if (rc != MANIFEST_RC_OK)
        return fail("manifest descriptors do not end cleanly (" + std::to_string(rc) + ")");
      std::vector<Item> batch;
      batch.swap(pendingDescriptors_);
      for (Item& item : batch)
        if (!answerDescriptor(std::move(item)))
          return false;
      manifestInDone_ = true;
      ManifestSink sink{&manifestOut_, DE_MANIFEST_RESP};
      // A record with no data finishes the response stream; its last elements are emitted before
      // the terminator element.
      if (manifest_deflate_record(manifest_, nullptr, 0, MANIFEST_RESPONSES, &manifestBuffer,
                                  &sink) != MANIFEST_RC_OK)
        return fail("cannot finish the response stream");
      emitManifest(out);
      out.push_back(textElement(DE_MANIFEST_TERMINATOR, 0, ""));
      manifestOutDone_ = true;
      return true;
    }
    default:
      return fail(std::string("unexpected '") + deb_type_to_text(e.type) +
                  "' element on the manifest stream");
  }
}

bool DataChannelCore::answerDescriptor(Item item) {
  // items_ is keyed by sequence, so a repeated sequence fails the channel.
  if (items_.count(item.seq) != 0)
    return fail("descriptor sequence " + std::to_string(item.seq) + " repeated");
  file_response_v2 r{};
  r.fresp_sequence = item.seq;
  r.fresp_version = 1;
  std::string why;
  auto name = splitBucketName(item.name, why);
  auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), item.name) != names.end();
  };
  // skipErrorNames wins when a name is in both lists. Skipped, refused and folder items are Done
  // at once; only SENDFILE items wait for data.
  if (listed(setup_.skipNames) || listed(setup_.skipErrorNames)) {
    const bool error = listed(setup_.skipErrorNames);
    note(std::string("scripted ") + (error ? "skip-error" : "skip") + " of '" + item.name + "'");
    r.fresp_disp = error ? SKIPFILE_ERROR : SKIPFILE;
    item.state = Item::State::Done;
  } else if (!name) {
    note("refused '" + item.name + "': " + why);
    r.fresp_disp = SKIPFILE_ERROR;
    item.state = Item::State::Done;
  } else {
    // The stored path is the setup folder followed by the parts of the split name.
    item.path = setup_.folder;
    item.path.insert(item.path.end(), name->begin(), name->end());
    if (item.folder) {
      if (bucket_.makeFolder(item.path, why)) {
        r.fresp_disp = DONEFILE;
        ++counts_.foldersMade;
      } else {
        note("folder '" + item.name + "' not made: " + why);
        r.fresp_disp = SKIPFILE_ERROR;
      }
      item.state = Item::State::Done;
    } else if (item.size < 0) {
      note("refused '" + item.name + "': neither file nor folder");
      r.fresp_disp = SKIPFILE_ERROR;
      item.state = Item::State::Done;
    } else {
      r.fresp_disp = SENDFILE;
      item.state = Item::State::Send;
      struct stat st {};
      const std::vector<std::string> work = workFileOf(item.path);
      // have is the size of a regular work file left by an earlier attempt, or 0 if there is none.
      const int64_t have =
          bucket_.status(work, st, &folders_) && S_ISREG(st.st_mode) ? st.st_size : 0;
      // A scripted resumeOffset always wins. Otherwise a partial work file sets the offset: for a
      // size of 1000 with 400 bytes stored, the offset is 400. With 0 bytes, or 1000 or more,
      // stored, it is 0 and the whole file is sent.
      int64_t offset = 0;
      if (setup_.resumeOffset)
        offset = *setup_.resumeOffset;
      else if (have > 0 && have < item.size)
        offset = have;
      if (offset > 0) {
        // Version 2: the digest of our last bytes before the offset lets the client check
        // that its source still matches; with fewer bytes stored the digest stays zero and
        // cannot match.
        r.fresp_version = 2;
        // The checked block ends at the offset and spans at most kEndBlock bytes, so an offset
        // below kEndBlock checks bytes 0 up to the offset.
        r.eb_len = static_cast<uint32_t>(std::min(offset, kEndBlock));
        r.eb_offset = offset - r.eb_len;
        r.eb_digest_type = SHA1_END_BLK_DIGEST_TYPE;
        // With too few stored bytes, or a work file that cannot be opened, the digest keeps the
        // zeros from the value-initialised response.
        if (have >= offset) {
          const int fd = bucket_.openForRead(work, why, &folders_);
          if (fd >= 0) {
            (void)sha1Range(fd, r.eb_offset, r.eb_len, r.eb_digest);
            ::close(fd);
          }
        }
        note("resume '" + item.name + "' at " + std::to_string(offset));
      }
      r.fresp_chkpt_offset = offset;
      item.offset = offset;
    }
  }
  uint8_t record[FRESP_V2_LENGTH];
  // The encoded response reaches manifestOut_ through manifestBuffer; the caller emits it after
  // the batch.
  const int length = manifest_encode_file_response(&r, record, sizeof record);
  ManifestSink sink{&manifestOut_, DE_MANIFEST_RESP};
  if (length <= 0 || manifest_deflate_record(manifest_, record, length, MANIFEST_RESPONSES,
                                             &manifestBuffer, &sink) != MANIFEST_RC_OK)
    return fail("cannot code a file response");
  ++counts_.itemsDescribed;
  // The item is not yet in items_, so doneItems_ is counted directly here instead of through
  // setState.
  if (item.state == Item::State::Done)
    ++doneItems_;
  items_.emplace(item.seq, std::move(item));
  return true;
}

bool DataChannelCore::onUploadFileElement(const Element& e, std::vector<Element>& out) {
  // Data payloads are not turned into text; every other element type carries its arguments as
  // text.
  const std::string text = e.type == DE_DATA ? std::string() : elementText(e);
  switch (e.type) {
    case DE_STREAM_ACTIVATE: {
      const auto seq = parseCount(firstWord(text));
      if (!seq)
        return fail("unreadable activation '" + text + "'");
      // Only one file may be open at a time. Only an item answered SENDFILE, or set back to Send
      // by an abort, can be activated.
      if (currentSeq_ != -1)
        return fail("activation of " + text + " while another file is open");
      auto it = items_.find(static_cast<int>(*seq));
      if (it == items_.end() || it->second.state != Item::State::Send)
        return fail("activation of sequence " + std::to_string(*seq) + " not answered SENDFILE");
      Item& item = it->second;
      setState(item, Item::State::Active);
      ++item.sends;
      currentSeq_ = item.seq;
      // The file restarts from 0 unless a set location arrives before the first data.
      truncatePending_ = true;
      if (!item.folder) {
        std::string why;
        fd_ = bucket_.openForWrite(workFileOf(item.path), why, &folders_);
        if (fd_ < 0) {
          note("cannot store '" + item.name + "': " + why);
          out.push_back(textElement(DE_ABORT, 1, std::to_string(item.seq) + " cannot store"));
          // After this abort, further elements for the file are dropped until the client
          // acknowledges it.
          awaitingAckAbort_ = true;
        }
      }
      return true;
    }
    case DE_SETLOC: {
      const auto offset = parseCount(text);
      if (currentSeq_ == -1 || !offset)
        return fail("set location '" + text + "' without an open file or number");
      if (awaitingAckAbort_)
        return true;
      Item& item = items_.at(currentSeq_);
      struct stat st {};
      // The resume point may not pass the stored bytes. With 400 bytes stored, a location of 300
      // is accepted and the file is cut to 300; a location of 500 is answered with an abort.
      if (item.folder || fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < *offset) {
        note("resume offset " + text + " beyond the stored bytes of '" + item.name + "'");
        out.push_back(textElement(DE_ABORT, 1, std::to_string(item.seq) + " bad resume offset"));
        awaitingAckAbort_ = true;
        return true;
      }
      position_ = *offset;
      truncatePending_ = false;
      if (::ftruncate(fd_, static_cast<off_t>(position_)) != 0)
        return fail("cannot truncate a work file");
      return true;
    }
    case DE_DATA: {
      if (currentSeq_ == -1)
        return fail("data without an open file");
      if (awaitingAckAbort_)
        return true;  // dropped until the client acknowledges our abort
      Item& item = items_.at(currentSeq_);
      if (item.folder || fd_ < 0)
        return fail("data for a folder");
      if (truncatePending_) {
        truncatePending_ = false;
        if (::ftruncate(fd_, 0) != 0)
          return fail("cannot truncate a work file");
      }
      if (!writeAllAt(fd_, e.payload, position_)) {
        out.push_back(textElement(DE_ABORT, 1, std::to_string(item.seq) + " write error"));
        awaitingAckAbort_ = true;
        return true;
      }
      // moved and firstOffset span all attempts on the item, attemptBytes_ covers only this
      // activation, and bytesReceived covers the whole channel.
      if (item.firstOffset < 0)
        item.firstOffset = position_;
      item.moved += static_cast<int64_t>(e.payload.size());
      position_ += static_cast<int64_t>(e.payload.size());
      attemptBytes_ += static_cast<int64_t>(e.payload.size());
      counts_.bytesReceived += e.payload.size();
      // The drop limit counts bytes over the whole channel, not per file.
      if (setup_.dropAfterBytes &&
          counts_.bytesReceived >= static_cast<uint64_t>(*setup_.dropAfterBytes)) {
        // The work file keeps what arrived, so a later attempt resumes from there.
        dropDue_ = true;
        note("dropping the channel after " + std::to_string(counts_.bytesReceived) +
             " bytes, in '" + item.name + "' at " + std::to_string(position_));
        return true;
      }
      // The scripted abort plays once per channel, after the triggering data has been written and
      // counted.
      if (setup_.abortFile && *setup_.abortFile == item.seq && !abortPlayed_) {
        abortPlayed_ = true;
        note("scripted abort of '" + item.name + "'");
        out.push_back(textElement(DE_ABORT, 1, std::to_string(item.seq) + " scripted abort"));
        awaitingAckAbort_ = true;
      }
      return true;
    }
    case DE_DATA_TERMINATOR: {
      const auto count = parseCount(text);
      if (currentSeq_ == -1 || !count)
        return fail("data terminator '" + text + "' without an open file or number");
      if (awaitingAckAbort_)
        return true;
      Item& item = items_.at(currentSeq_);
      // The terminator counts only this attempt's bytes: a file resumed at 400 with 600 more bytes
      // sent must say 600.
      if (*count != attemptBytes_) {
        note("byte count mismatch for '" + item.name + "'");
        out.push_back(textElement(DE_ABORT, 1, std::to_string(item.seq) + " byte count mismatch"));
        awaitingAckAbort_ = true;
        return true;
      }
      if (!item.folder) {
        std::string why;
        // Truncating to position_ drops stale bytes beyond the last write; with no data and no set
        // location, the file ends up empty.
        bool ok = ::ftruncate(fd_, static_cast<off_t>(truncatePending_ ? 0 : position_)) == 0;
        // Both the access and modification times are set to the descriptor's mtime.
        const timespec times[2] = {{item.mtime, 0}, {item.mtime, 0}};
        ok = ok && ::futimens(fd_, times) == 0;
        ::close(fd_);
        fd_ = -1;
        // The work file is renamed onto the final path only after truncation and timestamps have
        // succeeded.
        ok = ok && bucket_.rename(workFileOf(item.path), item.path, why, &folders_);
        if (!ok) {
          note("cannot store '" + item.name + "': " + why);
          out.push_back(textElement(DE_ABORT, 1, std::to_string(item.seq) + " cannot store"));
          awaitingAckAbort_ = true;
          return true;
        }
        ++counts_.filesStored;
        note("stored '" + item.name + "' " + std::to_string(position_) + " bytes");
      }
      // The completion carries the attempt's byte count first, then the sequence.
      out.push_back(textElement(DE_FILE_COMPLETE, 1,
                                std::to_string(attemptBytes_) + " " + std::to_string(item.seq)));
      setState(item, Item::State::Done);
      closeCurrent();
      return true;
    }
    case DE_ABORT: {
      const auto seq = parseCount(firstWord(text));
      // An abort without a readable number refers to the open file.
      const int which = seq ? static_cast<int>(*seq) : currentSeq_;
      auto it = items_.find(which);
      if (it == items_.end())
        return fail("abort of unknown sequence '" + text + "'");
      note("client aborted '" + it->second.name + "': " + text);
      out.push_back(textElement(DE_ACKABORT, 1, std::to_string(which)));
      // Setting the item back to Send lets a new activation of it be accepted.
      setState(it->second, Item::State::Send);  // the client sends it again
      if (which == currentSeq_)
        closeCurrent();
      return true;
    }
    case DE_ACKABORT: {
      if (!awaitingAckAbort_) {
        // Both sides may abort the same item at once; the client's acknowledgement of ours
        // then arrives after its own abort was answered. Only an unknown item is an error.
        const auto seq = parseCount(firstWord(text));
        if (!seq || items_.count(static_cast<int>(*seq)) == 0)
          return fail("unrequested abort acknowledgement '" + text + "'");
        note("late abort acknowledgement '" + text + "'");
        return true;
      }
      // Our abort is acknowledged: the item can be sent again, and the work file keeps what was
      // written for a resume.
      setState(items_.at(currentSeq_), Item::State::Send);
      closeCurrent();
      return true;
    }
    default:
      return fail(std::string("unexpected '") + deb_type_to_text(e.type) +
                  "' element on an upload's file stream");
  }
}

}  // namespace ferrybox::testpeer
