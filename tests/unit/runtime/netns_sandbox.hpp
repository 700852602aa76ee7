// Runs a test program inside network, mount and host-name namespaces of its own, so that
// name look-ups, interface listings and broadcasts never reach the machine's own network.
//
// Use from main() before anything else:
//   int main(int argc, char** argv) {
//     ferrybox::test::netns::enter(argc, argv);  // re-executes the program under `unshare`
//     ... set up interfaces and files with run() / bindFile() ...
//   }
// The first call re-executes the program through `unshare --net --mount --uts` (root needed);
// when that is impossible the program ends with status 1 and a message saying why. It never
// falls back to running in the machine's own namespaces.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ferrybox::test::netns {

inline std::string currentNetNamespace() {
  char link[256] = {};
  const ssize_t n = readlink("/proc/self/ns/net", link, sizeof(link) - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "network sandbox: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

inline void enter(int argc, char** argv) {
  const char* parent = std::getenv("FERRYBOX_NETNS_PARENT");
  const std::string mine = currentNetNamespace();
  if (parent != nullptr) {
    if (mine.empty() || mine == parent) {
      die("still in the machine's network namespace after unshare; refusing to run");
    }
    return;  // inside our own namespaces
  }
  if (mine.empty()) {
    die("cannot read /proc/self/ns/net; network namespaces are unavailable");
  }
  setenv("FERRYBOX_NETNS_PARENT", mine.c_str(), 1);
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    die("cannot find the test program (/proc/self/exe)");
  }
  std::vector<std::string> args = {"unshare", "--net", "--mount", "--uts", "--", self};
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  std::vector<char*> cargs;
  for (auto& a : args) {
    cargs.push_back(a.data());
  }
  cargs.push_back(nullptr);
  execvp("unshare", cargs.data());
  die(std::string("cannot run unshare (") + std::strerror(errno) +
      "); these tests need network namespaces (root and util-linux unshare)");
}

// Runs a shell command inside the sandbox; ends the program when it fails.
inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    die("command failed: " + command);
  }
}

// Like run() but reports failure instead of ending the program.
inline bool tryRun(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Writes `content` into a private file and bind-mounts it over `target` (in the sandbox's own
// mount namespace only). Returns the private file's path, which may be rewritten later.
inline std::string bindFile(const std::string& content, const char* target) {
  char path[] = "/tmp/ferrybox-netns-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    die("mkstemp failed");
  }
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    die("cannot write the private copy of " + std::string(target));
  }
  fchmod(fd, 0644);
  close(fd);
  if (mount(path, target, nullptr, MS_BIND, nullptr) != 0) {
    die("cannot bind-mount over " + std::string(target) + ": " + std::strerror(errno));
  }
  return path;
}

// Replaces the content of a file made by bindFile.
inline void rewrite(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    die("cannot rewrite " + path);
  }
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

}  // namespace ferrybox::test::netns
