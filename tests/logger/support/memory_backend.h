// A backend that keeps its one log in memory, for the logger's tests.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "link/logger/ZV_Logger.h"
#include "link/logger/ZV_Logger_Backend.h"

namespace logger_test {

// Keeps one log as a byte vector and lets a test limit its size or refuse single records. A record
// arriving at _WritePrioritisedBlock first lets the base class's start-up messages take their
// turn, then passes the refuse hook and the check for room, and is appended only after all three.
// start_new_log empties the vector, so bytes() shows the current log alone, while starts() counts
// on across restarts. Log listing and download are stubbed out.
class MemoryBackend : public ZV_Logger_Backend {
public:
    MemoryBackend(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer, uint32_t capacity)
        : ZV_Logger_Backend(front, writer), _capacity(capacity)
    {
    }

    // Returns true to refuse a record (as a full buffer does, without counting it).
    std::function<bool(const uint8_t *record, uint16_t size)> refuse;

    const std::vector<uint8_t> &bytes() const { return _data; }
    uint32_t starts() const { return _starts; }
    void set_capacity(uint32_t capacity) { _capacity = capacity; }

    bool CardInserted() const override { return true; }
    void EraseAll() override { _data.clear(); }
    uint16_t find_last_log() override { return 0; }
    void get_log_boundaries(uint16_t, uint32_t &start_page, uint32_t &end_page) override
    {
        start_page = 0;
        end_page = 0;
    }
    void get_log_info(uint16_t, uint32_t &size, uint32_t &time_utc) override
    {
        size = 0;
        time_utc = 0;
    }
    int16_t get_log_data(uint16_t, uint16_t, uint32_t, uint16_t, uint8_t *) override { return -1; }
    uint16_t get_num_logs() override { return 0; }
    bool logging_started() const override { return _started; }
    void Init() override { _initialised = true; }
    uint32_t bufferspace_available() override
    {
        // Compared before subtracting because the difference is unsigned: if set_capacity drops to
        // 100 with 150 bytes stored, the subtraction alone would wrap to a huge number instead of
        // 0.
        return _data.size() < _capacity ? uint32_t(_capacity - _data.size()) : 0;
    }
    void start_new_log() override
    {
        start_new_log_reset_variables();
        _data.clear();
        _started = true;
        _starts++;
    }
    void stop_logging() override { _started = false; }
    bool logging_failed() const override { return !_initialised; }
    bool WritesOK() const override { return _started; }
    // As a storing backend does: the limiter comes with LOG_FILE_RATEMAX.
    void periodic_1Hz() override
    {
        ZV_Logger_Backend::periodic_1Hz();
        create_rate_limiter_if_needed(_front._file_ratemax);
    }

    bool _WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical) override
    {
        if (!WriteBlockCheckStartupMessages()) {
            _dropped++;
            return false;
        }
        const uint8_t *record = static_cast<const uint8_t *>(pBuffer);
        // An empty hook tests false, so without one each record goes on to the space check.
        if (refuse && refuse(record, size)) {
            return false;
        }
        // Records are stored whole or not at all. With 10 bytes left a record of 10 fits, while
        // one of 11 is counted as dropped.
        if (bufferspace_available() < size) {
            _dropped++;
            return false;
        }
        _data.insert(_data.end(), record, record + size);
        // Gathered after the insert, so the free space passed on already excludes this record.
        df_stats_gather(size, bufferspace_available());
        return true;
    }

private:
    std::vector<uint8_t> _data;
    uint32_t _capacity;
    bool _started = false;
    uint32_t _starts = 0;
};

} // namespace logger_test
