/*
 * Keeps a RAM copy of the storage for its users and carries changes to flash one entry at a time.
 * write_block updates the RAM image and passes the touched lines to queue_change, which folds them
 * into the newest entry, appends entries or, without room, marks lines dirty. write_pending later
 * takes the oldest entry, or a run of dirty lines once the queue is empty, and writes it through
 * _flash. Where both locks are needed, _flash_sem is taken before _sem; keep that order, or two
 * threads can block each other.
 */
#include "core/storage/ZV_FlashImage.h"

#include <string.h>

// _flash works on _flash_image, so whatever it writes, including during a sector switch, is taken
// from that copy and not from the RAM image.
ZV_FlashImage::ZV_FlashImage(uint32_t sector_size, ZV_FlashStorage::FlashWrite flash_write,
                             ZV_FlashStorage::FlashRead flash_read, ZV_FlashStorage::FlashErase flash_erase,
                             ZV_FlashStorage::FlashEraseOK flash_erase_ok)
    : _image{}, _flash_image{}, _queue{}, _dirty{},
      _flash(_flash_image, sector_size, flash_write, flash_read, flash_erase, flash_erase_ok)
{
}

bool ZV_FlashImage::init()
{
    WITH_SEMAPHORE(_flash_sem);
    const bool ok = _flash.init();
    WITH_SEMAPHORE(_sem);
    // _flash.init() has rebuilt _flash_image by now. Old queue entries and marks refer to the
    // previous RAM image and are dropped with it. _head_in_flight needs no reset, as write_pending
    // clears it before releasing _flash_sem.
    memcpy(_image, _flash_image, size);
    _head = 0;
    _count = 0;
    memset(_dirty, 0, sizeof(_dirty));
    _dirty_count = 0;
    return ok;
}

bool ZV_FlashImage::read_block(void *dst, uint16_t offset, size_t n) const
{
    // Testing n against size first keeps size - n from wrapping.
    if (n > size || offset > size - n) {
        return false;
    }
    memcpy(dst, &_image[offset], n);
    return true;
}

// True means the change is in the RAM image and will be written later, not that flash holds it.
// Zero bytes are refused because the last line is computed from n - 1.
bool ZV_FlashImage::write_block(uint16_t offset, const void *src, size_t n)
{
    if (n == 0 || n > size || offset > size - n) {
        return false;
    }
    WITH_SEMAPHORE(_sem);
    // Unchanged data costs no flash line.
    if (memcmp(&_image[offset], src, n) == 0) {
        return true;
    }
    memcpy(&_image[offset], src, n);
    queue_change(offset / line_size, uint16_t((offset + n - 1) / line_size));
    return true;
}

bool ZV_FlashImage::merge_into_newest(uint16_t first, uint8_t n)
{
    // An entry in flight has already been copied out by write_pending and is removed after the
    // write, so a change folded into it would be lost.
    if (_count == 0 || (_count == 1 && _head_in_flight)) {
        return false;
    }
    Change &c = _queue[(_head + _count - 1) % queue_length];
    const uint16_t last = first + n - 1;
    const uint16_t c_last = c.first_line + c.nlines - 1;
    if (first > c_last + 1 || c.first_line > last + 1) {
        return false;
    }
    const uint16_t lo = first < c.first_line ? first : c.first_line;
    const uint16_t hi = last > c_last ? last : c_last;
    if (hi - lo + 1 > max_entry_lines) {
        return false;
    }
    c.first_line = lo;
    c.nlines = uint8_t(hi - lo + 1);
    memcpy(c.data, &_image[lo * line_size], c.nlines * line_size);
    return true;
}

void ZV_FlashImage::queue_change(uint16_t first, uint16_t last)
{
    while (first <= last) {
        const uint16_t remaining = last - first + 1;
        const uint8_t n = remaining < max_entry_lines ? uint8_t(remaining) : max_entry_lines;
        if (!merge_into_newest(first, n)) {
            if (_count == queue_length || _dirty_count != 0) {
                // No room to keep the order: from here on lines are only marked, and the
                // queue comes back once everything has been written.
                mark_dirty(first, last);
                return;
            }
            Change &c = _queue[(_head + _count) % queue_length];
            c.first_line = first;
            c.nlines = n;
            memcpy(c.data, &_image[first * line_size], n * line_size);
            _count++;
        }
        first += n;
    }
}

