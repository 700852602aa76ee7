#pragma once

// File-name clean-up, joining and absolute paths for the engine.
//
// Paths are handled as text only: nothing here looks at the file system except `fn_abspath`,
// which reads the current folder. Both "/" and "\" count as separators on input; output always
// uses "/". The engine keeps paths in buffers of FN_MAX_PATH bytes (at most 4095 characters).
//
// Safe from any thread (`fn_abspath` reads the process's current folder, which other threads
// may change).

#include <cstddef>

// Size of the engine's path buffers; a path holds at most FN_MAX_PATH - 1 characters.
inline constexpr size_t FN_MAX_PATH = 4096;

// Options of `fn_clean`.
enum fn_clean_flags {
  FN_KEEP_TRAILING = 0,  // a trailing separator stays (as one "/")
  FN_DROP_TRAILING = 1,  // a trailing separator is dropped, unless the path is only "/"
};

// Results below zero of the functions that write a path.
enum fn_result {
  FN_BAD_ARG = -1,    // a null pointer or a buffer of size 0
  FN_TRUNCATED = -2,  // the result did not fit; the buffer holds its cut, terminated form
  FN_NO_CWD = -3,     // the current folder could not be read (errno tells why)
};

// Cleans `path` into `buffer` of `size` bytes: every "\" becomes "/", each run of separators
// becomes one "/", and with FN_DROP_TRAILING a trailing separator is dropped unless the whole
// path is "/". "." and ".." components are left as they are (see `fn_is_safe_relative`).
// At most min(size, FN_MAX_PATH) - 1 characters are kept. `buffer` may be `path` itself
// (cleaning never lengthens a path). Returns the cleaned length, or FN_TRUNCATED when the
// cleaned path was longer than what is kept (the cut form is in the buffer), or FN_BAD_ARG.
[[nodiscard]] int fn_clean(const char* path, char* buffer, size_t size, int flags);

// Joins `dir` and `name` with one "/" (none added when `dir` is empty or already ends in a
// separator; a leading separator of `name` is not doubled) and cleans the result with
// FN_DROP_TRAILING into `buffer`. Same results as `fn_clean`.
[[nodiscard]] int fn_join(const char* dir, const char* name, char* buffer, size_t size);

// Makes `path` absolute: a path that starts with a separator is taken as it is, another one is
// put after the current folder. The result is cleaned (FN_DROP_TRAILING) and its "." and ".."
// components are resolved as text ("/.." stays "/"); symbolic links are not followed, so the
// result may differ from the file system's canonical form. Returns the length, FN_TRUNCATED,
// FN_NO_CWD or FN_BAD_ARG. An empty path gives the current folder.
[[nodiscard]] int fn_abspath(const char* path, char* buffer, size_t size);

// 1 when `name` is a safe relative name to put below a destination folder, else 0: it is not
// empty, does not start with a separator, holds no CR or LF, and none of its components
// (separated by "/" or "\") is empty, "." or "..". A null name is unsafe. Meant for names that
// come from a peer: clean them first, then refuse the unsafe ones.
[[nodiscard]] int fn_is_safe_relative(const char* name);

// The last component of `path`: the text after its last "/" or "\" (the whole path when it has
// none; "" when it ends in a separator). Points into `path`; null for null.
const char* fn_last_component(const char* path);
