/*
 * Stores log records in numbered files, with a ring buffer between the threads that produce them
 * and the thread that writes the card. A record enters the ring in _WritePrioritisedBlock under
 * _write_sem; io_timer then reaches write_chunk through flush_buffer_to_file, which takes
 * _file_sem. Other threads steer io_timer with atomic requests, served in the order close, start,
 * erase, write. LASTLOG.TXT carries the newest log number across restarts, and numbers wrap at the
 * configured maximum, so the oldest log can have a higher number than the newest. A recent failure
 * in _open_error_ms holds off writes, downloads and new starts. Init has to size the ring and set
 * _initialised before io_timer writes.
 */
#include "link/logger/ZV_Logger_File.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/frame/ZV_InternalError.h"
#include "core/frame/ZV_RTC.h"
#include "core/hal/ZV_HAL.h"
#include "link/logger/LoggerMessageWriter.h"
#include "link/logger/ZV_Logger.h"

namespace {

// Ring bytes that non-critical records must leave free, so that critical ones still fit when
// producers outrun the card.
constexpr uint32_t CRITICAL_RESERVE = 1024;
// When the ring is nearly full, start-up records are let in no closer together than this.
constexpr uint32_t STARTUP_RECORD_HOLD_MS = 101;
// Counted in calls of periodic_1Hz that find the io thread stuck.
constexpr uint8_t STUCK_REPEAT_S = 32;
constexpr uint32_t PREP_FOR_ARMING_WAIT_MS = 1000;

// On false, seconds is left untouched; get_log_info relies on this to report 0 when the clock is
// not set.
bool utc_seconds(uint32_t &seconds)
{
    const ZV_RTC *rtc = ZV_RTC::get_singleton();
    uint64_t usec;
    if (rtc == nullptr || !rtc->get_utc_usec(usec)) {
        return false;
    }
    seconds = uint32_t(usec / 1000000U);
    return true;
}

} // namespace

