#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/hal/BetterStream.h"
#include "core/param/ZV_Param.h"
#include "lib/mavlink/mavlink.h"
#include "link/logger/LogStructure.h"

class ZV_Logger;
class ZV_Logger_RateLimiter;
class LoggerMessageWriter_DFLogStart;
class GCS_MAVLINK;
class ZV_Logger_TransferLink;

/*
 * A storage for logs: the SD-card files, the MAVLink stream, or a test's memory. The base
 * holds the write gate every record passes (may it be written, start a log first, rate
 * limit), the record packer and the builders of the records the start-up writer emits.
 */
class ZV_Logger_Backend {
public:
    ZV_Logger_Backend(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer);
    virtual ~ZV_Logger_Backend();
    ZV_Logger_Backend(const ZV_Logger_Backend &) = delete;
    ZV_Logger_Backend &operator=(const ZV_Logger_Backend &) = delete;

    // Virtual operations, in slot order.
    virtual bool CardInserted(void) const = 0;
    virtual void EraseAll() = 0;
    virtual uint16_t find_last_log() = 0;
    virtual void get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page) = 0;
    virtual void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc) = 0;
    virtual int16_t get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len,
                                 uint8_t *data) = 0;
    virtual uint16_t get_num_logs() = 0;
    virtual uint16_t find_oldest_log();
    virtual bool logging_started(void) const = 0;
    virtual void Init() = 0;
    virtual uint32_t bufferspace_available() = 0;
    virtual void PrepForArming();
    virtual void start_new_log() {}
    virtual void stop_logging() = 0;
    virtual void stop_logging_async(void) { stop_logging(); }
    virtual void remote_log_block_status_msg(ZV_Logger_TransferLink &link, const mavlink_message_t &msg) {}
    virtual void periodic_tasks();
    virtual bool logging_enabled() const;
    virtual bool logging_failed() const = 0;
    virtual void vehicle_was_disarmed();
    virtual void io_timer(void) {}
    virtual void periodic_10Hz(const uint32_t now) {}
    virtual void periodic_1Hz();
    virtual void periodic_fullrate();
    virtual bool WritesOK() const = 0;
    virtual bool StartNewLogOK() const;
    virtual void PrepForArming_start_logging() { start_new_log(); }
    virtual bool WriteBlockCheckStartupMessages();
    virtual void WriteMoreStartupMessages();
    virtual void push_log_blocks();
    virtual void start_new_log_reset_variables();
    virtual bool _WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical) = 0;

    // The write gate: every record of every backend comes through here.
    bool WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical,
                               bool writev_streaming = false);
    bool WriteBlock(const void *pBuffer, uint16_t size) { return WritePrioritisedBlock(pBuffer, size, false); }
    bool WriteCriticalBlock(const void *pBuffer, uint16_t size)
    {
        return WritePrioritisedBlock(pBuffer, size, true);
    }
    bool ShouldLog(bool is_critical);

    // Packs a run-time type's record from its format letters.
    bool Write(uint8_t msg_type, va_list arg_list, bool is_critical = false, bool is_streaming = false);
    // FMT then FMTU of a run-time type; both must be accepted.
    bool Write_Emit_FMT(uint8_t msg_type);

    // The records of the start-up sequence; each answers whether it was accepted.
    bool Write_Format(const LogStructure *structure);
    bool Write_Unit(const LogUnit *unit);
    bool Write_Multiplier(const LogMultiplier *multiplier);
    bool Write_Format_Units(const LogStructure *structure);
    bool Write_Parameter(const char *name, float value, float default_val);
    bool Write_Parameter(const ZV_Param *ap, const ZV_Param::ParamToken &token, zv_var_type type,
                         float default_val);
    bool Write_Message(const char *message);
    bool Write_MessageF(const char *fmt, ...) ZV_FORMAT_PRINTF(2, 3);
    bool Write_VER();
    bool Write_Mission_Cmd(uint16_t total, const mavlink_mission_item_int_t &item);
    bool Write_RallyPoint(uint8_t total, uint8_t sequence, int32_t lat, int32_t lng, int16_t alt, uint8_t flags);
    bool Write_FencePoint(uint8_t total, uint8_t sequence, uint8_t type, int32_t lat, int32_t lng,
                          uint8_t vertex_count, float radius);

    static void Fill_Format(const LogStructure *structure, log_Format &pkt);
    static void Fill_Format_Units(const LogStructure *s, log_Format_Units &pkt);

    // Figures.
    uint32_t num_dropped() const { return _dropped; }
    uint32_t bytes_written() const { return _written; }
    bool rotate_pending() const { return _rotate_pending; }
    LoggerMessageWriter_DFLogStart *startup_writer() const { return _startup_messagewriter; }
    bool writing_startup_messages() const { return _writing_startup_messages; }
    ZV_Logger_RateLimiter *rate_limiter() const { return _rate_limiter; }
    // The log started by a number in the log list.
    uint16_t log_num_from_list_entry(const uint16_t list_entry);

protected:
    ZV_Logger &_front;
    LoggerMessageWriter_DFLogStart *_startup_messagewriter;
    bool _writing_startup_messages = false;
    uint32_t _dropped = 0;
    uint32_t _written = 0;
    bool _rotate_pending = false;
    ZV_Logger_RateLimiter *_rate_limiter = nullptr;
    bool _initialised = false;
    bool _have_logged_armed = false;
    uint32_t _last_periodic_1Hz = 0;
    uint32_t _last_periodic_10Hz = 0;
    uint16_t _cached_oldest_log = 0;

    // Buffer statistics of the DSF record.
    struct df_stats {
        uint16_t blocks;
        uint32_t bytes;
        uint32_t buf_space_min;
        uint32_t buf_space_max;
        uint32_t buf_space_sum;
    } stats{};
    void df_stats_clear();
    // One record buffered; space_remaining is the free buffer space after it.
    void df_stats_gather(uint16_t bytes_written, uint32_t space_remaining);
    void Write_DSF();

    // Creates the rate limiter once a limit or the log pause asks for one.
    void create_rate_limiter_if_needed(const ZV_Float &limit_hz);

private:
    uint16_t pack_record(uint8_t *buffer, uint16_t buffer_size, const char *fmt, va_list arg_list) const;
};
