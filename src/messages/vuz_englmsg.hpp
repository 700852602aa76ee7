// The built-in English message catalogue: the text of every numbered message the engine
// reports or receives from a peer, with its category and verbosity.
//
// The catalogue is a static table; a hash of bucket chains over it is built once per process
// by buildCategoryLookupTable (library start). Look-ups made before the build, or after
// termCategoryLookupTable, still work (they scan the table), so no caller can see a
// half-built catalogue. All functions may be called from any thread.
#pragma once

// Message categories: one bit per catalogue entry.
#define MSG_CAT_LEGACY 1u
#define MSG_CAT_NETWORK 2u
#define MSG_CAT_FILESYSTEM 4u
#define MSG_CAT_SECURITY 8u
#define MSG_CAT_APPLICATION 16u
#define MSG_CAT_COMMAND 32u
#define MSG_CAT_CONFIGURATION 64u
#define MSG_CAT_OPERSYS 128u
#define MSG_CAT_SSLINFO 256u
#define MSG_CAT_PROCINFO 512u
#define MSG_CAT_PROCERROR 1024u
#define MSG_CAT_ALL 0x7FFu

// One body of an entry: shown when the requested verbosity is not above `verbosity`.
// A body may hold value references %name% (1 to 31 characters) and line feeds.
typedef struct _entrymsg_ {
  int verbosity;
  const char* msg_body;
} _entrymsg_;

// One catalogue entry. next_entry links the entries of one hash bucket (set by
// buildCategoryLookupTable; never changed afterwards).
typedef struct _catentry_ {
  struct _catentry_* next_entry;
  int msg_id;
  unsigned int category;
  int msg_list_count;
  const _entrymsg_* msg_list;
} _catentry_;

// The catalogue. buckets is null until the lookup table is built.
typedef struct CAT {
  const char* version;  // "\"Message Catalog 1.0\""
  int count;            // number of entries
  _catentry_* entries;
  _catentry_** buckets;
  int bucketCount;  // a power of two, >= count
} CAT;

// The process's catalogue. Never null; the fields are read-only for callers.
const CAT* msg_catalog(void);

// Builds the catalogue's bucket table (idempotent). Returns 1 (the table is static, so the
// build cannot run out of memory).
int buildCategoryLookupTable(void);

// Stops using the bucket table; later look-ups scan the table until the next build.
void termCategoryLookupTable(void);

// The entry for msgId, or null when the catalogue has none.
const _catentry_* msg_catalog_lookup(int msgId);

// The body of entry for the requested verbosity: the first body whose verbosity is not below
// `verbosity`, else the last body. Never null for an entry from msg_catalog_lookup.
const char* msg_catalog_body(const _catentry_* entry, int verbosity);