ZV_Logger_File::ZV_Logger_File(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
    : ZV_Logger_Backend(front, writer)
{
}

ZV_Logger_File::~ZV_Logger_File()
{
    // The lock waits for a write in progress. The close does not drain, so records still in the
    // ring are lost here.
    WITH_SEMAPHORE(_file_sem);
    close_write_file(false);
    if (_read_fd != -1) {
        ZV::FS().close(_read_fd);
    }
}

// Returns nullptr when memory is short. The object has no ring until Init runs.
ZV_Logger_Backend *ZV_Logger_File::probe(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
{
    return new (std::nothrow) ZV_Logger_File(front, writer);
}

/*
 * Names and numbers.
 */

bool ZV_Logger_File::log_file_name(uint16_t n, char name[NAME_LEN]) const
{
    // Zero stands for "no log" throughout, as in the results of find_last_log and log_number_of.
    if (n == 0) {
        return false;
    }
    // For n = 7 this tries /ZVK/LOGS/7.BIN and falls back to /ZVK/LOGS/00000007.BIN. The long name
    // is returned whether or not that file exists, so a true result does not prove there is a log.
    snprintf(name, NAME_LEN, "%s/%u.BIN", LOG_DIRECTORY, unsigned(n));
    if (file_exists(name)) {
        return true;
    }
    snprintf(name, NAME_LEN, "%s/%08u.BIN", LOG_DIRECTORY, unsigned(n));
    return true;
}

uint16_t ZV_Logger_File::log_number_of(const char *entry_name, uint16_t max_files)
{
    const size_t len = strlen(entry_name);
    // At least one character must precede the suffix, and the match is case-sensitive.
    // "00000012.BIN" gives 12, while LASTLOG.TXT gives 0 and is skipped by the directory scans.
    if (len <= 4 || strcmp(entry_name + len - 4, ".BIN") != 0) {
        return 0;
    }
    const unsigned long n = strtoul(entry_name, nullptr, 10);
    // Numbers above the configured maximum count as no log, which keeps them out of the wrap
    // arithmetic of the callers.
    return n <= max_files ? uint16_t(n) : 0;
}

uint16_t ZV_Logger_File::next_log_number(uint16_t n) const
{
    const uint16_t max = _front.get_max_num_logs();
    // With a maximum of 500, 499 gives 500 and 500 gives 1; 0, meaning no log yet, gives 1.
    return n >= max ? 1 : uint16_t(n + 1);
}

bool ZV_Logger_File::file_exists(const char *name) const
{
    struct stat st;
    return ZV::FS().stat(name, &st) == 0;
}

int64_t ZV_Logger_File::disk_free() const
{
    return ZV::FS().disk_free(LOG_DIRECTORY);
}

int64_t ZV_Logger_File::disk_space() const
{
    return ZV::FS().disk_space(LOG_DIRECTORY);
}

/*
 * State.
 */

bool ZV_Logger_File::recent_open_error() const
{
    // Zero means no error is on record. The unsigned subtraction stays right when the millisecond
    // counter wraps.
    const uint32_t t = _open_error_ms.load();
    return t != 0 && ZV_HAL::millis() - t < OPEN_ERROR_HOLD_MS;
}

bool ZV_Logger_File::io_thread_alive() const
{
    // Until the system is initialised a missing heartbeat is not taken as a fault.
    if (!hal.scheduler->is_system_initialized()) {
        return true;
    }
    return ZV_HAL::millis() - _io_timer_heartbeat.load() < IO_ALIVE_MS;
}

bool ZV_Logger_File::CardInserted() const
{
    // There is no card detection here: presence is inferred from a successful Init and the absence
    // of a recent open error.
    return _initialised && !recent_open_error();
}

bool ZV_Logger_File::WritesOK() const
{
    return logging_started() && !recent_open_error();
}

bool ZV_Logger_File::logging_failed() const
{
    return !_initialised || recent_open_error() || !io_thread_alive() || _write_failed.load();
}

bool ZV_Logger_File::StartNewLogOK() const
{
    // Logs are started by the io thread's start request, never by a write.
    if (recent_open_error() || ZV_HAL::in_main_thread()) {
        return false;
    }
    return ZV_Logger_Backend::StartNewLogOK();
}

uint32_t ZV_Logger_File::bufferspace_available()
{
    // Reports what a non-critical record may use: 3000 free bytes in a 16384-byte ring give 1976,
    // and 800 give 0. The reserve is capped at the ring size, so a ring without memory also gives
    // 0.
    const uint32_t space = _writebuf.space();
    const uint32_t reserve = _writebuf.get_size() < CRITICAL_RESERVE ? _writebuf.get_size() : CRITICAL_RESERVE;
    return space > reserve ? space - reserve : 0;
}

/*
 * Start-up.
 */

void ZV_Logger_File::Init()
{
    // The parameter is in units of 1024 bytes. Zero or a negative value gives 0, skips the loop
    // below and leaves the backend uninitialised.
    const uint32_t wanted = uint32_t(_front._file_bufsize.get() > 0 ? _front._file_bufsize.get() : 0) * 1024U;
    uint32_t size = wanted;
    // Each failed allocation asks for a tenth less, for example 65536, then 58982, until one
    // succeeds or the size falls below MIN_BUFFER.
    while (size >= MIN_BUFFER && !_writebuf.set_size(size)) {
        size = uint32_t(float(size) * 0.9f);
    }
    if (_writebuf.get_size() == 0) {
        hal.console->printf("Out of memory for logging\n");
        return;
    }
    if (size != wanted) {
        hal.console->printf("ZV_Logger: reduced buffer %u/%u\n", unsigned(size), unsigned(wanted));
    }
    hal.console->printf("ZV_Logger_File: buffer size=%u\n", unsigned(_writebuf.get_size()));
    // Must be set before prep_min_space below, which returns at once while CardInserted is false.
    _initialised = true;

    // A log that never saw an arming was marked for deletion when it was started.
    char buf[16] = {};
    char name[NAME_LEN];
    snprintf(name, sizeof(name), "%s/LASTLOG.TXT", LOG_DIRECTORY);
    const int fd = ZV::FS().open(name, O_RDONLY);
    if (fd != -1) {
        const int32_t n = ZV::FS().read(fd, buf, sizeof(buf) - 1);
        ZV::FS().close(fd);
        char *end = nullptr;
        const unsigned long last = n > 0 ? strtoul(buf, &end, 10) : 0;
        // strtoul stops at the first non-digit, so "12D" yields 12 with end on the D and log 12 is
        // deleted; "12" followed by a line end keeps it.
        if (last != 0 && end != nullptr && *end == 'D' && log_file_name(uint16_t(last), name)) {
            ZV::FS().unlink(name);
        }
    }
    // Runs after the deletion above, so the space that freed already counts towards the minimum.
    prep_min_space();
}

void ZV_Logger_File::prep_min_space()
{
    if (hal.util->was_watchdog_reset() || !CardInserted()) {
        return;
    }
    const uint16_t first = find_oldest_log();
    if (first == 0) {
        return;
    }
    // Decimal megabytes: a setting of 500 asks for 500000000 free bytes.
    const int64_t target = int64_t(_front._min_MB_free.get()) * 1000000;
    uint16_t n = first;
    // Walks the numbers from the oldest log upwards, wrapping at the maximum, and measures the
    // free space again before each step. Numbers without a file are passed over.
    for (uint16_t count = 0;; count++) {
        const int64_t avail = disk_free();
        if (avail < 0 || avail >= target) {
            return;
        }
        // A second bound beside the full-circle test at the end of the loop, so the walk ends even
        // if it does not come back to first.
        if (count > _front.get_max_num_logs() + 10) {
            INTERNAL_ERROR(ZV_InternalError::error_t::many_deletes);
            return;
        }
        char name[NAME_LEN];
        if (!log_file_name(n, name)) {
            INTERNAL_ERROR(ZV_InternalError::error_t::bad_getfile);
            return;
        }
        if (file_exists(name)) {
            hal.console->printf("Removing (%s) for minimum-space requirements (%.0fMB < %.0fMB)\n", name,
                                double(avail / 1000000), double(target / 1000000));
            EXPECT_DELAY_MS(2000);
            if (ZV::FS().unlink(name) == -1) {
                _cached_oldest_log = 0;
                hal.console->printf("Failed to remove %s: %s\n", name, ZV_Filesystem::strerror(errno));
                // A file that is already gone is no obstacle and the walk goes on; another error
                // ends it, since further deletions would likely fail too.
                if (errno != ENOENT) {
                    return;
                }
            }
        }
        n = next_log_number(n);
        if (n == first) {
            return;
        }
    }
}

/*
 * The log list.
 */

uint16_t ZV_Logger_File::find_last_log()
{
    char name[NAME_LEN];
    snprintf(name, sizeof(name), "%s/LASTLOG.TXT", LOG_DIRECTORY);
    EXPECT_DELAY_MS(3000);
    const int fd = ZV::FS().open(name, O_RDONLY);
    if (fd == -1) {
        return 0;
    }
    // Nine characters are enough for the longest text write_lastlog_file makes: five digits, the D
    // and the line end. A missing or empty file yields 0.
    char buf[10] = {};
    const int32_t n = ZV::FS().read(fd, buf, sizeof(buf) - 1);
    ZV::FS().close(fd);
    return n > 0 ? uint16_t(strtoul(buf, nullptr, 10)) : 0;
}

uint16_t ZV_Logger_File::find_oldest_log()
{
    // Zero means not known. start_new_log and the end of an erase reset it, because both can
    // change which log is oldest.
    if (_cached_oldest_log != 0) {
        return _cached_oldest_log;
    }
    const uint16_t last = find_last_log();
    if (last == 0) {
        return 0;
    }
    ZV_Filesystem::DirHandle *d = ZV::FS().opendir(LOG_DIRECTORY);
    if (d == nullptr) {
        return 0;
    }
    const uint16_t max = _front.get_max_num_logs();
    uint16_t smallest = 0, smallest_above_last = 0;
    for (zv_dirent *de = ZV::FS().readdir(d); de != nullptr; de = ZV::FS().readdir(d)) {
        const uint16_t n = log_number_of(de->d_name, max);
        if (n == 0) {
            continue;
        }
        if (smallest == 0 || n < smallest) {
            smallest = n;
        }
        // With last = 3 and files 1 to 3 and 8 to 10, this finds 8, the oldest, while smallest is
        // 1. With files 4 to 9 and last = 9 nothing lies above, and smallest gives 4.
        if (n > last && (smallest_above_last == 0 || n < smallest_above_last)) {
            smallest_above_last = n;
        }
    }
    ZV::FS().closedir(d);
    // Numbers above the last log exist only once they have wrapped: those are the oldest.
    _cached_oldest_log = smallest_above_last != 0 ? smallest_above_last : smallest;
    return _cached_oldest_log;
}

uint16_t ZV_Logger_File::get_num_logs()
{
    ZV_Filesystem::DirHandle *d = ZV::FS().opendir(LOG_DIRECTORY);
    if (d == nullptr) {
        return 0;
    }
    const uint16_t last = find_last_log();
    const uint16_t max = _front.get_max_num_logs();
    uint16_t smallest_above_last = 0;
    for (zv_dirent *de = ZV::FS().readdir(d); de != nullptr; de = ZV::FS().readdir(d)) {
        const uint16_t n = log_number_of(de->d_name, max);
        if (n > last && (smallest_above_last == 0 || n < smallest_above_last)) {
            smallest_above_last = n;
        }
    }
    ZV::FS().closedir(d);
    if (smallest_above_last != 0) {
        // The count comes from the numbers, not the files: last = 3, a maximum of 10 and 8 as the
        // smallest above last give 3 + 10 - 8 + 1 = 6, for 8, 9, 10, 1, 2 and 3. Gaps in between
        // are counted as logs.
        return uint16_t(last + max - smallest_above_last + 1);
    }
    return last;
}

void ZV_Logger_File::get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc)
{
    // Cleared first, so an unknown or unreadable log reports zeros.
    size = 0;
    time_utc = 0;
    const uint16_t n = log_num_from_list_entry(list_entry);
    char name[NAME_LEN];
    if (n == 0 || !log_file_name(n, name)) {
        return;
    }
    // Does not wait for a card write in progress. If the semaphore is busy, the stat below answers
    // instead and leaves out what is still in the ring.
    if (_file_sem.take_nonblocking()) {
        const bool current = logging_started() && strcmp(name, _write_filename) == 0;
        if (current) {
            // Stopping the log writes out the ring first, so that is its size.
            size = _write_offset + _writebuf.available();
            utc_seconds(time_utc);
        }
        _file_sem.give();
        if (current) {
            return;
        }
    }
    struct stat st;
    if (ZV::FS().stat(name, &st) == 0) {
        size = uint32_t(st.st_size);
        time_utc = uint32_t(st.st_mtime);
    }
}

void ZV_Logger_File::get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page)
{
    uint32_t size, utc;
    get_log_info(list_entry, size, utc);
    start_page = 0;
    // Pages are 1024 bytes, as in get_log_data: 10000 bytes give an end page of 9, whose data is
    // partial.
    end_page = size / 1024U;
}

