#pragma once
// Files and trees of the transfer tests: writing test files, reading them back, and comparing
// whole folders by content.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace ferrybox::test {

std::string readText(const std::filesystem::path& p);
// Creates the parent folders as needed.
void writeText(const std::filesystem::path& p, const std::string& text);
// A file of `size` pseudo-random bytes (xorshift from `seed`), written in 1 MiB pieces.
void writePattern(const std::filesystem::path& p, std::uint64_t size, std::uint32_t seed);
// Lower-case hex SHA-256 of the file's content.
std::string sha256File(const std::filesystem::path& p);
// Every entry below `root`: relative path -> "dir", "link" (symbolic links, not followed) or the
// file's SHA-256. Empty when root does not exist.
std::map<std::string, std::string> treeDigests(const std::filesystem::path& root);

}  // namespace ferrybox::test
