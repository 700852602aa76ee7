/*
 * Maps slash-separated object names onto a folder tree under root_. Every component is opened with
 * O_NOFOLLOW, relative to its parent folder's descriptor. The split helpers turn names into
 * checked component lists. openParent walks from the root to the folder that holds the last
 * component, can create missing folders, and reuses a FolderCache's open descriptor when the
 * parent path matches. The open, rename, status and walk methods all go through openParent, and
 * the Folder it returns closes its descriptor only when it owns it.
 */
#include "bucket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrybox::testpeer {

namespace {

// Empty and '.' components are dropped, so a//b/./c gives a, b, c. A '..' component or one over
// 255 bytes refuses the whole name.
std::optional<std::vector<std::string>> split(std::string_view name, bool allowEmpty,
                                              std::string& why) {
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    why = "name holds a NUL, CR or LF";
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t at = 0;
  // The <= also takes the final component that has no slash after it. at passes name.size() only
  // after that last part.
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    if (slash == std::string_view::npos)
      slash = name.size();
    const std::string_view part = name.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      why = "name holds a '..' component";
      return std::nullopt;
    }
    if (part.size() > 255) {
      why = "name component longer than 255 bytes";
      return std::nullopt;
    }
    parts.emplace_back(part);
  }
  // allowEmpty lets a folder resolve to the root, while an object name needs at least one
  // component.
  if (parts.empty() && !allowEmpty) {
    why = "empty name";
    return std::nullopt;
  }
  return parts;
}

// Owns one descriptor and closes it when replaced or destroyed; release gives ownership to the
// caller.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Each folder open refuses non-folders and a final symbolic link, and the descriptor does not
// survive exec.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::vector<std::string>> splitBucketName(std::string_view name, std::string& why) {
  // An object name is refused when absolute, whereas a folder has its leading slashes stripped.
  if (!name.empty() && name.front() == '/') {
    why = "absolute name";
    return std::nullopt;
  }
  return split(name, false, why);
}

std::optional<std::vector<std::string>> splitBucketFolder(std::string_view folder,
                                                          std::string& why) {
  constexpr std::string_view kDefaultFolder = "%vuz_default_directory%";
  while (!folder.empty() && folder.front() == '/')
    folder.remove_prefix(1);
  // The kDefaultFolder marker is removed only as a whole leading component, alone or followed by a
  // slash. A longer component that merely starts with it stays a name.
  if (folder.substr(0, kDefaultFolder.size()) == kDefaultFolder &&
      (folder.size() == kDefaultFolder.size() || folder[kDefaultFolder.size()] == '/'))
    folder.remove_prefix(kDefaultFolder.size());
  return split(folder, true, why);
}

std::string joinBucketName(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty())
      out += '/';
    out += c;
  }
  return out;
}

// Prefixes the last component with the same marker that walkFolder leaves out of listings; an
// empty path stays empty.
std::vector<std::string> workFileOf(std::vector<std::string> path) {
  if (!path.empty())
    path.back() = "#work_file#" + path.back();
  return path;
}

// The cache owns its single open folder descriptor and closes it here.
FolderCache::~FolderCache() {
  if (fd_ >= 0)
    ::close(fd_);
}

// An open folder: owned, or borrowed from a FolderCache.
class Bucket::Folder {
 public:
  // owned_ false marks a descriptor borrowed from a FolderCache, which stays open after this
  // Folder goes.
  Folder(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~Folder() {
    if (owned_ && fd_ >= 0)
      ::close(fd_);
  }
  // The source is left at -1, so only one Folder closes an owned descriptor.
  Folder(Folder&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.fd_ = -1; }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder& operator=(Folder&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

Bucket::Folder Bucket::openParent(const std::vector<std::string>& path, bool create,
                                  std::string& why, FolderCache* cache) const {
  // depth counts all components but the last; for a/b/c it is 2.
  const std::size_t depth = path.empty() ? 0 : path.size() - 1;
  // A hit needs the cached path to equal the first depth components exactly. The cached descriptor
  // is then lent out without any walk.
  if (cache != nullptr && cache->fd_ >= 0 && cache->path_.size() == depth &&
      std::equal(cache->path_.begin(), cache->path_.end(), path.begin()))
    return Folder(cache->fd_, false);
  Fd dir(::open(root_.c_str(), kDirFlags));
  if (dir.get() < 0) {
    why = errnoText("bucket root");
    // Failures return an owned -1, which the destructor skips.
    return Folder(-1, true);
  }
  for (std::size_t i = 0; i < depth; ++i) {
    int next = ::openat(dir.get(), path[i].c_str(), kDirFlags);
    // With create, a missing folder is made and opened again. EEXIST is accepted, so a folder
    // created at the same moment by another caller does not fail the walk.
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), path[i].c_str(), 0755) != 0 && errno != EEXIST) {
        why = errnoText("mkdir " + path[i]);
        return Folder(-1, true);
      }
      next = ::openat(dir.get(), path[i].c_str(), kDirFlags);
    }
    if (next < 0) {
      why = errnoText("folder " + path[i]);
      return Folder(-1, true);
    }
    // reset closes the parent on each step down, so at most two descriptors are open during the
    // walk.
    dir.reset(next);
  }
  if (cache == nullptr)
    return Folder(dir.release(), true);
  // On a miss, the old cached descriptor is closed and the new folder is stored and lent back.
  if (cache->fd_ >= 0)
    ::close(cache->fd_);
  cache->path_.assign(path.begin(), path.begin() + static_cast<long>(depth));
  cache->fd_ = dir.release();
  return Folder(cache->fd_, false);
}