int16_t ZV_Logger_File::get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len,
                                     uint8_t *data)
{
    if (!_initialised || recent_open_error()) {
        return -1;
    }
    const uint16_t n = log_num_from_list_entry(list_entry);
    char name[NAME_LEN];
    if (n == 0 || !log_file_name(n, name)) {
        return -1;
    }
    // The descriptor stays open between calls, so a download opens its log once. It is closed when
    // another log is asked for, a new log starts or an erase begins.
    if (_read_fd != -1 && _read_fd_log_num != n) {
        ZV::FS().close(_read_fd);
        _read_fd = -1;
    }
    if (_read_fd == -1) {
        // A download and a log being written would compete for the card.
        stop_logging();
        _read_fd = ZV::FS().open(name, O_RDONLY);
        if (_read_fd == -1) {
            _open_error_ms.store(ZV_HAL::millis());
            hal.console->printf("Log read open fail for %s - %s\n", name, ZV_Filesystem::strerror(errno));
            return -1;
        }
        _read_fd_log_num = n;
        _read_offset = 0;
    }
    // Page 2 with offset 100 is byte 2148. _read_offset mirrors the file position, so reads that
    // follow on from each other need no seek.
    const uint32_t position = uint32_t(page) * 1024U + offset;
    if (position != _read_offset) {
        if (ZV::FS().lseek(_read_fd, int32_t(position), SEEK_SET) == -1) {
            // Closing here makes the next call open the file afresh with a known position.
            ZV::FS().close(_read_fd);
            _read_fd = -1;
            return -1;
        }
        _read_offset = position;
    }
    // The result goes to the caller unchanged; only a positive count moves _read_offset.
    const int32_t got = ZV::FS().read(_read_fd, data, len);
    if (got > 0) {
        _read_offset += uint32_t(got);
    }
    return int16_t(got);
}

