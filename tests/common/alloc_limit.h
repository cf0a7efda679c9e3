#pragma once

#include <stddef.h>

#include <vector>

// calloc of the code under test goes through a wrapper (linked with --wrap=calloc) that can
// refuse blocks above a limit and records the sizes asked for.
namespace alloc_limit {
extern size_t max_block; // 0: no limit
extern bool refuse_all;
extern std::vector<size_t> requests;
void reset();
} // namespace alloc_limit
