/*
 * Creates a uniquely named folder with mkdtemp and removes it recursively on destruction.
 * ScopedChdir saves the working folder first and restores it on destruction.
 */
#include "TempDir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ferrybox::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ferrybox-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  _path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Error codes keep the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(_path, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  const std::filesystem::path file = _path / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
  return file;
}

ScopedChdir::ScopedChdir(const std::filesystem::path& to)
    : _previous(std::filesystem::current_path()) {
  std::filesystem::current_path(to);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(_previous, ec);
}

}  // namespace ferrybox::test