int Bucket::openForWrite(const std::vector<std::string>& path, std::string& why,
                         FolderCache* cache) const {
  if (path.empty()) {
    why = "empty name";
    return -1;
  }
  const Folder dir = openParent(path, true, why, cache);
  if (dir.get() < 0)
    return -1;
  const int fd =
      ::openat(dir.get(), path.back().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    why = errnoText("open " + path.back());
  return fd;
}

int Bucket::openForRead(const std::vector<std::string>& path, std::string& why,
                        FolderCache* cache) const {
  if (path.empty()) {
    why = "empty name";
    return -1;
  }
  const Folder dir = openParent(path, false, why, cache);
  if (dir.get() < 0)
    return -1;
  Fd fd(::openat(dir.get(), path.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    why = errnoText("open " + path.back());
    return -1;
  }
  struct stat st {};
  // Anything but a regular file is refused, and the Fd closes the descriptor on this path.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file: " + path.back();
    return -1;
  }
  return fd.release();
}

bool Bucket::makeFolder(const std::vector<std::string>& path, std::string& why) const {
  if (path.empty())
    return true;  // the root exists
  // Walks without the cache, so the cached folder stays as it was.
  const Folder dir = openParent(path, true, why);
  if (dir.get() < 0)
    return false;
  if (::mkdirat(dir.get(), path.back().c_str(), 0755) != 0 && errno != EEXIST) {
    why = errnoText("mkdir " + path.back());
    return false;
  }
  // Opening the name again confirms that it, new or already present, is a folder and not a file or
  // link.
  Fd check(::openat(dir.get(), path.back().c_str(), kDirFlags));
  if (check.get() < 0) {
    why = errnoText("folder " + path.back());
    return false;
  }
  return true;
}

bool Bucket::rename(const std::vector<std::string>& from, const std::vector<std::string>& to,
                    std::string& why, FolderCache* cache) const {
  if (from.empty() || to.empty()) {
    why = "empty name";
    return false;
  }
  const Folder fromDir = openParent(from, false, why, cache);
  if (fromDir.get() < 0)
    return false;
  // The cache keeps the source's folder; a target elsewhere is walked to.
  const bool sameFolder =
      from.size() == to.size() && std::equal(from.begin(), from.end() - 1, to.begin());
  const Folder toDir = sameFolder ? Folder(fromDir.get(), false) : openParent(to, true, why);
  if (toDir.get() < 0)
    return false;
  struct stat st {};
  // A folder at the target name is refused before renameat; a link at that name is not followed.
  if (::fstatat(toDir.get(), to.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    why = "a folder holds the name " + to.back();
    return false;
  }
  if (::renameat(fromDir.get(), from.back().c_str(), toDir.get(), to.back().c_str()) != 0) {
    why = errnoText("rename " + from.back());
    return false;
  }
  return true;
}

bool Bucket::status(const std::vector<std::string>& path, struct stat& st,
                    FolderCache* cache) const {
  std::string why;
  // The empty path is the root itself, which is looked up by path.
  if (path.empty())
    return ::stat(root_.c_str(), &st) == 0;
  const Folder dir = openParent(path, false, why, cache);
  if (dir.get() < 0)
    return false;
  return ::fstatat(dir.get(), path.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<Bucket::Entry> Bucket::walk(const std::vector<std::string>& path) const {
  std::vector<Entry> out;
  struct stat st {};
  // status follows no final link, so a symbolic link counts as neither file nor folder and yields
  // an empty list.
  if (!status(path, st))
    return out;
  if (S_ISREG(st.st_mode)) {
    out.push_back(Entry{path, st});
    return out;
  }
  if (!S_ISDIR(st.st_mode))
    return out;
  // The root itself is not listed, only what lies below it.
  if (!path.empty())
    out.push_back(Entry{path, st});
  std::string why;
  int dirFd = -1;
  if (path.empty()) {
    dirFd = ::open(root_.c_str(), kDirFlags);
  } else {
    const Folder parent = openParent(path, false, why);
    if (parent.get() >= 0)
      dirFd = ::openat(parent.get(), path.back().c_str(), kDirFlags);
  }
  if (dirFd >= 0)
    walkFolder(dirFd, path, out);
  return out;
}

void Bucket::walkFolder(int dirFd, const std::vector<std::string>& path,
                        std::vector<Entry>& out) const {
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return;
  }
  // Names are collected and sorted before any recursion, so each folder lists in byte order and
  // comes before its own contents.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // Entries named with the work-file marker are left out, as are . and ...
    if (n != "." && n != ".." && n.rfind("#work_file#", 0) != 0)
      names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::vector<std::string> child = path;
    child.push_back(n);
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISREG(st.st_mode)) {
      out.push_back(Entry{std::move(child), st});
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back(Entry{child, st});
      const int sub = ::openat(::dirfd(d), n.c_str(), kDirFlags);
      // The child descriptor passes to walkFolder, which either wraps it with fdopendir or closes
      // it.
      if (sub >= 0)
        walkFolder(sub, child, out);
    }
  }
  ::closedir(d);
}

}  // namespace ferrybox::testpeer
