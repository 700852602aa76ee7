// A filter made of child filters, applied one after the other.
#ifndef FERRYBOX_BRIDGE_BASIC_FILTER_HPP
#define FERRYBOX_BRIDGE_BASIC_FILTER_HPP

#include <memory>
#include <vector>

#include "bridge/filter.hpp"

namespace halvoric::crypto {

// With no children every operation passes the data through unchanged (process copies in to
// out and returns length; seek returns the offset). With children:
//   - process runs the first child from `in` to `out` and every further child in place on
//     `out`, so the children form a chain; it returns the count of the last child;
//   - finalize finalises every child into `out` and returns the largest count;
//   - seek positions every child and returns the largest position reached;
//   - both resets and clone apply to every child.
// Not thread-safe (like every filter instance).
class basic_filter : public filter {
 public:
  basic_filter() = default;

  int process(unsigned char* out, const unsigned char* in, unsigned int length) override;
  int finalize(unsigned char* out) override;
  void add(std::shared_ptr<filter> child) override;
  void remove(const std::shared_ptr<filter>& child) override;
  [[nodiscard]] std::size_t get_filter_count() const override { return _children.size(); }
  unsigned long seek(unsigned long offset) override;
  void reset(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv) override;
  void reset() override;
  [[nodiscard]] std::shared_ptr<filter> clone() const override;

 private:
  std::vector<std::shared_ptr<filter>> _children;
};

}  // namespace halvoric::crypto

#endif  // FERRYBOX_BRIDGE_BASIC_FILTER_HPP
