// Variable table: interned texts in never-moving blocks, length-ordered hash chains, one
// recursive engine lock per table.
#include "messages/varsub.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "runtime/threads.hpp"
#include "util/crc.hpp"

namespace {

// Texts are packed into blocks of this size; a text that does not fit in a quarter block gets
// a block of its own, so no block wastes more than a quarter of its size on a tail.
constexpr size_t kBlockSize = 32768;
constexpr size_t kLargeText = kBlockSize / 4;

// Append-only text store. A stored text is never moved, rewritten or freed before the store
// itself is destroyed.
class TextStore {
 public:
  // Copies text plus a NUL terminator; returns the stable copy. Throws std::bad_alloc.
  const char* add(std::string_view text) {
    const size_t need = text.size() + 1;
    char* dest = nullptr;
    if (need > kLargeText) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(need));
      dest = blocks_.back().get();
    } else {
      if (need > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
        next_ = blocks_.back().get();
        left_ = kBlockSize;
      }
      dest = next_;
      next_ += need;
      left_ -= need;
    }
    if (!text.empty()) {
      std::memcpy(dest, text.data(), text.size());
    }
    dest[text.size()] = '\0';
    return dest;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace

// One entry per distinct text. The same entry serves as a variable name (attributes, rhs) and
// as the shared value text of any number of variables.
struct var_hash_entry {
  var_hash_entry* hash_link = nullptr;  // next entry in the bucket (ascending length)
  const char* text = nullptr;           // stable, NUL-terminated
  size_t length = 0;
  uint32_t attributes = 0;              // of the variable named by this text
  const var_hash_entry* rhs = nullptr;  // current value; nullptr = undefined
};

struct vartable {
  TextStore texts;
  std::deque<var_hash_entry> entries;  // stable addresses; owned here
  std::array<var_hash_entry*, VAR_HASH_BUCKETS> hash_table{};
  int number_of_entries = 0;
  int number_of_collisions = 0;
  LOCK_ID var_lock = THREADS_NONE;
  bool env_fallback = true;
};

uint32_t var_cksum(std::string_view text) {
  return crc_block(text.data(), text.size());
}

namespace {

// Holds the table's lock for a scope. ok() is false when the lock could not be taken.
class TableLock {
 public:
  explicit TableLock(vartable* vt) : vt_(vt) {
    ok_ = vt_ != nullptr && wait_for_lock(vt_->var_lock, -1) == THREAD_WAIT_DONE;
  }
  ~TableLock() {
    if (ok_) {
      release_lock(vt_->var_lock);
    }
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool ok() const { return ok_; }

 private:
  vartable* vt_;
  bool ok_ = false;
};

size_t bucketOf(std::string_view text) {
  return var_cksum(text) & (VAR_HASH_BUCKETS - 1);
}

// The entry holding exactly text, or nullptr. Caller holds the lock.
var_hash_entry* findEntry(vartable* vt, std::string_view text) {
  for (var_hash_entry* e = vt->hash_table[bucketOf(text)]; e != nullptr; e = e->hash_link) {
    if (e->length > text.size()) {
      break;
    }
    if (e->length == text.size() && std::memcmp(e->text, text.data(), text.size()) == 0) {
      return e;
    }
  }
  return nullptr;
}

// The entry holding text, created when missing. Caller holds the lock. Throws std::bad_alloc,
// leaving the table as it was (a text stored before the failure is merely unreferenced).
var_hash_entry* internText(vartable* vt, std::string_view text) {
  if (var_hash_entry* e = findEntry(vt, text)) {
    return e;
  }
  const char* stored = vt->texts.add(text);
  var_hash_entry& e = vt->entries.emplace_back();
  e.text = stored;
  e.length = text.size();
  // Insert in front of the first entry that is not shorter.
  var_hash_entry** link = &vt->hash_table[bucketOf(text)];
  if (*link != nullptr) {
    ++vt->number_of_collisions;
  }
  while (*link != nullptr && (*link)->length < e.length) {
    link = &(*link)->hash_link;
  }
  e.hash_link = *link;
  *link = &e;
  ++vt->number_of_entries;
  return &e;
}

bool validName(const char* name) {
  return name != nullptr && name[0] != '\0';
}

// Sets name to the text value under the lock. Returns 1 or 0.
int setValue(vartable* vt, const char* name, std::string_view value, uint32_t attributes) {
  var_hash_entry* nameEntry = findEntry(vt, name);
  if (nameEntry != nullptr && (nameEntry->attributes & VAR_ATTR_PROTECTED) != 0) {
    return 0;
  }
  try {
    // Intern the value first: the name entry may be created by it when name == value.
    var_hash_entry* valueEntry = internText(vt, value);
    if (nameEntry == nullptr) {
      nameEntry = internText(vt, name);
    }
    nameEntry->rhs = valueEntry;
    nameEntry->attributes = attributes;
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Byte-level substitution core. Caller holds the lock when vt != nullptr.
class Substituter {
 public:
  Substituter(vartable* vt, uint32_t filter) : vt_(vt), filter_(filter) {}

  // Runs the passes over input; result in out_. Returns false on overflow of limit bytes.
  bool run(std::string_view input, size_t limit) {
    std::string current(input);
    for (int pass = 0; pass < VAR_SUBST_MAX_PASSES; ++pass) {
      bool replaced = false;
      const bool fits = onePass(current, limit, replaced);
      if (!fits) {
        return false;
      }
      if (!replaced) {
        return true;
      }
      current.swap(out_);
    }
    out_.swap(current);
    return true;
  }

  const std::string& result() const { return out_; }

 private:
  // Appends bytes, refusing to grow beyond limit (the partial result keeps what fits).
  bool append(std::string_view bytes, size_t limit) {
    if (out_.size() + bytes.size() > limit) {
      out_.append(bytes.substr(0, limit - out_.size()));
      return false;
    }
    out_.append(bytes);
    return true;
  }

  const char* lookup(std::string_view name) const {
    if (name.find('\xFF') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name.empty()) {
      return nullptr;
    }
    if (vt_ != nullptr) {
      const var_hash_entry* e = findEntry(vt_, name);
      if (e != nullptr && e->rhs != nullptr) {
        if (filter_ == 0 || (e->attributes & filter_) != 0) {
          return e->rhs->text;
        }
        return nullptr;
      }
      if (!vt_->env_fallback) {
        return nullptr;
      }
    }
    if (filter_ != 0) {
      return nullptr;  // environment variables have attributes 0
    }
    const std::string key(name);
    return std::getenv(key.c_str());
  }

  bool onePass(std::string_view in, size_t limit, bool& replaced) {
    out_.clear();
    size_t pos = 0;
    while (pos < in.size()) {
      const size_t open = in.find('%', pos);
      const size_t close = open == std::string_view::npos ? open : in.find('%', open + 1);
      if (close == std::string_view::npos) {
        return append(in.substr(pos), limit);
      }
      const std::string_view name = in.substr(open + 1, close - open - 1);
      if (const char* value = lookup(name)) {
        if (!append(in.substr(pos, open - pos), limit) || !append(value, limit)) {
          return false;
        }
        replaced = true;
        pos = close + 1;
      } else {
        if (!append(in.substr(pos, close - pos), limit)) {
          return false;
        }
        pos = close;
      }
    }
    return true;
  }

  vartable* vt_;
  uint32_t filter_;
  std::string out_;
};

}  // namespace

vartable* var_init(void) {
  vartable* vt = new (std::nothrow) vartable;
  if (vt == nullptr) {
    return nullptr;
  }
  try {
    internText(vt, std::string_view());  // the empty text comes first
  } catch (const std::bad_alloc&) {
    delete vt;
    return nullptr;
  }
  vt->var_lock = create_lock(0);
  if (vt->var_lock == THREADS_NONE) {
    delete vt;
    return nullptr;
  }
  return vt;
}

void var_term(vartable* vt) {
  if (vt == nullptr) {
    return;
  }
  destroy_lock(vt->var_lock);
  delete vt;
}

int var_set(vartable* vt, const char* name, const char* value) {
  if (value == nullptr || value[0] == '\0') {
    return var_unset(vt, name);
  }
  return var_set_ex(vt, name, value, 0);
}

int var_set_ex(vartable* vt, const char* name, const char* value, uint32_t attributes) {
  if (vt == nullptr || !validName(name)) {
    return 0;
  }
  if (value == nullptr) {
    return var_unset(vt, name);
  }
  TableLock lock(vt);
  if (!lock.ok()) {
    return 0;
  }
  return setValue(vt, name, value, attributes);
}

int var_append(vartable* vt, const char* name, const char* value, uint32_t attributes) {
  if (vt == nullptr || !validName(name) || value == nullptr) {
    return 0;
  }
  TableLock lock(vt);
  if (!lock.ok()) {
    return 0;
  }
  const var_hash_entry* nameEntry = findEntry(vt, name);
  if (nameEntry != nullptr && (nameEntry->attributes & VAR_ATTR_PROTECTED) != 0) {
    return 0;
  }
  try {
    std::string combined;
    if (nameEntry != nullptr && nameEntry->rhs != nullptr) {
      combined.assign(nameEntry->rhs->text, nameEntry->rhs->length);
    }
    combined.append(value);
    return setValue(vt, name, combined, attributes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int var_unset(vartable* vt, const char* name) {
  if (vt == nullptr || !validName(name)) {
    return 0;
  }
  TableLock lock(vt);
  if (!lock.ok()) {
    return 0;
  }
  var_hash_entry* e = findEntry(vt, name);
  if (e == nullptr || e->rhs == nullptr || (e->attributes & VAR_ATTR_PROTECTED) != 0) {
    return 0;
  }
  e->rhs = nullptr;
  return 1;
}

const char* var_get(vartable* vt, const char* name) {
  return var_get_ex(vt, name, nullptr);
}

const char* var_get_ex(vartable* vt, const char* name, uint32_t* attributes) {
  if (name == nullptr) {
    return nullptr;
  }
  if (vt == nullptr) {
    const char* value = std::getenv(name);
    if (value != nullptr && attributes != nullptr) {
      *attributes = 0;
    }
    return value;
  }
  if (name[0] == '\0') {
    return nullptr;
  }
  TableLock lock(vt);
  if (!lock.ok()) {
    return nullptr;
  }
  const var_hash_entry* e = findEntry(vt, name);
  if (e == nullptr || e->rhs == nullptr) {
    return nullptr;
  }
  if (attributes != nullptr) {
    *attributes = e->attributes;
  }
  return e->rhs->text;
}

int var_subst(vartable* vt, const char* input, char* out, int outSize) {
  return var_subst_ex(vt, input, out, outSize, 0);
}

int var_subst_ex(vartable* vt, const char* input, char* out, int outSize, uint32_t attrFilter) {
  if (input == nullptr || out == nullptr || outSize <= 0) {
    return -1;
  }
  return var_subst_span(vt, input, std::span<char>(out, static_cast<size_t>(outSize)), attrFilter);
}

int var_subst_span(vartable* vt, std::string_view input, std::span<char> out, uint32_t attrFilter) {
  if (out.empty() || out.data() == nullptr) {
    return -1;
  }
  const size_t limit = std::min<size_t>(out.size() - 1, INT32_MAX);
  if (input.size() > limit) {
    out[0] = '\0';
    return -1;
  }
  std::optional<TableLock> lock;
  if (vt != nullptr) {
    lock.emplace(vt);
    if (!lock->ok()) {
      out[0] = '\0';
      return -1;
    }
  }
  try {
    Substituter subst(vt, attrFilter);
    const bool fits = subst.run(input, limit);
    const std::string& result = subst.result();
    const size_t n = std::min(result.size(), limit);
    if (n != 0) {
      std::memcpy(out.data(), result.data(), n);
    }
    out[n] = '\0';
    return fits ? static_cast<int>(n) : -1;
  } catch (const std::bad_alloc&) {
    out[0] = '\0';
    return -1;
  }
}

int var_set_env_fallback(vartable* vt, int enabled) {
  TableLock lock(vt);
  if (!lock.ok()) {
    return 0;
  }
  vt->env_fallback = enabled != 0;
  return 1;
}

namespace {

// Walks every defined variable under the lock; visit(entry) returns non-zero to stop.
template <typename Visit>
int walk(vartable* vt, Visit visit) {
  TableLock lock(vt);
  if (!lock.ok()) {
    return -1;
  }
  int visited = 0;
  for (var_hash_entry* head : vt->hash_table) {
    for (var_hash_entry* e = head; e != nullptr; e = e->hash_link) {
      if (e->rhs == nullptr) {
        continue;
      }
      if (visit(e) != 0) {
        return -1;
      }
      ++visited;
    }
  }
  return visited;
}

}  // namespace

int var_enum(vartable* vt, VAR_ENUM_RTN rtn, void* context) {
  if (vt == nullptr || rtn == nullptr) {
    return -1;
  }
  try {
    std::string scratch;
    scratch.reserve(4610);
    return walk(vt, [&](const var_hash_entry* e) {
      scratch.assign(e->text, e->length);
      scratch.push_back('=');
      scratch.append(e->rhs->text, e->rhs->length);
      return rtn(context, scratch.c_str(), e->attributes);
    });
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int var_enum_ex(vartable* vt, VAR_ENUM_EX_RTN rtn, void* context) {
  if (vt == nullptr || rtn == nullptr) {
    return -1;
  }
  return walk(vt, [&](const var_hash_entry* e) {
    return rtn(context, e->text, e->rhs->text, e->attributes, vt);
  });
}

int var_purge_by_attr(vartable* vt, uint32_t attributes, int exact) {
  if (vt == nullptr) {
    return -1;
  }
  TableLock lock(vt);
  if (!lock.ok()) {
    return -1;
  }
  int removed = 0;
  for (var_hash_entry* head : vt->hash_table) {
    for (var_hash_entry* e = head; e != nullptr; e = e->hash_link) {
      if (e->rhs == nullptr || (e->attributes & VAR_ATTR_PROTECTED) != 0) {
        continue;
      }
      const bool match =
          exact != 0 ? e->attributes == attributes : (e->attributes & attributes) != 0;
      if (match) {
        e->rhs = nullptr;
        ++removed;
      }
    }
  }
  return removed;
}
