/*
 * Common half of a log backend: it decides whether a record may be logged, packs it, and passes
 * the bytes to _WritePrioritisedBlock() for the actual output. Variadic writes go through Write(),
 * which packs the arguments by a format string and then enters WritePrioritisedBlock(), where the
 * gating, the opening of a new log and the rate limit are applied in that order. Alongside runs
 * periodic_tasks(), which emits statistics, carries out log rotation after a disarm and feeds the
 * startup message writer. Those startup messages describe the record formats, so ordinary blocks
 * are held back until the formats are out.
 */
#include "link/logger/ZV_Logger_Backend.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "core/frame/ZV_FWVersion.h"
#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "link/logger/LoggerMessageWriter.h"
#include "link/logger/ZV_Logger.h"
#include "link/logger/ZV_Logger_RateLimiter.h"

namespace {

// A backend refuses records for this long after a log-transfer message while disarmed.
constexpr uint32_t TRANSFER_HOLD_MS = 10000;

// Copies up to n characters and zero-pads; a text that fills the field keeps no terminator.
void copy_field(char *dst, const char *src, size_t n)
{
    size_t i = 0;
    // A null source counts as an empty text, so the whole field becomes zeros.
    if (src != nullptr) {
        for (; i < n && src[i] != '\0'; i++) {
            dst[i] = src[i];
        }
    }
    // With n = 4, "GPS" gets one zero byte while "BARO" gets none, so whoever reads the field back
    // must stop at its size and not rely on a terminator.
    memset(dst + i, 0, n - i);
}

} // namespace