/*
 * Opening and closing logs.
 */

bool ZV_Logger_File::ensure_log_directory()
{
    struct stat st;
    if (ZV::FS().stat(LOG_DIRECTORY, &st) == 0) {
        return true;
    }
    // The parent first: the card may be fresh.
    ZV::FS().mkdir("/ZVK");
    // An existing directory is fine. A failure to make the parent shows up here, so its result is
    // not checked.
    if (ZV::FS().mkdir(LOG_DIRECTORY) == -1 && errno != EEXIST) {
        hal.console->printf("Failed to create log directory %s : %s\n", LOG_DIRECTORY, ZV_Filesystem::strerror(errno));
        return false;
    }
    return true;
}

bool ZV_Logger_File::write_lastlog_file(uint16_t n, bool discard)
{
    char name[NAME_LEN];
    snprintf(name, sizeof(name), "%s/LASTLOG.TXT", LOG_DIRECTORY);
    char text[16];
    const int len = snprintf(text, sizeof(text), "%u%s\r\n", unsigned(n), discard ? "D" : "");
    // The file is not truncated, so a shorter text leaves the old tail behind it. Both readers
    // stop at the first character after the digits, so the tail does not matter.
    const int fd = ZV::FS().open(name, O_WRONLY | O_CREAT);
    if (fd == -1) {
        return false;
    }
    const int32_t written = ZV::FS().write(fd, text, uint32_t(len));
    ZV::FS().close(fd);
    // A short write counts as a failure.
    return written == len;
}

