/*
 * Zeros the storage image in 16-byte blocks: 960 writes for 15,360 bytes.
 */
#include "core/hal/Storage.h"

bool ZV_HAL::Storage::erase()
{
    static const uint8_t blk[16]{};
    for (uint32_t ofs = 0; ofs < HAL_STORAGE_SIZE; ofs += sizeof(blk)) {
        write_block(uint16_t(ofs), blk, sizeof(blk));
    }
    return true;
}