// Takes ownership of the writer, which the destructor deletes; a null writer is allowed and means
// no startup messages. The writer is handed this backend so that it has somewhere to send its
// records. Clearing the statistics here matters because their minimum must not start at zero.
ZV_Logger_Backend::ZV_Logger_Backend(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
    : _front(front), _startup_messagewriter(writer)
{
    if (writer != nullptr) {
        writer->set_logger_backend(this);
    }
    df_stats_clear();
}

ZV_Logger_Backend::~ZV_Logger_Backend()
{
    delete _rate_limiter;
    delete _startup_messagewriter;
}

// Runs the slower jobs when their interval has passed and the full-rate job on every call. The
// unsigned subtraction stays correct when the millisecond counter wraps: last = 4294967000 and now
// = 800 still gives 1096.
void ZV_Logger_Backend::periodic_tasks()
{
    const uint32_t now = ZV_HAL::millis();
    if (now - _last_periodic_1Hz > 1000) {
        periodic_1Hz();
        _last_periodic_1Hz = now;
    }
    if (now - _last_periodic_10Hz > 100) {
        periodic_10Hz(now);
        _last_periodic_10Hz = now;
    }
    periodic_fullrate();
}

void ZV_Logger_Backend::periodic_fullrate()
{
    push_log_blocks();
}

// A rotation requested at disarm is carried out here once logging has really ended. If logging
// goes on while disarmed, the request stays pending and PrepForArming() completes it instead.
void ZV_Logger_Backend::periodic_1Hz()
{
    if (_rotate_pending && !logging_enabled()) {
        // The flag is dropped before the stop so that one disarm asks for one stop.
        _rotate_pending = false;
        stop_logging_async();
    }
    // Report first, then clear: each record covers just the interval since the previous one.
    Write_DSF();
    df_stats_clear();
}

bool ZV_Logger_Backend::logging_enabled() const
{
    return hal.util->get_soft_armed() || _front.log_while_disarmed();
}

// Only notes that the log should be rotated; closing it at once would cut off records still logged
// after the disarm. Nothing is requested during replay or when _file_disarm_rot is 0, in which
// case the same log continues.
void ZV_Logger_Backend::vehicle_was_disarmed()
{
    if (_front._file_disarm_rot != 0 && _front._log_replay == 0) {
        _rotate_pending = true;
    }
}

// Gets a log ready before arming. A rotation still pending is finished with stop_logging() rather
// than the async variant, because the started check right after it must see the old log closed for
// a new one to be opened.
void ZV_Logger_Backend::PrepForArming()
{
    if (_rotate_pending) {
        _rotate_pending = false;
        stop_logging();
    }
    if (logging_started()) {
        return;
    }
    PrepForArming_start_logging();
}

// A new log may be opened only when none is open, something is selected in the log bitmask, no
// download is running and the caller is on the main thread. Records from other threads therefore
// never open a log.
bool ZV_Logger_Backend::StartNewLogOK() const
{
    if (logging_started()) {
        return false;
    }
    if (_front._log_bitmask == 0) {
        return false;
    }
    if (_front.in_log_download()) {
        return false;
    }
    return ZV_HAL::in_main_thread();
}

// Returns true when the caller may write its block now, which is from the moment the formats are
// done, even if other startup messages remain. On false the block is refused, though the call may
// still have moved the startup messages forward.
bool ZV_Logger_Backend::WriteBlockCheckStartupMessages()
{
    if (_startup_messagewriter == nullptr || _startup_messagewriter->fmt_done()) {
        return true;
    }
    // Set while the writer is inside process(): its own records have to pass, or the formats could
    // never be written.
    if (_writing_startup_messages) {
        return true;
    }
    // Nothing else is logged before the formats: the log must describe every record.
    if (ZV_HAL::in_main_thread() || _startup_messagewriter->finished()) {
        push_log_blocks();
    }
    return false;
}

void ZV_Logger_Backend::WriteMoreStartupMessages()
{
    if (_startup_messagewriter == nullptr || _startup_messagewriter->finished()) {
        return;
    }
    // The flag brackets process() so that WriteBlockCheckStartupMessages() can tell the writer's
    // records from everyone else's.
    _writing_startup_messages = true;
    _startup_messagewriter->process();
    _writing_startup_messages = false;
}

void ZV_Logger_Backend::push_log_blocks()
{
    WriteMoreStartupMessages();
}

// Puts the per-log state back to its start. The writer is reset so that the new log receives its
// own format descriptions and can be read without the previous one.
void ZV_Logger_Backend::start_new_log_reset_variables()
{
    _dropped = 0;
    if (_startup_messagewriter != nullptr) {
        _startup_messagewriter->reset();
    }
    _front.backend_starting_new_log(this);
    _written = 0;
}

// Works back from the newest log number and the number of logs, and returns 0 when there are none.
// The result is cached, with 0 meaning not known yet, so _cached_oldest_log has to be zeroed
// whenever the set of logs changes.
uint16_t ZV_Logger_Backend::find_oldest_log()
{
    if (_cached_oldest_log != 0) {
        return _cached_oldest_log;
    }
    const uint16_t last = find_last_log();
    if (last == 0) {
        return 0;
    }
    const uint16_t count = get_num_logs();
    if (count == 0) {
        return 0;
    }
    // Signed arithmetic, since the result drops below 1 when numbering has wrapped. With last = 3,
    // count = 10 and a maximum of 500 it gives -6, which becomes 494: logs 494 to 500 and then 1
    // to 3.
    int32_t oldest = int32_t(last) - int32_t(count) + 1;
    if (oldest < 1) {
        oldest += int32_t(_front.get_max_num_logs());
    }
    _cached_oldest_log = uint16_t(oldest);
    return _cached_oldest_log;
}

// Maps a list position, counted from 1 at the oldest log, to a log number; 0 means there are no
// logs. With oldest = 494 and a maximum of 500, entry 7 is log 500, and entry 8 gives 501, which
// wraps to log 1.
uint16_t ZV_Logger_Backend::log_num_from_list_entry(const uint16_t list_entry)
{
    const uint16_t oldest = find_oldest_log();
    if (oldest == 0) {
        return 0;
    }
    uint32_t log_num = uint32_t(oldest) + list_entry - 1;
    const uint16_t max = _front.get_max_num_logs();
    if (log_num > max) {
        log_num -= max;
    }
    return uint16_t(log_num);
}

// Gate for every block that enters WritePrioritisedBlock(). The order counts: the transfer hold is
// tested before the critical exception, so while disarmed even critical records are refused during
// a transfer.
bool ZV_Logger_Backend::ShouldLog(bool is_critical)
{
    if (!_front.writes_enabled()) {
        return false;
    }
    if (!_initialised) {
        return false;
    }
    // Until the startup messages are finished only the main thread may log, so other threads
    // cannot get records in between them.
    if (_startup_messagewriter != nullptr && !_startup_messagewriter->finished() && !ZV_HAL::in_main_thread()) {
        return false;
    }
    const uint32_t transfer_ms = _front._last_transfer_message_ms.load();
    // Zero means no recent transfer message. With a message at 5000 ms, disarmed records are
    // refused up to 14999 ms.
    if (transfer_ms != 0) {
        if (ZV_HAL::millis() - transfer_ms < TRANSFER_HOLD_MS) {
            if (!_front.vehicle_is_armed()) {
                return false;
            }
        } else {
            // An expired time is cleared; left in place, it would look recent again after the
            // millisecond counter wraps.
            _front._last_transfer_message_ms.store(0);
        }
    }
    // After an armed period, and with no rotation on disarm, critical records still go into the
    // same log even if logging while disarmed is off.
    if (is_critical && _have_logged_armed && _front._file_disarm_rot == 0) {
        return true;
    }
    if (!_front.vehicle_is_armed()) {
        return _front.log_while_disarmed();
    }
    _have_logged_armed = true;
    return true;
}

// Returns false for a refused, rate-limited or failed block alike, so callers cannot tell these
// apart.
bool ZV_Logger_Backend::WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical,
                                              bool writev_streaming)
{
    if (!ShouldLog(is_critical)) {
        return false;
    }
    // Opening the log comes before WritesOK(), so the record that finds no log open can itself go
    // into the new one.
    if (StartNewLogOK()) {
        start_new_log();
    }
    if (!WritesOK()) {
        return false;
    }
    // Critical records bypass the limiter. The message id is the third byte, after the two head
    // bytes, so a block of two bytes or fewer has none to look up.
    if (!is_critical && _rate_limiter != nullptr && size > 2) {
        const uint8_t msgid = static_cast<const uint8_t *>(pBuffer)[2];
        if (!_rate_limiter->should_log(msgid, writev_streaming)) {
            return false;
        }
    }
    return _WritePrioritisedBlock(pBuffer, size, is_critical);
}

