#pragma once

#include <filesystem>
#include <string>

namespace ferrybox::test {

// A fresh, empty folder under the system's temporary folder, removed with everything in it
// when the object goes away. Not copyable.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }
  // Writes `content` to `name` (relative to the folder, parent folders created) and returns
  // the file's full path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path _path;
};

// Changes the process's working folder for the object's lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& to);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path _previous;
};

}  // namespace ferrybox::test
