/*
 * Asks glibc to trim the heap, with zero padding kept.
 */
#include "runtime/memory.h"

#include <malloc.h>

namespace vxr::core::runtime {

void give_back_freed_memory() { malloc_trim(0); }

}  // namespace vxr::core::runtime
