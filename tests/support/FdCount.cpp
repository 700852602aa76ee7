/*
 * Counts every directory entry readdir yields under /proc/self/fd, dot entries included.
 */
#include "FdCount.hpp"

#include <dirent.h>

namespace ferrybox::test {

int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) {
    return -1;
  }
  while (readdir(d) != nullptr) {
    ++n;
  }
  closedir(d);
  return n;
}

}  // namespace ferrybox::test
