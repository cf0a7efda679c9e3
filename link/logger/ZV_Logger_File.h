/*
 * Numbered binary log files on the SD card. Producers put whole records into a ring buffer;
 * the "log_io" thread moves it to the open file in aligned chunks, opens and closes logs,
 * makes free space, erases logs on request and serves the reads of a log download.
 *
 * A log file is opened, written and closed only by the io thread under the file semaphore
 * (or by a caller holding it); a caller that cannot get the semaphore leaves a close request
 * that the io thread carries out, so a write in progress never sees its descriptor closed.
 */
#pragma once

#include <stdint.h>

#include <atomic>

#include "core/common/ByteBuffer.h"
#include "core/hal/Semaphores.h"
#include "link/logger/ZV_Logger_Backend.h"

class ZV_Logger_File : public ZV_Logger_Backend {
public:
    static constexpr const char *LOG_DIRECTORY = "/ZVK/LOGS";
    static constexpr uint32_t WRITE_CHUNK = 4096;
    static constexpr uint32_t FREE_SPACE_CHECK_MS = 1000;
    static constexpr int64_t MIN_FREE_WHILE_LOGGING = 8388608;
    static constexpr uint32_t WRITE_ALIGNMENT = 512;
    static constexpr uint32_t OPEN_ERROR_HOLD_MS = 5000;
    static constexpr uint32_t IO_ALIVE_MS = 5000;
    static constexpr uint32_t MIN_BUFFER = 4096;
    static constexpr uint32_t FLUSH_HOLD_MS = 2000;

    ZV_Logger_File(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer);
    ~ZV_Logger_File() override;

    // The factory the vehicle registers for LOG_BACKEND_TYPE bit 1.
    static ZV_Logger_Backend *probe(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer);

    bool CardInserted() const override;
    void EraseAll() override;
    uint16_t find_last_log() override;
    void get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page) override;
    void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc) override;
    int16_t get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len, uint8_t *data) override;
    uint16_t get_num_logs() override;
    uint16_t find_oldest_log() override;
    bool logging_started() const override { return _write_fd.load() != -1; }
    void Init() override;
    uint32_t bufferspace_available() override;
    void start_new_log() override;
    void stop_logging() override;
    bool logging_failed() const override;
    void io_timer() override;
    void periodic_1Hz() override;
    void periodic_fullrate() override;
    bool WritesOK() const override;
    bool StartNewLogOK() const override;
    void PrepForArming_start_logging() override;
    bool _WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical) override;

    // The file name of log n: the short name when that file exists, else the long one; false
    // when n is 0. name holds NAME_LEN.
    static constexpr uint8_t NAME_LEN = 32;
    bool log_file_name(uint16_t n, char name[NAME_LEN]) const;
    // The number of a directory entry's log, 0 when it is not one.
    static uint16_t log_number_of(const char *entry_name, uint16_t max_files);
    // The log after n (LOG_MAX_FILES is followed by 1, and so is anything above it).
    uint16_t next_log_number(uint16_t n) const;

private:
    ByteBuffer _writebuf{0};
    char _write_filename[NAME_LEN] = {};
    std::atomic<int> _write_fd{-1};
    uint32_t _write_offset = 0;
    uint32_t _last_write_ms = 0;
    uint32_t _last_write_time_ms = 0;
    uint32_t _free_space_last_check_ms = 0;
    bool _need_mtime_update = false;
    std::atomic<uint32_t> _open_error_ms{0};
    std::atomic<bool> _write_failed{false};
    bool _discard_if_never_armed = false;
    int _read_fd = -1;
    uint16_t _read_fd_log_num = 0;
    uint32_t _read_offset = 0;
    std::atomic<bool> _start_requested{false};
    std::atomic<bool> _close_requested{false};
    std::atomic<uint16_t> _erase_next{0};
    std::atomic<bool> _restart_after_erase{false};
    std::atomic<uint32_t> _io_timer_heartbeat{0};
    const char *volatile _last_io_operation = "";
    uint8_t _stuck_decimation = 0;
    uint32_t _last_startup_message_ms = 0;
    HAL_Semaphore _write_sem;
    HAL_Semaphore _file_sem;

    bool recent_open_error() const;
    bool io_thread_alive() const;
    int64_t disk_free() const;
    int64_t disk_space() const;
    bool file_exists(const char *name) const;
    bool write_lastlog_file(uint16_t n, bool discard);
    void prep_min_space();
    void erase_next();
    // Closes the open log, after writing out the ring when drain is set; the caller holds the
    // file semaphore.
    void close_write_file(bool drain);
    // Writes the next piece of the ring to the open log; the bytes written, 0 when the ring is
    // empty, -1 on a write error. The caller holds the file semaphore.
    int32_t write_chunk(uint32_t now);
    void flush_buffer_to_file(uint32_t now);
    bool ensure_log_directory();
};
