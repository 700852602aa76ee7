/*
 * Composes child filters into one. process chains the children through the output buffer, finalize
 * and seek fan out to every child and keep the largest result, and clone copies each child so the
 * copy shares no filter state with the original.
 */
#include "bridge/basic_filter.hpp"

#include <algorithm>
#include <cstring>

namespace halvoric::crypto {

int basic_filter::process(unsigned char* out, const unsigned char* in, unsigned int length) {
  if (_children.empty()) {
    // memmove is used because out and in may overlap. When the pointers are identical, no copy is
    // needed.
    if (out != in && length > 0) {
      std::memmove(out, in, length);
    }
    return static_cast<int>(length);
  }
  int produced = _children.front()->process(out, in, length);
  for (std::size_t i = 1; i < _children.size(); ++i) {
    // Each later child works in place on out and receives the previous child's count as its
    // length. For example, if the first child produces 10 of 16 bytes, the second child sees only
    // 10.
    produced = _children[i]->process(out, out, static_cast<unsigned int>(produced));
  }
  return produced;
}

int basic_filter::finalize(unsigned char* out) {
  int produced = 0;
  for (const auto& child : _children) {
    // All children finalise into the same out buffer, and the result is the largest count. For
    // example, counts 0 and 16 give 16.
    produced = std::max(produced, child->finalize(out));
  }
  return produced;
}

void basic_filter::add(std::shared_ptr<filter> child) {
  // A null child is dropped, so get_filter_count counts only real filters.
  if (child) {
    _children.push_back(std::move(child));
  }
}

void basic_filter::remove(const std::shared_ptr<filter>& child) {
  // Removes every entry equal to this pointer, so a child that was added twice goes entirely.
  std::erase(_children, child);
}

unsigned long basic_filter::seek(unsigned long offset) {
  if (_children.empty()) {
    return offset;
  }
  unsigned long reached = 0;
  for (const auto& child : _children) {
    reached = std::max(reached, child->seek(offset));
  }
  return reached;
}

void basic_filter::reset(const std::vector<unsigned char>& key,
                         const std::vector<unsigned char>& iv) {
  for (const auto& child : _children) {
    child->reset(key, iv);
  }
}

void basic_filter::reset() {
  for (const auto& child : _children) {
    child->reset();
  }
}

std::shared_ptr<filter> basic_filter::clone() const {
  auto copy = std::make_shared<basic_filter>();
  for (const auto& child : _children) {
    copy->add(child->clone());
  }
  return copy;
}

}  // namespace halvoric::crypto
