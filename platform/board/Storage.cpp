/*
 * Keeps a storage image in RAM and carries its changes to two flash pages in the background. The
 * first read, write or erase opens the image under _sem, and that opening normally also leaves a
 * numbered copy on the SD card. From then on reads and writes touch only RAM, while _timer_tick
 * sends pending changes out under _writer_sem. The image reaches the flash through the flash_*
 * callbacks bound in the constructor. A write that fails there only leaves a record, which the
 * tick turns into a re-initialisation when the vehicle is disarmed and the last one is long enough
 * ago.
 */
#include "platform/board/Storage.h"

#include <string.h>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/hal/Util.h"
#include "core/storage/StorageManager.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/flash_driver.h"
#include "platform/mcu/flash.h"

namespace ChibiOS {

namespace {

constexpr uint8_t STORAGE_TYPE_FLASH = 2;
constexpr uint32_t WRITE_DELAY_MS = 1;
constexpr uint32_t ERASE_DELAY_MS = 1000;
constexpr uint16_t RETRY_SLEEP_US = 1000;
// The counter file is read up to this many characters.
constexpr size_t COUNTER_CHARS = 9;
constexpr const char *COUNTER_FILE = "last_storage_bak";
constexpr uint32_t BACKUP_DELAY_MS = 3000;
constexpr uint32_t BACKUP_MOUNT_WAIT_MS = 1000;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// The callbacks are bound to this object's address, so it must stay where it was built. The image
// is given one page size, that of FIRST_PAGE, for both sectors.
Storage::Storage(ZV_HAL::Flash &flash)
    : _flash(flash),
      _image(stm32_flash_getpagesize(FIRST_PAGE),
             FUNCTOR_BIND_MEMBER(&Storage::flash_write, bool, uint8_t, uint32_t, const uint8_t *, uint16_t),
             FUNCTOR_BIND_MEMBER(&Storage::flash_read, bool, uint8_t, uint32_t, uint8_t *, uint16_t),
             FUNCTOR_BIND_MEMBER(&Storage::flash_erase, bool, uint8_t),
             FUNCTOR_BIND_MEMBER(&Storage::flash_erase_ok, bool))
{
}

// The caller must hold _sem. That makes the first user the only one to open; others wait until it
// has finished, SD copy included.
void Storage::open_locked()
{
    if (_open) {
        return;
    }
    hal.console->printf("Storage: Using flash pages %u and %u\n", unsigned(FIRST_PAGE), unsigned(FIRST_PAGE + 1));
    if (!_image.init()) {
        ZV_HAL::panic("Unable to init flash storage");
    }
    // Copied with _sem held and before the first write_block can change anything, so the file
    // shows the contents as they came from flash.
    backup_to_sd();
    _last_empty_ms = ZV_HAL::millis();
    // Set last, with release order to match the acquire in is_open(): the tick does not take _sem,
    // so this flag alone keeps it off a half-built image.
    __atomic_store_n(&_open, true, __ATOMIC_RELEASE);
    hal.console->printf("Initialised Storage type=%d\n", int(STORAGE_TYPE_FLASH));
}

void Storage::backup_to_sd()
{
    // After a watchdog reset while armed the mount must track again at once, not wait for a card.
    if (hal.util->was_watchdog_reset() && hal.util->last_persistent_data.armed) {
        return;
    }
    ZV_Filesystem &fs = ZV::FS();
    // A board without a card slot wired to the file system has nowhere to put the copy.
    if (!fs.sdcard().has_card()) {
        return;
    }
    EXPECT_DELAY_MS(BACKUP_DELAY_MS);
    const uint32_t start_ms = ZV_HAL::millis();
    while (!fs.retry_mount()) {
        if (ZV_HAL::millis() - start_ms > BACKUP_MOUNT_WAIT_MS) {
            return;
        }
        hal.scheduler->delay_microseconds(RETRY_SLEEP_US);
    }
    if (fs.mkdir(BACKUP_DIR) != 0 && errno != EEXIST) {
        return;
    }
    char counter_path[48];
    ZV_HAL::Util::snprintf(counter_path, sizeof(counter_path), "%s/%s", BACKUP_DIR, COUNTER_FILE);
    char text[COUNTER_CHARS + 1] = {};
    int fd = fs.open(counter_path, O_RDONLY);
    if (fd != -1) {
        if (fs.read(fd, text, COUNTER_CHARS) < 0) {
            text[0] = 0;
        }
        fs.close(fd);
    }
    // A missing, empty or unreadable counter restarts the numbering at 0, which overwrites
    // STRG0.bak.
    const uint8_t n = next_backup_number(fd != -1 ? text : nullptr);
    char line[8];
    const int len = ZV_HAL::Util::snprintf(line, sizeof(line), "%u\r\n", unsigned(n));
    // The counter moves on before the image is written, so a copy that breaks off uses up its own
    // number and the next start goes on to another file.
    fd = fs.open(counter_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd == -1) {
        return;
    }
    const bool counted = fs.write(fd, line, uint32_t(len)) == len;
    fs.close(fd);
    char name[48];
    if (!counted || !backup_file_name(name, sizeof(name), n)) {
        return;
    }
    fd = fs.open(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd == -1) {
        return;
    }
    write_masked_image(fd);
    fs.close(fd);
}

void Storage::write_masked_image(int fd)
{
    // The link-signing secret stays in the flash: its area goes to the card as zeros.
    uint16_t key_ofs = HAL_STORAGE_SIZE;
    // With no key area in the layout, these defaults make the first write cover the whole image
    // and leave nothing to blank or append.
    uint16_t key_len = 0;
    for (const StorageManager::StorageArea &a : StorageManager::layout) {
        if (a.type == StorageManager::StorageKeys) {
            key_ofs = a.offset;
            key_len = a.length;
        }
    }
    const uint8_t *image = _image.image();
    static const uint8_t zeros[64] = {};
    ZV_Filesystem &fs = ZV::FS();
    if (fs.write(fd, image, key_ofs) != int32_t(key_ofs)) {
        return;
    }
    for (uint16_t done = 0; done < key_len;) {
        // An area of 150 bytes goes out as 64, 64 and 22 zeros, so the bytes after it keep their
        // offsets in the file.
        const uint16_t piece = uint16_t(key_len - done) < uint16_t(sizeof(zeros)) ? uint16_t(key_len - done) : uint16_t(sizeof(zeros));
        if (fs.write(fd, zeros, piece) != int32_t(piece)) {
            return;
        }
        done = uint16_t(done + piece);
    }
    const uint32_t rest = HAL_STORAGE_SIZE - (key_ofs + key_len);
    fs.write(fd, image + key_ofs + key_len, rest);
}

// Takes the leading digits, then accepts only white space up to the end. "41\r\n" gives 42 and
// "99" wraps to 0; "100", "4x" and an empty text give 0.
uint8_t Storage::next_backup_number(const char *counter_text)
{
    if (counter_text == nullptr) {
        return 0;
    }
    uint32_t value = 0;
    size_t digits = 0;
    size_t i = 0;
    // At most nine digits are taken, so the value cannot overflow 32 bits.
    for (; i < COUNTER_CHARS && counter_text[i] >= '0' && counter_text[i] <= '9'; i++) {
        value = value * 10U + uint32_t(counter_text[i] - '0');
        digits++;
    }
    for (; i < COUNTER_CHARS && counter_text[i] != 0; i++) {
        if (!is_space(counter_text[i])) {
            return 0;
        }
    }
    if (digits == 0 || value >= BACKUP_COUNT) {
        return 0;
    }
    return uint8_t((value + 1U) % BACKUP_COUNT);
}

bool Storage::backup_file_name(char *buf, size_t size, uint8_t n)
{
    if (n >= BACKUP_COUNT) {
        n = 0;
    }
    // snprintf returns the length the full path needs, so a result of size or more means the name
    // was cut.
    const int len = ZV_HAL::Util::snprintf(buf, size, "%s/STRG%d.bak", BACKUP_DIR, int(n));
    return len > 0 && size_t(len) < size;
}

void Storage::read_block(void *dst, uint16_t src, size_t n)
{
    // n is tested first so that the subtraction cannot wrap. A range outside the image leaves dst
    // untouched, and the caller is not told.
    if (n > HAL_STORAGE_SIZE || src > HAL_STORAGE_SIZE - n) {
        return;
    }
    // Under the lock, so that a value written across two lines is never read half-changed.
    WITH_SEMAPHORE(_sem);
    open_locked();
    _image.read_block(dst, src, n);
}

void Storage::write_block(uint16_t dst, const void *src, size_t n)
{
    if (n > HAL_STORAGE_SIZE || dst > HAL_STORAGE_SIZE - n) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    open_locked();
    _image.write_block(dst, src, n);
}

bool Storage::erase()
{
    WITH_SEMAPHORE(_sem);
    open_locked();
    // Taken after _sem. The tick takes only _writer_sem, so the two cannot wait for each other in
    // a circle.
    WITH_SEMAPHORE(_writer_sem);
    if (!_image.erase()) {
        return false;
    }
    // Rebuilt from the blank pages: a zero image with nothing pending, so that the old
    // contents are gone now and not only after the next start.
    return _image.init();
}

void Storage::_timer_tick(void)
{
    if (!is_open()) {
        return;
    }
    WITH_SEMAPHORE(_writer_sem);
    if (!_image.pending()) {
        // Refreshed by each tick that finds nothing pending. healthy() turns false once this is
        // HEALTHY_MS old, whether the writes lag behind or the tick has stopped running.
        _last_empty_ms = ZV_HAL::millis();
    } else {
        EXPECT_DELAY_MS(WRITE_DELAY_MS);
        _image.write_pending();
    }
    if (_write_failed || _reinit_failed) {
        reinit_after_failure();
    }
}

void Storage::reinit_after_failure()
{
    // Cleared even if nothing can be done yet: a write that fails again raises it anew, while
    // _reinit_failed stays set and brings the tick back here.
    _write_failed = false;
    const uint32_t now = ZV_HAL::millis();
    // With the last attempt at 8000 ms, a failure at 12000 is passed over and the next attempt can
    // start after 13000. As the stamp begins at 0, the first one also waits for 5000 ms of uptime.
    if (!flash_erase_ok() || now - _last_reinit_ms <= REINIT_INTERVAL_MS) {
        return;
    }
    // Stamped first: failures inside the re-initialisation must not start another.
    _last_reinit_ms = now;
    const bool ok = _image.re_initialise();
    // Drops failures raised by the re-initialisation's own writes; its outcome is carried by ok
    // alone.
    _write_failed = false;
    // One that failed part-way may have left the pages without headers, and lines written
    // after it would not be found at the next start: it is tried again until it succeeds.
    _reinit_failed = !ok;
    hal.console->printf("Storage: failed at %u:%u for %u - re-init %u\n", unsigned(_failed_sector),
                        unsigned(_failed_offset), unsigned(_failed_length), unsigned(ok));
}

bool Storage::healthy(void)
{
    return is_open() && ZV_HAL::millis() - _last_empty_ms < HEALTHY_MS;
}

bool Storage::get_storage_ptr(void *&ptr, size_t &size)
{
    if (!is_open()) {
        return false;
    }
    // This is the live image, not a copy, and it is used without _sem. Changes belong in
    // write_block, which hands them to the image to be carried to flash.
    ptr = const_cast<uint8_t *>(_image.image());
    size = HAL_STORAGE_SIZE;
    return true;
}

bool Storage::flash_write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t length)
{
    // The image counts its sectors from 0, so sectors 0 and 1 are flash pages 1 and 2.
    const uint32_t base = _flash.getpageaddr(FIRST_PAGE + sector);
    bool ok = false;
    for (uint8_t attempt = 0; attempt < FLASH_ATTEMPTS && !ok; attempt++) {
        {
            EXPECT_DELAY_MS(WRITE_DELAY_MS);
            ok = _flash.write(base + offset, data, length);
        }
        if (!ok) {
            hal.scheduler->delay_microseconds(RETRY_SLEEP_US);
        }
    }
    if (!ok) {
        // Acted on by the tick: re-initialising from here would write through this callback.
        _failed_sector = sector;
        _failed_offset = offset;
        _failed_length = length;
        _write_failed = true;
    }
    return ok;
}

bool Storage::flash_read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t length)
{
    const uint32_t base = _flash.getpageaddr(FIRST_PAGE + sector);
    const uint8_t *p = mcu::flash::pointer(base + offset);
    // Refuses a range that runs past the page's end, so a read cannot spill into the next page.
    if (p == nullptr || offset + length > _flash.getpagesize(FIRST_PAGE + sector)) {
        return false;
    }
    memcpy(data, p, length);
    return true;
}

bool Storage::flash_erase(uint8_t sector)
{
    // Each failed try is followed by a 1 ms sleep. Unlike a failed write, a final failure is
    // reported only through the return value and leaves no record for the tick.
    for (uint8_t attempt = 0; attempt < FLASH_ATTEMPTS; attempt++) {
        {
            EXPECT_DELAY_MS(ERASE_DELAY_MS);
            if (_flash.erasepage(FIRST_PAGE + sector)) {
                return true;
            }
        }
        hal.scheduler->delay_microseconds(RETRY_SLEEP_US);
    }
    return false;
}

bool Storage::flash_erase_ok()
{
    // Allowed only while disarmed; reinit_after_failure() asks the same question before it starts.
    return !hal.util->get_soft_armed();
}

} // namespace ChibiOS