void ZV_Logger_File::close_write_file(bool drain)
{
    // What the producers handed over belongs to this log: a log that stops (for a download,
    // a new log, a full card) keeps its last records whole.
    if (drain && _write_fd.load() != -1) {
        const uint32_t now = ZV_HAL::millis();
        EXPECT_DELAY_MS(3000);
        // Ends when the ring is empty or a write fails, so a failing card cannot keep the loop
        // going.
        while (write_chunk(now) > 0) {
        }
    }
    // Taking the descriptor out first makes logging_started false before the file is closed, and a
    // second close finds -1 and does nothing.
    const int fd = _write_fd.exchange(-1);
    if (fd != -1) {
        _last_io_operation = "close";
        ZV::FS().close(fd);
        _last_io_operation = "";
    }
    // Any close fulfils a pending request; left set, it would close the next log.
    _close_requested.store(false);
}

void ZV_Logger_File::start_new_log()
{
    if (recent_open_error()) {
        return;
    }
    // No log may be opened while numbers are being deleted. The start is remembered, and
    // periodic_1Hz asks for it again once the erase is over.
    if (_erase_next.load() != 0) {
        _restart_after_erase.store(true);
        return;
    }
    const uint32_t previous_open_error = _open_error_ms.load();
    // Every failure below holds off new attempts.
    _open_error_ms.store(ZV_HAL::millis());

    // Drains the old log to its own file; this has to come before the ring is cleared for the new
    // one.
    stop_logging();
    start_new_log_reset_variables();
    if (_read_fd != -1) {
        ZV::FS().close(_read_fd);
        _read_fd = -1;
    }

    const int64_t total = disk_space();
    const int64_t avail = disk_free();
    // The limit applies only when the card reports a size.
    if (total > 0 && avail < MIN_FREE_WHILE_LOGGING) {
        hal.console->printf("Out of space for logging\n");
        return;
    }

    // If log 12 is the last and empty, 12 is reused; if it holds data or its file is missing, 13
    // is next. With no last log the first is 1.
    uint16_t n = find_last_log();
    char name[NAME_LEN];
    if (n != 0 && log_file_name(n, name)) {
        struct stat st;
        // An empty last log is used again.
        if (ZV::FS().stat(name, &st) != 0 || st.st_size != 0) {
            n = next_log_number(n);
        }
    } else {
        n = next_log_number(n);
    }

    if (!_file_sem.take(1)) {
        return;
    }
    // _write_filename changes only under the file semaphore, because get_log_info compares against
    // it under the same lock.
    if (!log_file_name(n, _write_filename)) {
        _file_sem.give();
        return;
    }
    uint32_t utc;
    _need_mtime_update = !utc_seconds(utc);
    ensure_log_directory();
    int fd;
    {
        EXPECT_DELAY_MS(3000);
        // After a wrap the number may belong to an old log, whose contents are discarded here.
        fd = ZV::FS().open(_write_filename, O_WRONLY | O_CREAT | O_TRUNC);
    }
    _cached_oldest_log = 0;
    if (fd == -1) {
        _file_sem.give();
        // Only the first failure is printed; retries find the earlier error time still set and
        // stay quiet.
        if (previous_open_error == 0) {
            hal.console->printf("Log open fail for %s - %s\n", _write_filename, ZV_Filesystem::strerror(errno));
        }
        return;
    }
    _open_error_ms.store(0);
    _last_write_ms = ZV_HAL::millis();
    _write_offset = 0;
    {
        // Producers may be writing: empty the ring under their lock.
        WITH_SEMAPHORE(_write_sem);
        _writebuf.clear();
    }
    _write_failed.store(false);
    // Storing the descriptor makes logging_started true and lets records in, so the offset and the
    // ring are reset before it.
    _write_fd.store(fd);
    _file_sem.give();

    // With the value 3 the log is marked D in LASTLOG.TXT. io_timer removes the mark on arming;
    // otherwise the next Init deletes the log.
    _discard_if_never_armed = _front._log_disarmed.get() == 3;
    if (!write_lastlog_file(n, _discard_if_never_armed)) {
        _open_error_ms.store(ZV_HAL::millis());
    }
}

