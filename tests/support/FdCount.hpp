#pragma once

namespace ferrybox::test {

// The number of entries in /proc/self/fd (open descriptors plus the one used to read the
// folder), or -1 when it cannot be read. Compare two counts to find a leaked descriptor.
int openFdCount();

}  // namespace ferrybox::test
