// The data filter interface of the file I/O chain: a transformation applied to the bytes of
// one open file as they are read or written, in file order.
#ifndef FERRYBOX_BRIDGE_FILTER_HPP
#define FERRYBOX_BRIDGE_FILTER_HPP

#include <cstddef>
#include <memory>
#include <vector>

namespace halvoric::crypto {

// A filter instance holds the state of one byte stream (one open file). The bridge keeps a
// configured prototype per session and gives every open file its own copy (clone()), so two
// files never share a position. A single instance is not thread-safe; the bridge never uses
// one instance from two threads at once.
class filter {
 public:
  virtual ~filter() = default;

  // Transforms `length` bytes of `in` into `out` and returns the bytes produced. `out` may be
  // the same pointer as `in` (in-place) but must not overlap it otherwise. Throws
  // std::runtime_error on a cipher failure (the stream position is then undefined: seek
  // before using the instance again).
  virtual int process(unsigned char* out, const unsigned char* in, unsigned int length) = 0;
  // Ends the stream; returns the bytes written to `out` (0 for a stream cipher).
  virtual int finalize(unsigned char* out) = 0;

  virtual void add(std::shared_ptr<filter> /*child*/) {}
  virtual void remove(const std::shared_ptr<filter>& /*child*/) {}
  [[nodiscard]] virtual std::size_t get_filter_count() const { return 0; }

  // Positions the stream at absolute byte `offset` of the file (from the configured starting
  // state, whatever happened before) and returns the position reached: the offset itself.
  virtual unsigned long seek(unsigned long offset) = 0;

  // Replaces the configured key and IV and restarts the stream at offset 0. Default: nothing.
  virtual void reset(const std::vector<unsigned char>& /*key*/,
                     const std::vector<unsigned char>& /*iv*/) {}
  // Restarts the stream at offset 0 from the configured key and IV. Default: nothing.
  virtual void reset() {}

  // A new, independent instance with the same configuration, positioned at offset 0.
  [[nodiscard]] virtual std::shared_ptr<filter> clone() const = 0;
};

}  // namespace halvoric::crypto

#endif  // FERRYBOX_BRIDGE_FILTER_HPP