void ZV_Logger_File::stop_logging()
{
    // When armed the caller waits 1 ms at most, so a slow card does not hold it up in flight.
    const uint32_t timeout_ms = hal.util->get_soft_armed() ? 1 : 20;
    if (_file_sem.take(timeout_ms)) {
        close_write_file(true);
        _file_sem.give();
        return;
    }
    // The io thread holds the file: it closes it as soon as its write is done.
    if (logging_started()) {
        _close_requested.store(true);
    }
}

void ZV_Logger_File::PrepForArming_start_logging()
{
    if (logging_started()) {
        return;
    }
    // Must be called from a thread other than the io thread, which alone serves this request in
    // io_timer. The wait ends as soon as the log is open, or after about a second without one.
    _start_requested.store(true);
    EXPECT_DELAY_MS(PREP_FOR_ARMING_WAIT_MS);
    for (uint32_t waited = 0; waited < PREP_FOR_ARMING_WAIT_MS && !logging_started(); waited++) {
        hal.scheduler->delay(1);
    }
}

void ZV_Logger_File::EraseAll()
{
    if (hal.util->get_soft_armed() || !_initialised) {
        return;
    }
    // Read before stop_logging, which would make it false.
    _restart_after_erase.store(logging_started());
    stop_logging();
    // A download's open file would survive its own deletion.
    if (_read_fd != -1) {
        ZV::FS().close(_read_fd);
        _read_fd = -1;
    }
    // Set last, because from here on io_timer deletes files. A close request left by stop_logging
    // is still served first there.
    _erase_next.store(1);
}

