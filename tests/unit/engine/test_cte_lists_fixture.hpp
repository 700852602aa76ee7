// A bare session block for the lists and manifest tests, with the calls into the session shell
// and the data channel replaced by recorders: terminations, completion checks, items queued for
// sending, text elements, and every manifest element the coding layer hands on.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/cte_lists_private.hpp"
#include "session_cores_miob.hpp"

namespace lists_test {

struct Capture {
  std::vector<int> terminateCodes;
  int completionChecks = 0;
  int manifestCompleteMarks = 0;
  std::vector<file_trans_block*> sent;         // items handed to the send queue (owned by the test)
  std::vector<int> textElements;               // types of the empty-text elements sent
  std::vector<std::vector<uint8_t>> elements;  // manifest element payloads, in order
  std::vector<int> cleanups;
  uint8_t elementType = DE_MANIFEST_INFO;
  int bufferLimit = 1 << 30;  // elements given before the routine gives none
  int given = 0;
};

inline Capture& capture() {
  static Capture c;
  return c;
}

inline void hook_terminate(cte_session_blk* s, int code) {
  capture().terminateCodes.push_back(code);
  __atomic_store_n(&s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
}
inline void hook_completion(cte_session_blk*) {
  capture().completionChecks++;
}
inline void hook_mark(cte_session_blk* s) {
  capture().manifestCompleteMarks++;
  s->cs_control.cs_manifest_is_complete = 1;
}
inline int hook_enqueue(cte_session_blk*, file_trans_block* item, int) {
  capture().sent.push_back(item);
  return 1;
}
inline data_element_buffer* hook_buffer(void*, int request, data_element_buffer* filled) {
  Capture& c = capture();
  if (filled != nullptr) {
    const int length = de_get_length(&filled->deb_dataElement);
    if (length > 0) {
      const uint8_t* p = filled->deb_dataElement.de_data;
      c.elements.emplace_back(p, p + length);
    }
    delete filled;
  }
  if (request != REQ_NEW_BUFFER || c.given >= c.bufferLimit)
    return nullptr;
  ++c.given;
  auto* deb = new data_element_buffer{};
  deb->deb_dataElement.de_type = c.elementType;
  return deb;
}
inline int hook_text(stream*, int type) {
  capture().textElements.push_back(type);
  return 1;
}
inline void hook_state(stream* str, int state) {
  str->str_state = state;
}
inline void hook_cleanup(stream*, int code) {
  capture().cleanups.push_back(code);
}

struct ItemDeleter {
  void operator()(file_trans_block* item) const { manifest_ftb_free(item); }
};
using ItemPtr = std::unique_ptr<file_trans_block, ItemDeleter>;

// A bare block of one direction with recording hooks; everything is freed at the end.
class BareSession {
 public:
  explicit BareSession(int direction) {
    capture() = Capture{};
    capture().elementType = direction == TRANSFER_SEND ? DE_MANIFEST_INFO : DE_MANIFEST_RESP;
    static const cte_lists_hooks hooks = {hook_terminate, hook_completion, hook_mark,
                                          hook_enqueue,   hook_buffer,     hook_text,
                                          hook_state,     hook_cleanup};
    cte_lists_set_hooks_for_testing(&hooks);
    s = cte_session_alloc_blk(&recorder.miob, direction);
    EXPECT_NE(s, nullptr);
    s->cs_config.cs_fileRetryCount = 2;
    vt = var_init();
    s->cs_config.cs_configTable = vt;
  }
  ~BareSession() {
    for (stream& str : s->cs_streams) {
      if (str.str_manifestCtx != nullptr) {
        delete str.str_manifestCtx->mnfst_deflate_deb;
        str.str_manifestCtx->mnfst_deflate_deb = nullptr;
        manifest_term(str.str_manifestCtx);
      }
    }
    for (file_trans_block* item : capture().sent)
      manifest_ftb_free(item);
    capture().sent.clear();
    lists_term(s);
    cte_session_free_blk(s);
    var_term(vt);
    cte_lists_set_hooks_for_testing(nullptr);
  }
  BareSession(const BareSession&) = delete;
  BareSession& operator=(const BareSession&) = delete;

  // Download: a manifest stream with its context, as the data element thread makes it.
  void open_manifest_stream(int batch = 10) {
    stream& str = s->cs_streams[MANIFEST_STREAM];
    str.str_manifestCtx = manifest_init(s->cs_miobp, 0, batch);
    ASSERT_NE(str.str_manifestCtx, nullptr);
    s->cs_data.cs_manifestStreamId = MANIFEST_STREAM;
    str.str_state = STR_RECEIVING_MANIFEST;
  }

  bool hasMessage(unsigned id) const {
    for (const auto& m : recorder.messages) {
      if (m.id == id)
        return true;
    }
    return false;
  }
  bool hasTrace(const std::string& part) const {
    for (const auto& t : recorder.traces) {
      if (t.find(part) != std::string::npos)
        return true;
    }
    return false;
  }
  const cte_stats_record& stats() const { return s->cs_statsData.cs_stats; }

  session_cores_test::Recorder recorder;
  cte_session_blk* s = nullptr;
  vartable* vt = nullptr;
};

// Decodes everything captured as descriptors or responses.
struct Decoded {
  std::vector<ItemPtr> items;
  std::vector<file_response_v2> responses;
  int rc = 0;
};

inline int collect_item(void* ctx, file_trans_block* item) {
  static_cast<Decoded*>(ctx)->items.emplace_back(item);
  return 0;
}
inline int collect_response(void* ctx, const file_response_v2* r) {
  static_cast<Decoded*>(ctx)->responses.push_back(*r);
  return 0;
}

inline Decoded decode_captured(bool responses) {
  Decoded out;
  manifest_context* ctx = manifest_init(nullptr, 0, 10);
  for (const auto& payload : capture().elements) {
    auto deb = std::make_unique<data_element_buffer>();
    std::memcpy(deb->deb_dataElement.de_data, payload.data(), payload.size());
    de_set_length(&deb->deb_dataElement, static_cast<int>(payload.size()));
    deb->deb_length = static_cast<int>(payload.size());
    const int rc = responses
                       ? manifest_inflate_file_responses(ctx, deb.get(), collect_response, &out)
                       : manifest_inflate_file_descriptors(ctx, deb.get(), collect_item, &out);
    if (rc != 0 && out.rc == 0)
      out.rc = rc;
  }
  manifest_term(ctx);
  return out;
}

// A new item as the descriptor decoder makes it: both names the received name.
inline file_trans_block* received_item(const char* name, int seq, unsigned mode, double size,
                                       int64_t mtime) {
  vuz_stat st{};
  st.dst_mode = static_cast<uint16_t>(mode);
  st.dst_size = size;
  st.dst_mtime = mtime;
  st.dst_atime = mtime;
  file_trans_block* item = manifest_ftb_allocate(name, seq, &st);
  item->ftb_header.file_mapped_name = strdup(name);
  item->ftb_header.file_chkpt_candidate = S_ISREG(mode) ? 1 : 0;
  return item;
}

}  // namespace lists_test
