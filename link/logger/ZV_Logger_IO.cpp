// The "log_io" thread and the system files copied into the log after arming.
#include <new>
#include <string.h>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/hal/ZV_HAL.h"
#include "core/storage/StorageManager.h"
#include "link/logger/ZV_Logger.h"
#include "link/logger/ZV_Logger_Backend.h"

namespace {

// Queued in this order and read one after another, so this is also the order in which their
// contents reach the log.
const char *const at_arming_files[] = {
    "@SYS/uarts.txt",    "@SYS/memory.txt",     "@SYS/threads.txt",      "@SYS/timers.txt",
    "@ROMFS/hwdef.dat",  "@SYS/storage.bin",    "@SYS/crash_dump.bin",   "@ROMFS/defaults.parm",
};

constexpr char STORAGE_IMAGE_FILE[] = "@SYS/storage.bin";
constexpr char CRASH_DUMP_PREFIX[] = "@SYS/crash_dump";
constexpr char CRASH_DUMP_SOURCE[] = "@SYS/crash_dump.bin";
constexpr char CRASH_DUMP_COPY[] = "ZVK/crash_dump.bin";
constexpr uint8_t FILE_CHUNK = 64;
constexpr uint8_t CRASH_DUMP_CHUNK = 128;

// The signing keys never leave the unit: their area reads as zeros in the log's copy of the
// storage image.
void blank_signing_keys(uint32_t file_offset, uint8_t *data, uint32_t len)
{
    for (const StorageManager::StorageArea &area : StorageManager::layout) {
        if (area.type != StorageManager::StorageKeys) {
            continue;
        }
        const uint32_t start = area.offset;
        const uint32_t end = start + area.length;
        // The overlap of the chunk with the key area, both as ranges that exclude their end. For
        // an area at 100 of length 50 and a 64-byte chunk at 64, lo is 100 and hi is 128, so 28
        // bytes are zeroed from data + 36.
        const uint32_t lo = file_offset > start ? file_offset : start;
        const uint32_t hi = file_offset + len < end ? file_offset + len : end;
        if (lo < hi) {
            memset(data + (lo - file_offset), 0, hi - lo);
        }
    }
}

// The unit's own files, as the file system serves them.
class FilesystemSource : public ZV_Logger_FileSource {
public:
    int open_read(const char *path) override { return ZV::FS().open(path, O_RDONLY); }
    int32_t read(int fd, void *buf, uint32_t count) override { return ZV::FS().read(fd, buf, count); }
    int32_t seek_set(int fd, uint32_t offset) override { return ZV::FS().lseek(fd, int32_t(offset), SEEK_SET); }
    int close(int fd) override { return ZV::FS().close(fd); }
    int open_write_truncate(const char *path) override { return ZV::FS().open(path, O_WRONLY | O_CREAT | O_TRUNC); }
    int32_t write(int fd, const void *buf, uint32_t count) override { return ZV::FS().write(fd, buf, count); }
};

FilesystemSource filesystem_source;

} // namespace

ZV_Logger_FileSource &ZV_Logger::default_file_source()
{
    return filesystem_source;
}

void ZV_Logger::start_io_thread()
{
    // Held across both the check and the creation, so two callers cannot each start a thread.
    WITH_SEMAPHORE(_io_thread_sem);
    if (_io_thread_started) {
        return;
    }
    if (!hal.scheduler->thread_create(FUNCTOR_BIND(this, &ZV_Logger::io_thread, void), "log_io", IO_THREAD_STACK,
                                      ZV_HAL::Scheduler::PRIORITY_IO, 1)) {
        ZV_HAL::panic("Failed to start Logger IO thread");
    }
    _io_thread_started = true;
}

