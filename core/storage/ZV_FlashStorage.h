#pragma once

#include <stdint.h>

#include "core/hal/Functor.h"

/*
 * Keeps a RAM image in two flash sectors as a log of small lines: a 2-byte header and up to
 * 64 bytes of the image. Lines are appended to the sector in use; when it fills, the other
 * sector takes over, and when that one reaches its reserve the whole image is rewritten and
 * the roles change again. Ordinary writes never wait for an erase.
 *
 * The flash itself is reached only through the four callbacks, so the board binds it to the
 * internal flash and the tests to a model.
 */
class ZV_FlashStorage {
public:
    static constexpr uint16_t storage_size = 15360;
    static constexpr uint8_t block_size = 8;
    static constexpr uint16_t num_blocks = storage_size / block_size;
    static constexpr uint8_t max_write = 64;
    static constexpr uint8_t max_line = 2 + max_write;
    // Room to rewrite the whole image as full lines, plus one more line's data.
    static constexpr uint16_t reserve_size = (storage_size / max_write) * max_line + max_write;
    static constexpr uint16_t sector_header_size = 4;

    static constexpr uint32_t signature = 0x51685B;
    enum class SectorState : uint8_t {
        AVAILABLE = 0xFF,
        IN_USE = 0xFE,
        FULL = 0xFC,
        INVALID = 0x00, // never written: a wrong signature or an unknown state
    };

    FUNCTOR_TYPEDEF(FlashWrite, bool, uint8_t, uint32_t, const uint8_t *, uint16_t);
    FUNCTOR_TYPEDEF(FlashRead, bool, uint8_t, uint32_t, uint8_t *, uint16_t);
    FUNCTOR_TYPEDEF(FlashErase, bool, uint8_t);
    FUNCTOR_TYPEDEF(FlashEraseOK, bool);

    ZV_FlashStorage(uint8_t *mem_buffer, uint32_t flash_sector_size, FlashWrite flash_write, FlashRead flash_read,
                    FlashErase flash_erase, FlashEraseOK flash_erase_ok);
    ZV_FlashStorage(const ZV_FlashStorage &) = delete;
    ZV_FlashStorage &operator=(const ZV_FlashStorage &) = delete;

    // Rebuilds the image from flash. False only when a flash read or erase fails.
    bool init();

    // Logs an image range that changed.
    bool write(uint16_t offset, uint16_t length);

    // Makes sure the next line of up to max_write bytes fits without a sector switch, switching
    // sectors now if needed. A caller that wants a change to reach flash in one line updates
    // the image only after this, so that a switch (which rewrites the image) never carries half
    // of it.
    bool prepare_line();

    bool erase_all();
    // Erases both sectors and rewrites the image; refused while erasing is not allowed.
    bool re_initialise();

    uint8_t current_sector() const { return _current_sector; }
    uint32_t write_offset() const { return _write_offset; }
    uint32_t reserved_space() const { return _reserved_space; }
    bool write_error() const { return _write_error; }

    static SectorState decode_header(uint32_t header);

private:
    enum class LoadResult : uint8_t { OK, READ_FAILED, CORRUPT };
    struct SectorLoad {
        SectorState state;
        bool loaded;
        bool corrupt;
        uint32_t end;         // offset after the last line
        uint32_t interrupted; // offset of a last line left being written, 0 when none
    };

    uint8_t *_mem_buffer;
    const uint32_t _flash_sector_size;
    FlashWrite _flash_write;
    FlashRead _flash_read;
    FlashErase _flash_erase;
    FlashEraseOK _flash_erase_ok;

    uint8_t _current_sector;
    uint32_t _write_offset;
    uint32_t _reserved_space;
    bool _write_error;
    bool _in_switch_full_sector;

    // Blocks that valid lines of the sector loaded last carry (that sector's values won).
    uint32_t _covered[(num_blocks + 31) / 32];
    int8_t _covered_sector;

    bool read_state(uint8_t sector, SectorState &state);
    bool write_state(uint8_t sector, SectorState state);
    bool erase_sector(uint8_t sector, bool mark_available);
    LoadResult load_sector(uint8_t sector, SectorLoad &load);
    void clear_covered();
    void cover(uint16_t block, uint8_t nblocks);
    bool covered(uint16_t block) const { return (_covered[block / 32] >> (block % 32)) & 1U; }
    bool chunk_needs_line(uint16_t first_block) const;
    bool finish_line(uint8_t sector, uint32_t ofs);
    bool write_line(uint16_t block, uint8_t nblocks);
    bool write_all();
    // The current sector has room for write_all.
    bool image_fits() const;
    bool switch_sectors();
    bool switch_full_sector();
    bool make_room();

    bool init_loaded(SectorLoad (&s)[2]);
    bool fold_into(uint8_t full, uint8_t target, SectorLoad (&s)[2]);
    bool fold_failed();
};
