/*
 * Implements the bridge. open clones the prototype chain into a per-descriptor file_state, which
 * is kept in _files under _filesLock. read, write and set_file_pointer look that state up, lock
 * its own mutex and keep position equal to the keystream offset. close removes the state and
 * finalises and drops its chain before closing the device. Without filters, every call goes
 * straight to the device. A cipher exception marks the state broken until a seek succeeds.
 */
#include "bridge/cte_io_bridge.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace halvoric {

// The per-file part of the chain: its own copy of the filters, its position (the device
// position, as long as every operation on the descriptor goes through the bridge) and a
// scratch buffer for writes and digest reads.
struct cte_io_bridge::file_state {
  // Serialises the calls on one descriptor. Because find hands out a shared_ptr, a state erased by
  // close stays alive while a call still holds it.
  std::mutex lock;
  std::shared_ptr<crypto::filter> chain;
  std::unique_ptr<unsigned char[]> scratch;
  // This is the offset of the next byte in the stream. It and the chain's keystream stay in step
  // while broken is false.
  uint64_t position = 0;
  // Set when the chain may be out of step with position. Only a successful plain set_file_pointer
  // clears it.
  bool broken = false;

  unsigned char* buffer() {
    // The buffer is allocated lazily, so descriptors that only do plain reads never allocate it.
    if (!scratch) {
      scratch = std::make_unique<unsigned char[]>(SCRATCH_SIZE);
    }
    return scratch.get();
  }
};

namespace {

// Largest offset kept exactly by a double.
constexpr double MAX_EXACT_OFFSET = 9007199254740992.0;  // 2^53

// RAII timer: its destructor adds the elapsed microseconds, so every exit from read is counted,
// including errors and exceptions. Relaxed ordering is enough because only the total is ever read.
class read_timer {
 public:
  explicit read_timer(std::atomic<uint64_t>& total)
      : _total(total), _start(std::chrono::steady_clock::now()) {}
  ~read_timer() {
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - _start);
    _total.fetch_add(static_cast<uint64_t>(spent.count()), std::memory_order_relaxed);
  }
  read_timer(const read_timer&) = delete;
  read_timer& operator=(const read_timer&) = delete;

 private:
  std::atomic<uint64_t>& _total;
  std::chrono::steady_clock::time_point _start;
};

}  // namespace

cte_io_bridge::cte_io_bridge(std::shared_ptr<cte_io_device> device)
    : _filter(std::make_shared<crypto::basic_filter>()), _device(std::move(device)) {
  if (!_device) {
    throw std::invalid_argument("cte_io_bridge needs a device");
  }
}

cte_io_bridge::~cte_io_bridge() = default;

void cte_io_bridge::add_filter(std::shared_ptr<crypto::filter> filter) {
  _filter->add(std::move(filter));
}

std::size_t cte_io_bridge::open_file_count() const {
  std::lock_guard<std::mutex> guard(_filesLock);
  return _files.size();
}

std::shared_ptr<cte_io_bridge::file_state> cte_io_bridge::find(int fd) const {
  std::lock_guard<std::mutex> guard(_filesLock);
  const auto it = _files.find(fd);
  return it == _files.end() ? nullptr : it->second;
}

