/*
 * Replaces calloc in programs linked with --wrap=calloc: a request is logged, then refused with a
 * null pointer or passed to the real allocator, as the shared settings say. Logging is off until
 * the first reset().
 */
#include "tests/common/alloc_limit.h"

#include <stdlib.h>

namespace alloc_limit {
size_t max_block = 0;
bool refuse_all = false;
std::vector<size_t> requests;
bool recording = false;

void reset()
{
    max_block = 0;
    refuse_all = false;
    recording = false;
    requests.clear();
    recording = true;
}
} // namespace alloc_limit

extern "C" void *__real_calloc(size_t n, size_t size);

extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    const size_t bytes = n * size;
    if (alloc_limit::recording) {
        alloc_limit::recording = false; // the vector may allocate
        alloc_limit::requests.push_back(bytes);
        alloc_limit::recording = true;
    }
    // A block of exactly max_block bytes is still granted.
    if (alloc_limit::refuse_all || (alloc_limit::max_block != 0 && bytes > alloc_limit::max_block)) {
        return nullptr;
    }
    return __real_calloc(n, size);
}