// Creates the limiter once, and only if a rate limit is set or log pausing is in use. If the
// allocation fails the pointer stays null, and records are then written without limiting; a later
// call tries again.
void ZV_Logger_Backend::create_rate_limiter_if_needed(const ZV_Float &limit_hz)
{
    if (_rate_limiter != nullptr) {
        return;
    }
    if (limit_hz.get() > 0.0f || _front._disarm_ratemax.get() > 0.0f || _front.log_pausing()) {
        _rate_limiter = new (std::nothrow) ZV_Logger_RateLimiter(_front, limit_hz, _front._disarm_ratemax);
    }
}

void ZV_Logger_Backend::df_stats_clear()
{
    stats = df_stats{};
    // Starts at the largest value so that the first sample always becomes the minimum.
    stats.buf_space_min = UINT32_MAX;
}

// Adds one written block to the current interval. Free space of 400 and then 200 gives a minimum
// of 200, a maximum of 400 and a sum of 600, which Write_DSF() turns into an average of 300.
void ZV_Logger_Backend::df_stats_gather(uint16_t bytes_written, uint32_t space_remaining)
{
    if (space_remaining < stats.buf_space_min) {
        stats.buf_space_min = space_remaining;
    }
    if (space_remaining > stats.buf_space_max) {
        stats.buf_space_max = space_remaining;
    }
    stats.buf_space_sum += space_remaining;
    stats.bytes += bytes_written;
    stats.blocks++;
}