int cte_io_bridge::open(const char* name, int flags, int mode) {
  // Unfiltered files get no state, and their later calls also take the pass-through branches.
  if (get_filter_count() == 0) {
    return _device->open(name, flags, mode);
  }
  if ((flags & O_APPEND) != 0) {
    errno = EINVAL;
    return -1;
  }
  auto state = std::make_shared<file_state>();
  try {
    // The clone is made before the device open, so a clone failure leaves no descriptor to close.
    state->chain = _filter->clone();
  } catch (...) {
    errno = EIO;
    return -1;
  }
  const int fd = _device->open(name, flags, mode);
  if (fd < 0) {
    return fd;
  }
  try {
    std::lock_guard<std::mutex> guard(_filesLock);
    // A descriptor number that is still listed was closed behind the bridge's back: its old
    // state is stale and replaced.
    _files.insert_or_assign(fd, std::move(state));
  } catch (...) {
    // Without a state, every later filtered call on fd would fail with EBADF, so the descriptor is
    // closed rather than returned.
    _device->close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

int cte_io_bridge::read(int fd, void* buffer, unsigned int length) {
  read_timer timer(_totalReadTime);
  if (get_filter_count() == 0) {
    return _device->read(fd, buffer, length);
  }
  const auto state = find(fd);
  if (!state) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->broken) {
    errno = EIO;
    return -1;
  }
  // The length is clamped so that got fits an int. For example, a request for 3000000000 bytes
  // becomes 2147483647.
  length = std::min(length, static_cast<unsigned int>(INT_MAX));
  const int got = _device->read(fd, buffer, length);
  if (got <= 0) {
    return got;
  }
  // A count larger than requested cannot be matched to the keystream, so the stream is marked
  // broken.
  if (static_cast<unsigned int>(got) > length) {
    state->broken = true;
    errno = EIO;
    return -1;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  try {
    state->chain->process(bytes, bytes, static_cast<unsigned int>(got));
  } catch (...) {
    state->broken = true;
    throw;
  }
  // position advances only after process succeeds, so it matches how far the chain has moved.
  state->position += static_cast<uint64_t>(got);
  return got;
}

int cte_io_bridge::write(int fd, const void* buffer, unsigned int length) {
  if (get_filter_count() == 0) {
    return _device->write(fd, buffer, length);
  }
  const auto state = find(fd);
  if (!state) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->broken) {
    errno = EIO;
    return -1;
  }
  length = std::min(length, static_cast<unsigned int>(INT_MAX));
  const auto* in = static_cast<const unsigned char*>(buffer);
  unsigned char* scratch = state->buffer();
  // start is kept so that a failure can reposition the keystream to start + written.
  const uint64_t start = state->position;
  uint64_t written = 0;
  int failure = 0;
  try {
    while (written < length && failure == 0) {
      // For example, a length of 150000 is sent as pieces of 65536, 65536 and 18928 bytes.
      const auto piece =
          static_cast<unsigned int>(std::min<uint64_t>(length - written, SCRATCH_SIZE));
      const int produced = state->chain->process(scratch, in + written, piece);
      if (produced != static_cast<int>(piece)) {
        // Only length-preserving filters keep file offsets meaningful.
        failure = EIO;
        break;
      }
      unsigned int done = 0;
      while (done < piece) {
        const int n = _device->write(fd, scratch + done, piece - done);
        // A zero return counts as failure so the loop cannot spin forever. When errno is 0 or the
        // return is zero, the failure falls back to EIO.
        if (n <= 0) {
          failure = n < 0 && errno != 0 ? errno : EIO;
          break;
        }
        done += static_cast<unsigned int>(n);
      }
      written += done;
    }
  } catch (...) {
    failure = EIO;
  }
  if (failure == 0) {
    state->position = start + written;
    return static_cast<int>(written);
  }
  // The keystream ran ahead of the device: put it back where the file really is.
  try {
    // process moved the chain over the whole piece, but only done bytes reached the device. For
    // example, starting at 0 and failing after 65536 + 1000 bytes moves the chain to 66536.
    state->chain->seek(start + written);
    state->position = start + written;
  } catch (...) {
    state->broken = true;
  }
  // After a partial write, the byte count is returned and errno is not overwritten with failure.
  if (written > 0) {
    return static_cast<int>(written);
  }
  errno = failure;
  return -1;
}

int cte_io_bridge::stat(const char* name, vuz_stat* st) {
  return _device->stat(name, st);
}

int cte_io_bridge::truncate(int fd, double length) {
  return _device->truncate(fd, length);
}

int cte_io_bridge::close(int fd) {
  std::shared_ptr<file_state> state;
  if (get_filter_count() != 0) {
    std::lock_guard<std::mutex> guard(_filesLock);
    const auto it = _files.find(fd);
    if (it != _files.end()) {
      // The state is erased under _filesLock first, so no new call can find it. Calls already
      // holding the state finish before the state lock below is taken.
      state = std::move(it->second);
      _files.erase(it);
    }
  }
  int produced = 0;
  if (state) {
    std::lock_guard<std::mutex> guard(state->lock);
    try {
      unsigned char tail[2 * EVP_MAX_BLOCK_LENGTH];
      produced = state->chain->finalize(tail);
    } catch (...) {
      produced = -1;
    }
    state->chain.reset();  // the file's key copy and cipher context go (and are wiped) here
  }
  // The device is closed even when finalising failed, so the descriptor is always released.
  const int rc = _device->close(fd);
  // Any nonzero tail, including the -1 recorded for an exception, turns the result into EIO.
  if (produced != 0) {
    errno = EIO;
    return -1;
  }
  return rc;
}

// Reads forward from position to target in scratch-sized chunks. Each chunk is put through the
// chain, so the keystream stays in step, and then hashed. position advances per chunk, so a
// failure part way leaves it after the last chunk read.
double cte_io_bridge::digestForward(file_state& state, int fd, uint64_t target,
                                    EVP_MD_CTX* digest) {
  unsigned char* scratch = state.buffer();
  while (state.position < target) {
    const auto want =
        static_cast<unsigned int>(std::min<uint64_t>(target - state.position, SCRATCH_SIZE));
    const int got = _device->read(fd, scratch, want);
    if (got < 0) {
      return -1.0;
    }
    // A zero count means the file ended before target, and a count above want cannot be trusted.
    if (got == 0 || static_cast<unsigned int>(got) > want) {
      errno = EINVAL;  // the file ends before the offset
      return -1.0;
    }
    try {
      state.chain->process(scratch, scratch, static_cast<unsigned int>(got));
    } catch (...) {
      state.broken = true;
      throw;
    }
    state.position += static_cast<uint64_t>(got);
    if (EVP_DigestUpdate(digest, scratch, static_cast<std::size_t>(got)) != 1) {
      errno = EIO;
      return -1.0;
    }
  }
  return static_cast<double>(target);
}

double cte_io_bridge::set_file_pointer(int fd, double offset, EVP_MD_CTX* digest) {
  if (get_filter_count() == 0) {
    return _device->set_file_pointer(fd, offset, digest);
  }
  // Rejects negative values, NaN (every comparison with it is false), values above 2^53 and
  // fractions such as 10.5.
  if (!(offset >= 0 && offset <= MAX_EXACT_OFFSET) || std::floor(offset) != offset) {
    errno = EINVAL;
    return -1.0;
  }
  const auto state = find(fd);
  if (!state) {
    errno = EBADF;
    return -1.0;
  }
  std::lock_guard<std::mutex> guard(state->lock);
  const auto target = static_cast<uint64_t>(offset);
  // Only a forward seek with a digest reads through the data. Backward or equal targets take the
  // plain seek, and the digest is not used.
  if (digest != nullptr && target > state->position) {
    if (state->broken) {
      errno = EIO;
      return -1.0;
    }
    return digestForward(*state, fd, target, digest);
  }
  // The device gets nullptr because only this path repositions; any hashing is done by
  // digestForward.
  const double reached = _device->set_file_pointer(fd, offset, nullptr);
  if (reached < 0) {
    return reached;
  }
  try {
    // The keystream is set absolutely to the offset the device actually reached, which is why
    // broken can be cleared afterwards.
    state->chain->seek(static_cast<unsigned long>(reached));
  } catch (...) {
    state->broken = true;
    throw;
  }
  state->position = static_cast<uint64_t>(reached);
  state->broken = false;
  return reached;
}

}  // namespace halvoric
