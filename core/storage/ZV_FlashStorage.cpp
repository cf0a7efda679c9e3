#include "core/storage/ZV_FlashStorage.h"

#include <string.h>

#include "core/frame/ZV_InternalError.h"

namespace {

constexpr uint16_t LINE_FREE = 3;
constexpr uint16_t LINE_WRITING = 1;
constexpr uint16_t LINE_VALID = 0;

struct LineHeader {
    uint16_t state;
    uint16_t block;
    uint8_t nblocks;
};

LineHeader decode_line(uint16_t h)
{
    return LineHeader{uint16_t(h & 0x3U), uint16_t((h >> 2) & 0x7FFU), uint8_t((h >> 13) + 1U)};
}

uint16_t encode_line(uint16_t state, uint16_t block, uint8_t nblocks)
{
    return uint16_t(state | (block << 2) | ((nblocks - 1U) << 13));
}

bool all_zero(const uint8_t *p, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

ZV_FlashStorage::ZV_FlashStorage(uint8_t *mem_buffer, uint32_t flash_sector_size, FlashWrite flash_write,
                                 FlashRead flash_read, FlashErase flash_erase, FlashEraseOK flash_erase_ok)
    : _mem_buffer(mem_buffer), _flash_sector_size(flash_sector_size), _flash_write(flash_write),
      _flash_read(flash_read), _flash_erase(flash_erase), _flash_erase_ok(flash_erase_ok), _current_sector(0),
      _write_offset(sector_header_size), _reserved_space(0), _write_error(false), _in_switch_full_sector(false),
      _covered{}, _covered_sector(-1)
{
}

ZV_FlashStorage::SectorState ZV_FlashStorage::decode_header(uint32_t header)
{
    if ((header >> 8) != signature) {
        return SectorState::INVALID;
    }
    const uint8_t state = uint8_t(header & 0xFFU);
    switch (SectorState(state)) {
    case SectorState::AVAILABLE:
    case SectorState::IN_USE:
    case SectorState::FULL:
        return SectorState(state);
    default:
        return SectorState::INVALID;
    }
}

bool ZV_FlashStorage::read_state(uint8_t sector, SectorState &state)
{
    uint8_t b[4];
    if (!_flash_read(sector, 0, b, sizeof(b))) {
        return false;
    }
    state = decode_header(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
    return true;
}

bool ZV_FlashStorage::write_state(uint8_t sector, SectorState state)
{
    const uint32_t v = (signature << 8) | uint8_t(state);
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return _flash_write(sector, 0, b, sizeof(b));
}

bool ZV_FlashStorage::erase_sector(uint8_t sector, bool mark_available)
{
    if (!_flash_erase(sector)) {
        return false;
    }
    return !mark_available || write_state(sector, SectorState::AVAILABLE);
}

ZV_FlashStorage::LoadResult ZV_FlashStorage::load_sector(uint8_t sector, SectorLoad &load)
{
    clear_covered();
    _covered_sector = int8_t(sector);
    load.interrupted = 0;
    uint32_t ofs = sector_header_size;
    while (ofs + 2 <= _flash_sector_size) {
        uint8_t hb[2];
        if (!_flash_read(sector, ofs, hb, sizeof(hb))) {
            return LoadResult::READ_FAILED;
        }
        const LineHeader line = decode_line(uint16_t(hb[0] | (hb[1] << 8)));
        const uint16_t len = uint16_t(line.nblocks * block_size);
        load.end = ofs;
        if (line.state == LINE_FREE) {
            return LoadResult::OK;
        }
        if (line.state == LINE_VALID) {
            if (uint32_t(line.block) * block_size + len > storage_size || ofs + 2 + len > _flash_sector_size) {
                return LoadResult::CORRUPT;
            }
            if (!_flash_read(sector, ofs + 2, &_mem_buffer[line.block * block_size], len)) {
                return LoadResult::READ_FAILED;
            }
            cover(line.block, line.nblocks);
            load.interrupted = 0;
        } else if (line.state == LINE_WRITING) {
            load.interrupted = ofs;
        } else {
            return LoadResult::CORRUPT;
        }
        ofs += 2U + len;
    }
    load.end = _flash_sector_size;
    return LoadResult::OK;
}

void ZV_FlashStorage::clear_covered()
{
    memset(_covered, 0, sizeof(_covered));
    _covered_sector = -1;
}

void ZV_FlashStorage::cover(uint16_t block, uint8_t nblocks)
{
    for (uint16_t b = block; b < block + nblocks; b++) {
        _covered[b / 32] |= 1U << (b % 32);
    }
}

// A chunk of the image needs a line in the fold when one of its blocks holds data that only
// the full sector carries (a zero block reads back as zero once that sector is erased).
bool ZV_FlashStorage::chunk_needs_line(uint16_t first_block) const
{
    for (uint16_t b = first_block; b < first_block + max_write / block_size; b++) {
        if (!covered(b) && !all_zero(&_mem_buffer[b * block_size], block_size)) {
            return true;
        }
    }
    return false;
}

/*
 * Completes a line left being written at the end of a sector when the data it was given is
 * the image's own for its blocks, as it is for every line of a rewrite that was cut. Without
 * this each cut fold would leave a dead line behind, and a few of them would take the room
 * the fold still needs. A line whose data cannot become the image's without setting a bit
 * (a change that never reached flash) stays skipped. False only when a flash write fails.
 */
bool ZV_FlashStorage::finish_line(uint8_t sector, uint32_t ofs)
{
    uint8_t hb[2];
    if (!_flash_read(sector, ofs, hb, sizeof(hb))) {
        return true;
    }
    const LineHeader line = decode_line(uint16_t(hb[0] | (hb[1] << 8)));
    const uint16_t len = uint16_t(line.nblocks * block_size);
    if (line.state != LINE_WRITING || uint32_t(line.block) * block_size + len > storage_size ||
        ofs + 2 + len > _flash_sector_size) {
        return true;
    }
    uint8_t data[max_write];
    if (!_flash_read(sector, ofs + 2, data, len)) {
        return true;
    }
    const uint8_t *want = &_mem_buffer[line.block * block_size];
    for (uint16_t i = 0; i < len; i++) {
        if ((want[i] & ~data[i]) != 0) {
            return true;
        }
    }
    if (memcmp(want, data, len) != 0 && !_flash_write(sector, ofs + 2, want, len)) {
        return false;
    }
    const uint16_t h = encode_line(LINE_VALID, line.block, line.nblocks);
    hb[0] = uint8_t(h);
    hb[1] = uint8_t(h >> 8);
    if (!_flash_write(sector, ofs, hb, sizeof(hb))) {
        return false;
    }
    cover(line.block, line.nblocks);
    return true;
}

bool ZV_FlashStorage::write_line(uint16_t block, uint8_t nblocks)
{
    const uint32_t ofs = _write_offset;
    const uint16_t len = uint16_t(nblocks * block_size);
    uint16_t h = encode_line(LINE_WRITING, block, nblocks);
    uint8_t hb[2] = {uint8_t(h), uint8_t(h >> 8)};
    if (!_flash_write(_current_sector, ofs, hb, sizeof(hb))) {
        // Bits that did get programmed must never be written over: the line then stays as
        // it is (skipped on load) and the next one starts after it.
        uint8_t rb[2];
        if (_flash_read(_current_sector, ofs, rb, sizeof(rb)) && rb[0] == 0xFF && rb[1] == 0xFF) {
            return false;
        }
        _write_offset += 2U + len;
        return false;
    }
    _write_offset += 2U + len;
    if (!_flash_write(_current_sector, ofs + 2, &_mem_buffer[block * block_size], len)) {
        return false;
    }
    h = encode_line(LINE_VALID, block, nblocks);
    hb[0] = uint8_t(h);
    hb[1] = uint8_t(h >> 8);
    return _flash_write(_current_sector, ofs, hb, sizeof(hb));
}

bool ZV_FlashStorage::make_room()
{
    if (_flash_sector_size - _write_offset >= _reserved_space + max_line) {
        return true;
    }
    if (switch_sectors()) {
        return true;
    }
    if (!_flash_erase_ok()) {
        return false;
    }
    return switch_full_sector();
}

bool ZV_FlashStorage::prepare_line()
{
    return !_write_error && make_room();
}

bool ZV_FlashStorage::write(uint16_t offset, uint16_t length)
{
    if (_write_error) {
        return false;
    }
    if (offset > storage_size || length > storage_size - offset) {
        return false;
    }
    while (length > 0) {
        if (!make_room()) {
            return false;
        }
        const uint16_t block = offset / block_size;
        uint8_t nblocks = uint8_t((length + block_size - 1U) / block_size);
        if (nblocks > max_write / block_size) {
            nblocks = max_write / block_size;
        }
        if (block + nblocks > num_blocks) {
            nblocks = uint8_t(num_blocks - block);
        }
        if (!write_line(block, nblocks)) {
            return false;
        }
        const uint16_t covered = uint16_t(nblocks * block_size - (offset % block_size));
        const uint16_t n = covered < length ? covered : length;
        offset += n;
        length -= n;
    }
    return true;
}

bool ZV_FlashStorage::write_all()
{
    for (uint16_t ofs = 0; ofs < storage_size; ofs += max_write) {
        if (all_zero(&_mem_buffer[ofs], max_write)) {
            continue;
        }
        if (!write(ofs, max_write)) {
            return false;
        }
    }
    return true;
}

bool ZV_FlashStorage::image_fits() const
{
    uint32_t needed = 0;
    for (uint16_t ofs = 0; ofs < storage_size; ofs += max_write) {
        needed += all_zero(&_mem_buffer[ofs], max_write) ? 0 : max_line;
    }
    return _flash_sector_size - _write_offset >= needed;
}

bool ZV_FlashStorage::switch_sectors()
{
    if (_reserved_space != 0) {
        return false;
    }
    const uint8_t other = 1U - _current_sector;
    SectorState state;
    if (!read_state(other, state) || state != SectorState::AVAILABLE) {
        _write_error = true;
        return false;
    }
    if (!write_state(_current_sector, SectorState::FULL) || !write_state(other, SectorState::IN_USE)) {
        _write_error = true;
        return false;
    }
    _current_sector = other;
    _write_offset = sector_header_size;
    _reserved_space = reserve_size;
    return true;
}

bool ZV_FlashStorage::switch_full_sector()
{
    if (_in_switch_full_sector) {
        INTERNAL_ERROR(ZV_InternalError::error_t::sfs_recursion);
        return false;
    }
    _in_switch_full_sector = true;
    _write_error = false;
    _reserved_space = 0;
    const bool ok = write_all() && erase_sector(1U - _current_sector, true) && switch_sectors();
    _in_switch_full_sector = false;
    return ok;
}

bool ZV_FlashStorage::erase_all()
{
    _write_error = false;
    SectorState state[2];
    for (uint8_t i = 0; i < 2; i++) {
        if (!read_state(i, state[i])) {
            state[i] = SectorState::INVALID;
        }
    }
    const uint8_t other = 1U - _current_sector;
    if (state[_current_sector] == SectorState::IN_USE && state[other] == SectorState::FULL && image_fits()) {
        // The sector in use holds only changes on top of the full one, and neither alone is
        // an image: join them in the sector in use first, so that erasing that one sector
        // takes the whole image away in one step. Without room for that (a fold found none)
        // the join is not tried, as it would only end in a sector switch.
        _reserved_space = 0;
        if (write_all() && erase_sector(other, true)) {
            state[other] = SectorState::AVAILABLE;
        }
    }
    _reserved_space = 0;
    _write_error = false;
    const bool image0 = state[0] == SectorState::IN_USE || state[0] == SectorState::FULL;
    const bool image1 = state[1] == SectorState::IN_USE || state[1] == SectorState::FULL;
    // The sector holding the image goes first; of two, the one with the changes.
    uint8_t first = image1 && !image0 ? 1 : 0;
    if (image0 && image1 && state[1] == SectorState::IN_USE) {
        first = 1;
    }
    _current_sector = 0;
    _write_offset = sector_header_size;
    return erase_sector(first, false) && erase_sector(1U - first, false) &&
           write_state(1, SectorState::AVAILABLE) && write_state(0, SectorState::IN_USE);
}

bool ZV_FlashStorage::re_initialise()
{
    if (!_flash_erase_ok()) {
        return false;
    }
    return erase_all() && write_all();
}

bool ZV_FlashStorage::init()
{
    memset(_mem_buffer, 0, storage_size);
    _write_error = false;
    _reserved_space = 0;
    _in_switch_full_sector = false;

    clear_covered();
    SectorLoad s[2];
    for (uint8_t i = 0; i < 2; i++) {
        s[i] = SectorLoad{SectorState::INVALID, false, false, sector_header_size, 0};
        if (!read_state(i, s[i].state)) {
            return false;
        }
    }
    const bool valid0 = s[0].state != SectorState::INVALID;
    const bool valid1 = s[1].state != SectorState::INVALID;
    if (!valid0 && !valid1) {
        return erase_all();
    }
    if (valid0 && valid1 && s[0].state == s[1].state && s[0].state != SectorState::AVAILABLE) {
        // Both in use or both full: no sequence of writes leaves this, so neither can be trusted.
        return erase_all();
    }

    // The full sector holds a whole image and the sector in use the changes after it. An
    // available sector's lines count only when neither exists (its in-use header was lost).
    const bool have_base = s[0].state == SectorState::FULL || s[0].state == SectorState::IN_USE ||
                           s[1].state == SectorState::FULL || s[1].state == SectorState::IN_USE;
    const SectorState order[2] = {have_base ? SectorState::FULL : SectorState::AVAILABLE,
                                  have_base ? SectorState::IN_USE : SectorState::AVAILABLE};
    for (uint8_t pass = 0; pass < 2; pass++) {
        for (uint8_t i = 0; i < 2; i++) {
            if (s[i].state != order[pass] || s[i].loaded) {
                continue;
            }
            const LoadResult r = load_sector(i, s[i]);
            if (r == LoadResult::READ_FAILED) {
                return false;
            }
            s[i].loaded = true;
            s[i].corrupt = r == LoadResult::CORRUPT;
        }
    }
    // An available sector that was not loaded must be blank before anything is written to it.
    for (uint8_t i = 0; i < 2; i++) {
        if (s[i].state == SectorState::AVAILABLE && !s[i].loaded) {
            uint8_t hb[2];
            if (!_flash_read(i, sector_header_size, hb, sizeof(hb))) {
                return false;
            }
            s[i].end = (hb[0] == 0xFF && hb[1] == 0xFF) ? sector_header_size : _flash_sector_size;
        }
    }
    return init_loaded(s);
}

bool ZV_FlashStorage::init_loaded(SectorLoad (&s)[2])
{
    int8_t full = -1;
    int8_t in_use = -1;
    for (uint8_t i = 0; i < 2; i++) {
        if (s[i].state == SectorState::FULL) {
            full = int8_t(i);
        } else if (s[i].state == SectorState::IN_USE) {
            in_use = int8_t(i);
        }
    }

    if (full < 0 && in_use < 0) {
        // Only available sectors: keep whatever lines one of them holds.
        const bool lines0 = s[0].loaded && s[0].end > sector_header_size;
        const bool lines1 = s[1].loaded && s[1].end > sector_header_size;
        if (!lines0 && !lines1) {
            if (s[0].state != SectorState::AVAILABLE || s[1].state != SectorState::AVAILABLE) {
                return erase_all();
            }
            _current_sector = 0;
            _write_offset = sector_header_size;
            return write_state(0, SectorState::IN_USE) || erase_all();
        }
        if (lines0 && lines1) {
            // Lines in both: the first becomes the base and is folded into the second.
            if (!write_state(0, SectorState::FULL)) {
                return erase_all();
            }
            return fold_into(0, 1, s);
        }
        in_use = lines0 ? 0 : 1;
        if (s[in_use].corrupt) {
            if (!write_state(uint8_t(in_use), SectorState::FULL)) {
                return erase_all();
            }
            return fold_into(uint8_t(in_use), uint8_t(1 - in_use), s);
        }
        if (!write_state(uint8_t(in_use), SectorState::IN_USE)) {
            return erase_all();
        }
        s[in_use].state = SectorState::IN_USE;
    }

    if (full < 0) {
        const uint8_t other = uint8_t(1 - in_use);
        if (s[in_use].corrupt) {
            // Nothing can be appended after a damaged line: fold what was read into the other.
            if (!write_state(uint8_t(in_use), SectorState::FULL)) {
                return erase_all();
            }
            return fold_into(uint8_t(in_use), other, s);
        }
        if (s[other].state != SectorState::AVAILABLE || s[other].end != sector_header_size) {
            if (!erase_sector(other, true)) {
                return false;
            }
        }
        _current_sector = uint8_t(in_use);
        _write_offset = s[in_use].end;
        return true;
    }
    return fold_into(uint8_t(full), uint8_t(1 - full), s);
}

/*
 * Carries the full sector's image into its partner and erases it. The partner was loaded
 * after the full sector, so its own lines are the newest copy of their blocks: they stay,
 * and only chunks holding blocks that nothing in the partner carries are written. A fold
 * that a cut stopped therefore resumes where it stopped at the next start-up, and the one
 * sector that holds the newest lines is never erased to make room.
 */
bool ZV_FlashStorage::fold_into(uint8_t full, uint8_t target, SectorLoad (&s)[2])
{
    const bool keep = s[target].loaded && !s[target].corrupt && _covered_sector == int8_t(target) &&
                      (s[target].state == SectorState::IN_USE || s[target].state == SectorState::AVAILABLE);
    const bool blank = s[target].state == SectorState::AVAILABLE && s[target].end == sector_header_size;
    if (!keep) {
        clear_covered();
        if (!blank) {
            if (!erase_sector(target, true)) {
                return false;
            }
            s[target].state = SectorState::AVAILABLE;
        }
        s[target].end = sector_header_size;
        s[target].interrupted = 0;
    }
    if (s[target].state == SectorState::AVAILABLE && !write_state(target, SectorState::IN_USE)) {
        return erase_all();
    }
    _current_sector = target;
    _write_offset = s[target].end;
    _reserved_space = 0;
    _write_error = false;
    if (s[target].interrupted != 0 && !finish_line(target, s[target].interrupted)) {
        return fold_failed();
    }

    uint32_t needed = 0;
    for (uint16_t b = 0; b < num_blocks; b += max_write / block_size) {
        needed += chunk_needs_line(b) ? max_line : 0;
    }
    if (_flash_sector_size - _write_offset < needed) {
        // Each sector holds lines the other lacks, so neither can be erased without losing
        // settings: keep both and take no writes until the storage is erased.
        _write_error = true;
        return true;
    }
    for (uint16_t b = 0; b < num_blocks; b += max_write / block_size) {
        if (chunk_needs_line(b) && !write_line(b, max_write / block_size)) {
            return fold_failed();
        }
    }
    return erase_sector(full, true);
}

// The flash refused a write in the middle of a fold: start again from the image in RAM.
bool ZV_FlashStorage::fold_failed()
{
    if (!erase_all()) {
        return false;
    }
    write_all();
    return true;
}
