// Small helpers over the FAT library's calls for the tests.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib/fat/fat.h"

// Results print as numbers in test messages.
inline void PrintTo(FRESULT r, std::ostream *os)
{
    *os << "FRESULT " << int(r);
}

namespace fs_test {

// Deterministic contents: byte i of a file made from seed.
std::vector<uint8_t> pattern(size_t size, uint32_t seed);

FRESULT write_file(const std::string &path, const std::vector<uint8_t> &data, uint8_t mode = FAT_WRITE | FAT_CREATE_ALWAYS);
FRESULT read_file(const std::string &path, std::vector<uint8_t> &data);

struct Listed {
    std::string name;
    bool dir;
    uint32_t size;
    bool operator<(const Listed &o) const { return name < o.name; }
    bool operator==(const Listed &o) const { return name == o.name && dir == o.dir && size == o.size; }
};
// The entries of a directory, sorted by name; empty on failure (res says why).
std::vector<Listed> list_dir(const std::string &path, FRESULT *res = nullptr);

} // namespace fs_test