void ZV_Logger_File::erase_next()
{
    // Deletes one number per io_timer call, so the heartbeat is renewed between files. The unlink
    // of a number without a file simply fails and the next one follows.
    const uint16_t n = _erase_next.load();
    char name[NAME_LEN];
    if (!log_file_name(n, name)) {
        _erase_next.store(0);
        return;
    }
    ZV::FS().unlink(name);
    if (n < _front.get_max_num_logs()) {
        _erase_next.store(uint16_t(n + 1));
        return;
    }
    snprintf(name, sizeof(name), "%s/LASTLOG.TXT", LOG_DIRECTORY);
    // Without this file find_last_log gives 0, so numbering begins at 1 again.
    ZV::FS().unlink(name);
    _cached_oldest_log = 0;
    _erase_next.store(0);
}

/*
 * Writing.
 */

bool ZV_Logger_File::_WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical)
{
    // Held across the space check and the copy, so two producers cannot both count on the same
    // free bytes and records do not interleave.
    WITH_SEMAPHORE(_write_sem);
    if (!WriteBlockCheckStartupMessages()) {
        _dropped++;
        return false;
    }
    const uint32_t space = _writebuf.space();
    if (_writing_startup_messages && _startup_messagewriter != nullptr && _startup_messagewriter->fmt_done()) {
        // Leave room for the records of the running system; the writer tries again.
        const uint32_t now = ZV_HAL::millis();
        // With 800 bytes free and the last start-up record taken at 5000 ms, one at 5050 is
        // refused and one at 5101 may pass. The refusal is not counted as a drop.
        if (now - _last_startup_message_ms < STARTUP_RECORD_HOLD_MS && _writebuf.get_size() > CRITICAL_RESERVE &&
            space < CRITICAL_RESERVE) {
            return false;
        }
        _last_startup_message_ms = now;
    } else if (!is_critical) {
        const uint32_t reserve = _writebuf.get_size() < CRITICAL_RESERVE ? _writebuf.get_size() : CRITICAL_RESERVE;
        if (space < reserve) {
            _dropped++;
            return false;
        }
    }
    // Critical records may use the reserve but must still fit whole; a record is not split.
    if (space < size) {
        _dropped++;
        return false;
    }
    _writebuf.write(static_cast<const uint8_t *>(pBuffer), size);
    df_stats_gather(size, _writebuf.space());
    return true;
}

void ZV_Logger_File::flush_buffer_to_file(uint32_t now)
{
    const uint32_t n = _writebuf.available();
    // Less than a full chunk waits until FLUSH_HOLD_MS has passed since the last attempt, which
    // favours large writes yet gets slow logs onto the card.
    if (n == 0 || (n < WRITE_CHUNK && now - _last_write_time_ms < FLUSH_HOLD_MS)) {
        return;
    }
    if (now - _free_space_last_check_ms > FREE_SPACE_CHECK_MS) {
        _free_space_last_check_ms = now;
        _last_io_operation = "disk_space_avail";
        const int64_t avail = disk_free();
        _last_io_operation = "";
        if (disk_space() > 0 && avail < MIN_FREE_WHILE_LOGGING) {
            hal.console->printf("Out of space for logging\n");
            stop_logging();
            _open_error_ms.store(now);
            return;
        }
    }
    _last_write_time_ms = now;
    if (!_file_sem.take(1)) {
        return;
    }
    // The descriptor is checked again under the semaphore, since another thread may have closed
    // the log meanwhile. Failed writes are retried until the last success is too old: with a
    // timeout of 5, whole seconds are compared, so the log closes from 6000 ms on.
    if (_write_fd.load() != -1 && write_chunk(now) < 0 &&
        (now - _last_write_ms) / 1000U > uint32_t(_front._file_timeout.get())) {
        close_write_file(false);
        hal.console->printf("Failed to write to File: %s\n", ZV_Filesystem::strerror(errno));
    }
    _file_sem.give();
}

