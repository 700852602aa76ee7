#pragma once

// The transfer server's bucket: a plain folder that holds the stored objects. Uploaded files
// are written below it and downloads are served from it. Every name that reaches the bucket
// comes from a client, so every access goes through one safe mapping: a name is a relative
// path of components separated by "/"; absolute names, ".." components, NUL, CR and LF are
// refused; empty and "." components are dropped. The walk below the root opens each folder
// with O_NOFOLLOW, so a symbolic link inside the bucket can never lead outside it.
//
// Threads: a Bucket holds only its root path; any thread may use it.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrybox::testpeer {

// Splits a client-supplied relative name into its components. Returns the components, or
// nullopt with `why` set when the name is refused: empty (or only "." and "/"), absolute,
// holding a ".." component, a NUL, CR or LF, or a component longer than 255 bytes.
// Pure; exposed for tests.
[[nodiscard]] std::optional<std::vector<std::string>> splitBucketName(std::string_view name,
                                                                      std::string& why);

// A folder named by the server side (the job's target or source folder): the same rules,
// except that leading "/" characters stand for the bucket root, a leading component
// "%vuz_default_directory%" (the client's reference to the server's default folder) is the
// bucket root too, and an empty result is the root itself. Pure.
[[nodiscard]] std::optional<std::vector<std::string>> splitBucketFolder(std::string_view folder,
                                                                        std::string& why);

// "a/b/c" from components (empty for the root).
[[nodiscard]] std::string joinBucketName(const std::vector<std::string>& components);

// The folder of the last path a Bucket call went through, kept open, so that many files in one
// folder do not walk the bucket from its root each time. The cached folder was reached by the
// same safe walk (O_NOFOLLOW at every step); it goes stale only if someone else moves or removes
// that folder while the cache lives, so a cache belongs to one data channel. One thread.
class FolderCache {
 public:
  FolderCache() = default;
  ~FolderCache();
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

 private:
  friend class Bucket;
  std::vector<std::string> path_;  // the folder's components below the root
  int fd_ = -1;
};

class Bucket {
 public:
  explicit Bucket(std::string root) : root_(std::move(root)) {}
  [[nodiscard]] const std::string& root() const { return root_; }

  // Every call below takes components from splitBucketName/splitBucketFolder (non-empty for
  // files) and returns -1/false with `why` set on failure. A `cache`, when given, is used and
  // updated for the folder holding the last component.

  // Opens a file for reading and writing, created with mode 0644 when missing (never
  // truncated); missing parent folders are created (0755). Returns an fd owned by the caller.
  [[nodiscard]] int openForWrite(const std::vector<std::string>& path, std::string& why,
                                 FolderCache* cache = nullptr) const;
  // Opens an existing regular file for reading. Returns an fd owned by the caller.
  [[nodiscard]] int openForRead(const std::vector<std::string>& path, std::string& why,
                                FolderCache* cache = nullptr) const;
  // Creates the folder and its missing parents (0755); an existing folder is fine.
  [[nodiscard]] bool makeFolder(const std::vector<std::string>& path, std::string& why) const;
  // Renames `from` to `to` (same folder or not; parents of `to` are created). An existing
  // folder at `to` is refused.
  [[nodiscard]] bool rename(const std::vector<std::string>& from,
                            const std::vector<std::string>& to, std::string& why,
                            FolderCache* cache = nullptr) const;
  // Status without following a last symbolic link; false when it does not exist or a folder
  // on the way is missing or a link.
  [[nodiscard]] bool status(const std::vector<std::string>& path, struct stat& st,
                            FolderCache* cache = nullptr) const;

  struct Entry {
    std::vector<std::string> path;  // below the bucket root
    struct stat st;
  };
  // The folder `path` and everything below it, folders before their contents, names in byte
  // order. Symbolic links and special files are left out. A regular file gives just itself.
  // Empty when `path` does not exist.
  [[nodiscard]] std::vector<Entry> walk(const std::vector<std::string>& path) const;

 private:
  class Folder;
  // The folder holding the last component (creating missing folders when `create`), from the
  // cache when it holds that folder.
  [[nodiscard]] Folder openParent(const std::vector<std::string>& path, bool create,
                                  std::string& why, FolderCache* cache = nullptr) const;
  // Appends what is below the open folder `dirFd` (which is `path`), as walk() does.
  void walkFolder(int dirFd, const std::vector<std::string>& path, std::vector<Entry>& out) const;

  std::string root_;
};

// The work file of a stored file: the same folder, the last component prefixed with
// "#work_file#". Pure.
[[nodiscard]] std::vector<std::string> workFileOf(std::vector<std::string> path);

}  // namespace ferrybox::testpeer