void ZV_Logger_Backend::Write_DSF()
{
    // The initialisers are positional and must follow the field order of log_DSF. With no blocks
    // in the interval, the minimum is sent as 0 instead of its UINT32_MAX start value, and the
    // division is skipped. _dropped is a running total for the log, not for the interval.
    const log_DSF pkt{
        LOG_PACKET_HEADER_INIT(LOG_DSF_MSG),
        ZV_HAL::micros64(),
        _dropped,
        stats.blocks,
        stats.bytes,
        stats.blocks != 0 ? stats.buf_space_min : 0,
        stats.buf_space_max,
        stats.blocks != 0 ? stats.buf_space_sum / stats.blocks : 0,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

/* The record packer. */

uint16_t ZV_Logger_Backend::pack_record(uint8_t *buffer, uint16_t buffer_size, const char *fmt,
                                        va_list arg_list) const
{
    // Packing starts behind the header, whose bytes the caller fills in. Returns the total length
    // including the header, or 0 if a field would not fit. A format of "QBf" adds 8 + 1 + 4 = 13
    // bytes.
    uint16_t offset = LOG_PACKET_HEADER_LEN;
    for (const char *p = fmt; *p != '\0'; p++) {
        const uint8_t w = log_format_letter_size(*p);
        // A letter without a size takes no argument from the list, so the arguments that follow
        // stay matched to their letters.
        if (w == 0) {
            continue;
        }
        if (uint32_t(offset) + w > buffer_size) {
            return 0;
        }
        // Fields are packed without padding, so dst may be unaligned; hence memcpy in place of a
        // typed store.
        uint8_t *dst = &buffer[offset];
        switch (*p) {
        case 'b': {
            // Types narrower than int are promoted when passed as variadic arguments, so they must
            // be fetched as int and then narrowed. Fetching them by their own type would be
            // undefined behaviour.
            const int8_t v = int8_t(va_arg(arg_list, int));
            memcpy(dst, &v, 1);
            break;
        }
        case 'B':
        case 'M': {
            const uint8_t v = uint8_t(va_arg(arg_list, int));
            memcpy(dst, &v, 1);
            break;
        }
        case 'h':
        case 'c': {
            const int16_t v = int16_t(va_arg(arg_list, int));
            memcpy(dst, &v, 2);
            break;
        }
        case 'H':
        case 'C': {
            const uint16_t v = uint16_t(va_arg(arg_list, int));
            memcpy(dst, &v, 2);
            break;
        }
        case 'i':
        case 'e':
        case 'L': {
            const int32_t v = va_arg(arg_list, int32_t);
            memcpy(dst, &v, 4);
            break;
        }
        case 'I':
        case 'E': {
            const uint32_t v = va_arg(arg_list, uint32_t);
            memcpy(dst, &v, 4);
            break;
        }
        case 'f': {
            // A float travels through variadic arguments as a double and is narrowed again here.
            const float v = float(va_arg(arg_list, double));
            memcpy(dst, &v, 4);
            break;
        }
        case 'd': {
            const double v = va_arg(arg_list, double);
            memcpy(dst, &v, 8);
            break;
        }
        case 'q': {
            const int64_t v = va_arg(arg_list, int64_t);
            memcpy(dst, &v, 8);
            break;
        }
        case 'Q': {
            const uint64_t v = va_arg(arg_list, uint64_t);
            memcpy(dst, &v, 8);
            break;
        }
        case 'n':
        case 'N':
        case 'Z':
            copy_field(reinterpret_cast<char *>(dst), va_arg(arg_list, const char *), w);
            break;
        case 'a': {
            // The argument is a pointer to 32 int16_t values, 64 bytes; a null pointer logs zeros.
            const int16_t *values = va_arg(arg_list, const int16_t *);
            if (values != nullptr) {
                memcpy(dst, values, 64);
            } else {
                memset(dst, 0, 64);
            }
            break;
        }
        default:
            break;
        }
        offset = uint16_t(offset + w);
    }
    return offset;
}

// Builds a record from variadic arguments, whose types must match the registered format letter by
// letter. An unknown type or a length mismatch raises an internal error, while a lack of buffer
// space just returns false.
bool ZV_Logger_Backend::Write(uint8_t msg_type, va_list arg_list, bool is_critical, bool is_streaming)
{
    const ZV_Logger::log_write_fmt *f = _front.log_write_fmt_for_msg_type(msg_type);
    if (f == nullptr || f->fmt == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::write_mssfmt);
        return false;
    }
    // Tested before packing, so no work is spent on a record that has no room.
    if (bufferspace_available() < f->msg_len) {
        return false;
    }
    uint8_t buffer[255];
    buffer[0] = ZV_LOG_HEAD_BYTE1;
    buffer[1] = ZV_LOG_HEAD_BYTE2;
    buffer[2] = msg_type;
    va_list args;
    // Works on a copy, which leaves the caller's list unread and usable for another call.
    va_copy(args, arg_list);
    const uint16_t len = pack_record(buffer, sizeof(buffer), f->fmt, args);
    va_end(args);
    // Catches a format string that disagrees with its declared length, and also the 0 returned
    // when the fields exceed the buffer. A record of the wrong length would make a reader lose its
    // place in the log.
    if (len != f->msg_len) {
        INTERNAL_ERROR(ZV_InternalError::error_t::write_mssfmt);
        return false;
    }
    return WritePrioritisedBlock(buffer, len, is_critical, is_streaming);
}

// Writes the format record and then its units record for one message type; if the first fails, the
// second is not attempted.
bool ZV_Logger_Backend::Write_Emit_FMT(uint8_t msg_type)
{
    LogStructure logstruct;
    // Scratch space for fill_logstructure(), declared at this level so that it outlives both
    // writes below.
    char units[LS_UNITS_SIZE + 1];
    char mults[LS_MULTIPLIERS_SIZE + 1];
    if (!_front.fill_logstructure(logstruct, msg_type, units, mults)) {
        INTERNAL_ERROR(ZV_InternalError::error_t::miss_struct);
        return false;
    }
    if (!Write_Format(&logstruct)) {
        return false;
    }
    return Write_Format_Units(&logstruct);
}

/* The self-describing records. */

void ZV_Logger_Backend::Fill_Format(const LogStructure *s, log_Format &pkt)
{
    // Zeroes the whole packet so that no stale stack bytes reach the log.
    memset(&pkt, 0, sizeof(pkt));
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_FMT_MSG;
    pkt.type = s->msg_type;
    pkt.length = s->msg_len;
    copy_field(pkt.name, s->name, sizeof(pkt.name));
    copy_field(pkt.format, s->format, sizeof(pkt.format));
    copy_field(pkt.labels, s->labels, sizeof(pkt.labels));
}

void ZV_Logger_Backend::Fill_Format_Units(const LogStructure *s, log_Format_Units &pkt)
{
    memset(&pkt, 0, sizeof(pkt));
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_FMTU_MSG;
    pkt.time_us = ZV_HAL::micros64();
    pkt.format_type = s->msg_type;
    copy_field(pkt.units, s->units, sizeof(pkt.units));
    copy_field(pkt.multipliers, s->multipliers, sizeof(pkt.multipliers));
}

bool ZV_Logger_Backend::Write_Format(const LogStructure *s)
{
    log_Format pkt;
    Fill_Format(s, pkt);
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool ZV_Logger_Backend::Write_Format_Units(const LogStructure *s)
{
    log_Format_Units pkt;
    Fill_Format_Units(s, pkt);
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

// Describes one unit: the ID ties the character used in a units string to its readable text.
bool ZV_Logger_Backend::Write_Unit(const LogUnit *s)
{
    log_Unit pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_UNIT_MSG;
    pkt.time_us = ZV_HAL::micros64();
    pkt.type = s->ID;
    copy_field(pkt.unit, s->unit, sizeof(pkt.unit));
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

// Describes one multiplier, linking the ID character used in a multipliers string to its numeric
// value.
bool ZV_Logger_Backend::Write_Multiplier(const LogMultiplier *s)
{
    log_Format_Multiplier pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_MULT_MSG;
    pkt.time_us = ZV_HAL::micros64();
    pkt.type = s->ID;
    pkt.multiplier = s->multiplier;
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool ZV_Logger_Backend::Write_Parameter(const char *name, float value, float default_val)
{
    log_Parameter pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_PARM_MSG;
    pkt.time_us = ZV_HAL::micros64();
    copy_field(pkt.name, name, sizeof(pkt.name));
    pkt.value = value;
    pkt.default_value = default_val;
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

// Resolves the parameter's name and converts its value to float, then uses the overload above, so
// every parameter type ends up in one record layout.
bool ZV_Logger_Backend::Write_Parameter(const ZV_Param *ap, const ZV_Param::ParamToken &token, zv_var_type type,
                                        float default_val)
{
    char name[ZV_MAX_NAME_SIZE + 1];
    ap->copy_name_token(token, name, sizeof(name), true);
    return Write_Parameter(name, ap->cast_to_float(type), default_val);
}

bool ZV_Logger_Backend::Write_Message(const char *message)
{
    log_Message pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_MSG_MSG;
    pkt.time_us = ZV_HAL::micros64();
    copy_field(pkt.msg, message, sizeof(pkt.msg));
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

// Formats into a local buffer of 64 characters plus terminator; longer text is cut, and
// Write_Message() then fits it to the field size.
bool ZV_Logger_Backend::Write_MessageF(const char *fmt, ...)
{
    char msg[64 + 1];
    va_list ap;
    va_start(ap, fmt);
    ZV_HAL::Util::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    return Write_Message(msg);
}

bool ZV_Logger_Backend::Write_VER()
{
    const ZV_FWVersion &fw = ZV::fwversion();
    // The zeroing is needed for fw_string: the copy below is given one byte less than the field,
    // so its last byte keeps the zero set here.
    log_VER pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_VER_MSG;
    pkt.time_us = ZV_HAL::micros64();
    pkt.board_type = fw.board_type;
    pkt.board_subtype = fw.board_subtype;
    pkt.major = fw.major;
    pkt.minor = fw.minor;
    pkt.patch = fw.patch;
    pkt.fw_type = fw.fw_type;
    pkt.git_hash = fw.fw_hash;
    // Up to 63 characters, always terminated.
    copy_field(pkt.fw_string, fw.fw_string, sizeof(pkt.fw_string) - 1);
    pkt.board_id = _front.board_id();
    pkt.build_type = fw.vehicle_type;
    return WriteCriticalBlock(&pkt, sizeof(pkt));
}

bool ZV_Logger_Backend::Write_Mission_Cmd(uint16_t total, const mavlink_mission_item_int_t &item)
{
    // Positional initialisers: their order must match log_Cmd, and a swap between fields of like
    // type would compile unnoticed. The coordinates x and y are passed on as the integers of the
    // mission item, without scaling.
    const log_Cmd pkt{
        LOG_PACKET_HEADER_INIT(LOG_CMD_MSG),
        ZV_HAL::micros64(),
        total,
        item.seq,
        item.command,
        item.param1,
        item.param2,
        item.param3,
        item.param4,
        item.x,
        item.y,
        item.z,
        item.frame,
    };
    return WriteBlock(&pkt, sizeof(pkt));
}

bool ZV_Logger_Backend::Write_RallyPoint(uint8_t total, uint8_t sequence, int32_t lat, int32_t lng, int16_t alt,
                                         uint8_t flags)
{
    // Positional as well, so lat and lng, which share a type, must stay in the order log_Rally
    // declares.
    const log_Rally pkt{
        LOG_PACKET_HEADER_INIT(LOG_RALY_MSG), ZV_HAL::micros64(), total, sequence, lat, lng, alt, flags,
    };
    return WriteBlock(&pkt, sizeof(pkt));
}

bool ZV_Logger_Backend::Write_FencePoint(uint8_t total, uint8_t sequence, uint8_t type, int32_t lat, int32_t lng,
                                         uint8_t vertex_count, float radius)
{
    // One record per call; total and sequence let a reader put the points back in order and notice
    // missing ones.
    const log_Fence pkt{
        LOG_PACKET_HEADER_INIT(LOG_FNCE_MSG), ZV_HAL::micros64(), total, sequence, type, lat, lng, vertex_count,
        radius,
    };
    return WriteBlock(&pkt, sizeof(pkt));
}
