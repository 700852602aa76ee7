#pragma once

// Pieces the two halves of the data channel core share (data_channel.cpp: construction and
// upload; data_channel_download.cpp: download). Internal to the test peer.

#include <cstdint>
#include <memory>
#include <vector>

#include "data_elements.hpp"
#include "engine/manifest_rtns.hpp"

namespace ferrybox::testpeer::detail {

constexpr int64_t kEndBlock = 1000000;  // bytes of a work file's end covered by the digest

// Where the manifest codec's buffer routine puts the elements it hands on.
struct ManifestSink {
  std::vector<Element>* out;
  uint8_t type;  // DE_MANIFEST_INFO or DE_MANIFEST_RESP
};

// The codec's buffer routine (MANIFEST_BUFFER_RTN) over a ManifestSink: filled elements with
// data become Elements on stream 0; new elements come from the heap and are freed here.
data_element_buffer* manifestBuffer(void* ctx, int request, data_element_buffer* filled);
// A received element as the codec wants it (payload copied into a heap buffer).
std::unique_ptr<data_element_buffer> asBuffer(const Element& e);
// SHA-1 of [offset, offset + length) of an open file into digest (zero-filled to
// EB_DIGEST_MAX); false when the file is shorter or cannot be read.
bool sha1Range(int fd, int64_t offset, int64_t length, uint8_t digest[EB_DIGEST_MAX]);

}  // namespace ferrybox::testpeer::detail
