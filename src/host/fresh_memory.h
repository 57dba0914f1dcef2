// Large results written once, front to back, are mostly page faults: filling a
// fresh 500 MB matrix takes 120,000 faults of 4 KiB pages. Asking the kernel for
// huge pages over such a block, before anything touches it, cuts them 512-fold.
#pragma once

#include <cstddef>

namespace korvane {

// Advises huge pages over the whole 2 MiB pages inside [start, start + bytes);
// does nothing for a smaller block or where the system has no such advice. The
// memory is left as it is (its contents, if touched already, included).
void AdviseHugePages(void *start, size_t bytes);

}  // namespace korvane