// Paces the loop from start to start: the time the last pass took comes off the sleep, but a
// minimum sleep stays even after a long pass. If the pass were 1000 us and the minimum 250, 300 us
// of work would give a sleep of 700 and 900 us a sleep of 250. The result has to fit the 16-bit
// argument.
void ZV_Logger::io_sleep()
{
    const uint32_t since_start = ZV_HAL::micros() - _io_last_pass_start_us;
    const uint32_t delay_us = since_start + IO_MIN_SLEEP_US >= IO_PASS_US ? IO_MIN_SLEEP_US : IO_PASS_US - since_start;
    hal.scheduler->delay_microseconds(uint16_t(delay_us));
    _io_last_pass_start_us = ZV_HAL::micros();
}

void ZV_Logger::io_thread()
{
    _io_last_pass_start_us = ZV_HAL::micros();
    while (true) {
        io_sleep();
        io_pass();
    }
}

void ZV_Logger::io_pass()
{
    for_each_backend([](ZV_Logger_Backend &b) { b.io_timer(); });

    const uint32_t now = ZV_HAL::millis();
    if (now - _io_last_stack_ms >= STACK_LOG_INTERVAL_MS) {
        _io_last_stack_ms = now;
        hal.util->log_stack_info();
    }
    // Tried again after each interval until copy_crash_dump() sets the done flag; a copy that
    // cannot be opened for writing leaves it clear.
    if (!_crash_dump_done && now - _io_last_crash_dump_ms >= CRASH_DUMP_INTERVAL_MS) {
        _io_last_crash_dump_ms = now;
        copy_crash_dump();
    }

    file_content_prepare_for_arming();
    file_content_update(_at_arming_files);
    file_content_update(_normal_files);
}

void ZV_Logger::copy_crash_dump()
{
    ZV_Logger_FileSource *fs = _file_source;
    const int src = fs != nullptr ? fs->open_read(CRASH_DUMP_SOURCE) : -1;
    if (src < 0) {
        // Nothing to save.
        _crash_dump_done = true;
        return;
    }
    const int dst = fs->open_write_truncate(CRASH_DUMP_COPY);
    if (dst < 0) {
        fs->close(src);
        return;
    }
    uint8_t buf[CRASH_DUMP_CHUNK];
    while (true) {
        const int32_t n = fs->read(src, buf, sizeof(buf));
        if (n <= 0 || fs->write(dst, buf, uint32_t(n)) != n) {
            break;
        }
    }
    fs->close(src);
    fs->close(dst);
    _crash_dump_done = true;
    ZV_HAL::send_status_text(MAV_SEVERITY_NOTICE, "Saved crash_dump.bin");
}

// Unlinks the entry and frees its name and the entry itself, both owned by the list. A victim that
// is not in the list changes nothing.
void ZV_Logger::FileContent::remove_and_free(file_list_entry *victim)
{
    file_list_entry *prev = nullptr;
    for (file_list_entry *e = head; e != nullptr; e = e->next) {
        if (e != victim) {
            prev = e;
            continue;
        }
        if (prev == nullptr) {
            head = e->next;
        } else {
            prev->next = e->next;
        }
        // When the last entry goes, the tail steps back, or becomes null with the list empty;
        // add_file_content() relies on that to set the head.
        if (tail == e) {
            tail = prev;
        }
        delete[] e->filename;
        delete e;
        return;
    }
}

// Gives up the file being read and the names still queued. The caller must hold the list's
// semaphore.
void ZV_Logger::FileContent::reset(ZV_Logger_FileSource *source)
{
    if (fd >= 0 && source != nullptr) {
        source->close(fd);
    }
    fd = -1;
    offset = 0;
    fast = false;
    while (head != nullptr) {
        remove_and_free(head);
    }
}

