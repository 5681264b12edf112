/*
 * Raises glibc's thresholds: mmap from 4 MiB, heap trimming above 8 MiB.
 */
#include "base/allocator.h"

#include <malloc.h>

namespace palvero {

void tuneAllocator()
{
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

} // namespace palvero