int32_t ZV_Logger_File::write_chunk(uint32_t now)
{
    // The ring is read only under the file semaphore: a close may empty it from another thread.
    uint32_t contiguous = 0;
    const uint8_t *head = _writebuf.readptr(contiguous);
    uint32_t n = _writebuf.available();
    n = n < WRITE_CHUNK ? n : WRITE_CHUNK;
    // Data that wraps past the end of the ring is written in two calls, as one write needs
    // contiguous memory.
    n = n < contiguous ? n : contiguous;
    if (n == 0) {
        return 0;
    }
    // End writes on card-sector boundaries of the file where possible.
    const uint32_t over = (_write_offset + n) % WRITE_ALIGNMENT;
    // At offset 1000 with 4096 bytes, the end 5096 is 488 past a boundary, so 3608 are written and
    // the file ends at 4608, which is 9 * 512. A piece that reaches no boundary is written whole,
    // so the drain loop still makes progress.
    if (over < n) {
        n -= over;
    }
    const int fd = _write_fd.load();
    _last_io_operation = "write";
    const int32_t written = ZV::FS().write(fd, head, n);
    _last_io_operation = "";
    if (written <= 0) {
        // The ring is not advanced, so the same bytes are tried again. logging_failed reports the
        // flag until a write succeeds.
        _write_failed.store(true);
        return -1;
    }
    _last_write_ms = now;
    _write_offset += uint32_t(written);
    _write_failed.store(false);
    // Releases only what was written, and only now, because producers may overwrite released bytes
    // that head still points to.
    _writebuf.advance(uint32_t(written));
    _last_io_operation = "fsync";
    // Asks for the data to reach the card after each chunk, which limits what a power loss can
    // take.
    ZV::FS().fsync(fd);
    _last_io_operation = "";
    uint32_t utc;
    // A log opened before the clock was set gets its file time here, once.
    if (_need_mtime_update && utc_seconds(utc)) {
        ZV::FS().set_mtime(_write_filename, utc);
        _need_mtime_update = false;
    }
    return written;
}

void ZV_Logger_File::io_timer()
{
    const uint32_t now = ZV_HAL::millis();
    // Stamped before any card work, so an operation that blocks lets the heartbeat age and
    // io_thread_alive turns false.
    _io_timer_heartbeat.store(now);
    // If the semaphore is busy, the request stays set for the next call.
    if (_close_requested.load() && _file_sem.take(1)) {
        close_write_file(true);
        _file_sem.give();
    }
    // The request is consumed even if the start fails; periodic_1Hz asks again later.
    if (_start_requested.exchange(false)) {
        start_new_log();
    }
    if (_erase_next.load() != 0) {
        erase_next();
        return;
    }
    if (!logging_started() || !_initialised || recent_open_error()) {
        return;
    }
    // The first call that sees the vehicle armed rewrites LASTLOG.TXT without the D, so the next
    // Init keeps this log.
    if (_discard_if_never_armed && hal.util->get_soft_armed()) {
        _discard_if_never_armed = false;
        write_lastlog_file(find_last_log(), false);
    }
    flush_buffer_to_file(now);
}

void ZV_Logger_File::periodic_1Hz()
{
    ZV_Logger_Backend::periodic_1Hz();
    // An open download holds off a new log, since start_new_log would close its descriptor.
    if (_initialised && !logging_started() && _read_fd == -1 && _erase_next.load() == 0) {
        if (_restart_after_erase.exchange(false)) {
            _start_requested.store(true);
        } else if (!_start_requested.load() && logging_enabled() && !recent_open_error()) {
            _start_requested.store(true);
        }
    }
    if (!io_thread_alive()) {
        // Reports at once, then on every 32nd stuck call. The operation name shows which card call
        // the io thread last entered.
        if (_stuck_decimation == 0 && _initialised) {
            const char *op = _last_io_operation;
            ZV_HAL::send_status_text(MAV_SEVERITY_CRITICAL, "ZV_Logger: stuck thread (%s)", op);
        }
        _stuck_decimation = uint8_t((_stuck_decimation + 1) % STUCK_REPEAT_S);
    }
    // The limiter is created only when a rate limit is set or logging is being paused.
    if (_front._file_ratemax.get() > 0.0f || _front._disarm_ratemax.get() > 0.0f || _front.log_pausing()) {
        create_rate_limiter_if_needed(_front._file_ratemax);
    }
}

void ZV_Logger_File::periodic_fullrate()
{
    WriteMoreStartupMessages();
}