// Appends a private copy of the name, so the caller's string need not outlive the call. If memory
// runs out the file is left out without a message. No semaphore is taken here; the caller must
// hold the list's.
void ZV_Logger::add_file_content(FileContent &file_content, const char *filename)
{
    const size_t len = strlen(filename);
    file_list_entry *e = new (std::nothrow) file_list_entry();
    if (e == nullptr) {
        return;
    }
    e->filename = new (std::nothrow) char[len + 1];
    if (e->filename == nullptr) {
        delete e;
        return;
    }
    memcpy(e->filename, filename, len + 1);
    const char *short_name = filename;
    // The full path is kept while it fits. If the field held 16 bytes, the 19 characters of
    // "@SYS/crash_dump.bin" would shrink to "crash_dump.bin".
    if (len > sizeof(e->log_filename)) {
        const char *slash = strrchr(filename, '/');
        if (slash != nullptr) {
            short_name = slash + 1;
        }
    }
    // Not terminated when it fills the field.
    size_t i = 0;
    for (; i < sizeof(e->log_filename) && short_name[i] != '\0'; i++) {
        e->log_filename[i] = short_name[i];
    }
    for (; i < sizeof(e->log_filename); i++) {
        e->log_filename[i] = '\0';
    }
    e->next = nullptr;
    if (file_content.tail == nullptr) {
        file_content.head = e;
    } else {
        file_content.tail->next = e;
    }
    file_content.tail = e;
}

void ZV_Logger::file_content_prepare_for_arming()
{
    // Reads and clears the request in one atomic step, so several requests before a pass count as
    // one.
    if (!_file_at_arming_requested.exchange(false)) {
        return;
    }
    WITH_SEMAPHORE(_at_arming_files.sem);
    // A list still in progress is abandoned, and the new arming starts again from the first file.
    _at_arming_files.reset(_file_source);
    for (const char *name : at_arming_files) {
        add_file_content(_at_arming_files, name);
    }
}

// One step for the file at the head: it is opened if needed, then at most one chunk goes into the
// log. The descriptor and offset carry the position from pass to pass, and the entry stays at the
// head until its file is finished.
void ZV_Logger::file_content_update(FileContent &file_content)
{
    WITH_SEMAPHORE(file_content.sem);
    file_list_entry *file = file_content.head;
    if (file == nullptr) {
        return;
    }
    file_content.counter++;
    // Ordinary files advance on every tenth pass, a crash dump on every pass.
    if (!file_content.fast && file_content.counter % 10 != 0) {
        return;
    }
    ZV_Logger_FileSource *fs = _file_source;
    if (file_content.fd < 0) {
        file_content.fd = fs != nullptr ? fs->open_read(file->filename) : -1;
        file_content.fast = strncmp(file->filename, CRASH_DUMP_PREFIX, strlen(CRASH_DUMP_PREFIX)) == 0;
        // This also covers a null source, so fs can be used freely below. The next file is tried
        // on a later pass.
        if (file_content.fd < 0) {
            file_content.remove_and_free(file);
            return;
        }
        file_content.offset = 0;
        if (file_content.fast) {
            ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Logging %s", file->filename);
        }
    }

    log_File pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_FILE_MSG;
    memcpy(pkt.filename, file->log_filename, sizeof(pkt.filename));
    pkt.offset = file_content.offset;
    const int32_t n = fs->read(file_content.fd, pkt.data, FILE_CHUNK);
    // End of file and a read error both finish the file. One of 128 bytes takes two full reads and
    // a third that returns 0.
    if (n <= 0) {
        fs->close(file_content.fd);
        file_content.fd = -1;
        file_content.remove_and_free(file);
        return;
    }
    pkt.length = uint8_t(n);
    if (strcmp(file->filename, STORAGE_IMAGE_FILE) == 0) {
        blank_signing_keys(pkt.offset, reinterpret_cast<uint8_t *>(pkt.data), uint32_t(n));
    }
    // A chunk read at offset 128 leaves the file at 192; if the log refuses it, the file has to go
    // back to 128 or those 64 bytes would be missing.
    if (!WriteBlock_first_succeed(&pkt, sizeof(pkt))) {
        // The same chunk is read again next time.
        fs->seek_set(file_content.fd, file_content.offset);
    } else {
        file_content.offset += uint32_t(n);
    }
}