void ZV_FlashImage::mark_dirty(uint16_t first, uint16_t last)
{
    for (uint16_t line = first; line <= last; line++) {
        // The test keeps _dirty_count equal to the number of set bits when a line is marked twice.
        if (!is_dirty(line)) {
            _dirty[line / 32] |= 1U << (line % 32);
            _dirty_count++;
        }
    }
}

void ZV_FlashImage::clear_dirty(uint16_t line)
{
    if (is_dirty(line)) {
        _dirty[line / 32] &= ~(1U << (line % 32));
        _dirty_count--;
    }
}

uint16_t ZV_FlashImage::highest_dirty() const
{
    for (int16_t w = int16_t(sizeof(_dirty) / sizeof(_dirty[0])) - 1; w >= 0; w--) {
        if (_dirty[w] != 0) {
            // __builtin_clz is undefined for 0, hence the test above. With just bit 4 set in word
            // 2, it gives 64 + 31 - 27 = 68.
            return uint16_t(w * 32 + 31 - __builtin_clz(_dirty[w]));
        }
    }
    return 0;
}

bool ZV_FlashImage::pending() const
{
    // An entry being written still counts, since _count drops after flash has accepted it.
    WITH_SEMAPHORE(_sem);
    return _count != 0 || _dirty_count != 0;
}

bool ZV_FlashImage::write_pending()
{
    WITH_SEMAPHORE(_flash_sem);

    uint16_t first;
    uint8_t n;
    uint8_t data[ZV_FlashStorage::max_write];
    bool from_queue;
    {
        // _sem is held just while the data is copied out, so write_block need not wait for the
        // slow flash work below.
        WITH_SEMAPHORE(_sem);
        if (_count != 0) {
            const Change &c = _queue[_head];
            first = c.first_line;
            n = c.nlines;
            memcpy(data, c.data, n * line_size);
            _head_in_flight = true;
            from_queue = true;
        } else if (_dirty_count != 0) {
            // Unordered lines: highest first, as one line per run of up to eight.
            const uint16_t high = highest_dirty();
            first = high;
            while (first > 0 && high - first + 1 < max_entry_lines && is_dirty(first - 1)) {
                first--;
            }
            n = uint8_t(high - first + 1);
            memcpy(data, &_image[first * line_size], n * line_size);
            from_queue = false;
        } else {
            return false;
        }
    }

    // Room first: a sector switch rewrites the flash image, which must not hold half of this.
    bool ok = _flash.prepare_line();
    if (ok) {
        uint8_t old[ZV_FlashStorage::max_write];
        uint8_t *dst = &_flash_image[first * line_size];
        // _flash.write takes its data from _flash_image, so the new lines must be there
        // beforehand. The old ones are saved so that a failure can put back what flash held.
        memcpy(old, dst, n * line_size);
        memcpy(dst, data, n * line_size);
        ok = _flash.write(uint16_t(first * line_size), uint16_t(n * line_size));
        if (!ok) {
            // A line that failed is left in its being-written state, which loading skips.
            memcpy(dst, old, n * line_size);
        }
    }

    WITH_SEMAPHORE(_sem);
    if (from_queue) {
        _head_in_flight = false;
        // After a failure the entry stays at the head and is tried again before any later one,
        // which keeps the order.
        if (ok) {
            _head = (_head + 1) % queue_length;
            _count--;
        }
    } else if (ok) {
        for (uint8_t i = 0; i < n; i++) {
            const uint16_t line = first + i;
            // A line that write_block changed during the flash write differs from the copy and
            // stays marked for another round.
            if (memcmp(&_image[line * line_size], &data[i * line_size], line_size) == 0) {
                clear_dirty(line);
            }
        }
    }
    return ok;
}

bool ZV_FlashImage::erase()
{
    WITH_SEMAPHORE(_flash_sem);
    const bool ok = _flash.erase_all();
    // Cleared after erase_all, which may still write from this buffer to join two sectors before
    // erasing.
    memset(_flash_image, 0, size);
    return ok;
}

bool ZV_FlashImage::re_initialise()
{
    WITH_SEMAPHORE(_flash_sem);
    // Flash is refilled from _flash_image, so changes still waiting are not included and follow
    // through write_pending.
    return _flash.re_initialise();
}
