/*
 * Loads a text file into a defaults block and registers it with ZV_Param. The block is filled in
 * only after the whole file has been read and found to fit.
 */
#include "sim/DefaultsFile.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/param/ZV_Param.h"

namespace zavik {

namespace {

constexpr uint8_t BLOCK_MARKER[8] = {0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B};

ZV_Param::DefaultsBlock &block()
{
    // Static, so the address handed to ZV_Param stays valid after the handler returns.
    static ZV_Param::DefaultsBlock b;
    return b;
}

} // namespace

bool set_defaults_file(Options &, const char *path, std::string &error)
{
    ZV_Param::DefaultsBlock &b = block();
    const size_t capacity = sizeof(b.data);
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        error = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    // One byte more than the block holds: reading that byte is how an oversized file shows itself.
    char text[sizeof(b.data) + 1];
    const size_t n = fread(text, 1, sizeof(text), f);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        error = std::string("cannot read ") + path;
        return false;
    }
    if (n > capacity) {
        error = std::string(path) + " is longer than the " + std::to_string(capacity) +
                " bytes the defaults block holds";
        return false;
    }
    // Eight bytes: the seven letters and the terminating null.
    memcpy(b.magic_str, "PARMDEF", 8);
    memcpy(b.param_magic, BLOCK_MARKER, sizeof(BLOCK_MARKER));
    b.max_length = uint16_t(capacity);
    for (size_t i = 0; i < n; i++) {
        b.data[i] = text[i];
    }
    b.length = uint16_t(n);
    ZV_Param::set_defaults_block(&b);
    return true;
}

} // namespace zavik
