/*
 * Fans log records out to the selected backends and answers whether logging is on, failed or
 * allowed at this moment. The constructor claims the single instance and loads parameter defaults;
 * factories are registered next, then Init builds the backends, starts the I/O thread and opens
 * the write flag last. Ready-made records pass straight through as blocks, while records described
 * at the call site go through WriteV, which finds or creates their type and has each backend
 * describe it before its data. The list of those types is shared, so WriteV and the start of a new
 * log take _log_write_fmts_sem around it; arming, flags and transfer activity are atomics read
 * without a lock.
 */
#include "link/logger/ZV_Logger.h"

#include <new>
#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "link/logger/LoggerMessageWriter.h"
#include "link/logger/ZV_Logger_Backend.h"

ZV_Logger *ZV_Logger::_singleton;

// The last column holds the defaults the constructor applies. With _DISARMED at 0 a disarmed
// vehicle logs only inside the persistence window, and with _REPLAY at 0 allow_start_ekf() never
// holds the estimator back.
const ZV_Param::GroupInfo ZV_Logger::var_info[] = {
    ZV_GROUPINFO("_BACKEND_TYPE", 0, ZV_Logger, _backend_types, uint8_t(Backend_Type::FILESYSTEM)),
    ZV_GROUPINFO("_FILE_BUFSIZE", 1, ZV_Logger, _file_bufsize, 16),
    ZV_GROUPINFO("_DISARMED", 2, ZV_Logger, _log_disarmed, 0),
    ZV_GROUPINFO("_REPLAY", 3, ZV_Logger, _log_replay, 0),
    ZV_GROUPINFO("_FILE_DSRMROT", 4, ZV_Logger, _file_disarm_rot, 0),
    ZV_GROUPINFO("_MAV_BUFSIZE", 5, ZV_Logger, _mav_bufsize, 8),
    ZV_GROUPINFO("_FILE_TIMEOUT", 6, ZV_Logger, _file_timeout, 5),
    ZV_GROUPINFO("_FILE_MB_FREE", 7, ZV_Logger, _min_MB_free, 500),
    ZV_GROUPINFO("_FILE_RATEMAX", 8, ZV_Logger, _file_ratemax, 0),
    ZV_GROUPINFO("_MAV_RATEMAX", 9, ZV_Logger, _mav_ratemax, 0),
    ZV_GROUPINFO("_DARM_RATEMAX", 10, ZV_Logger, _disarm_ratemax, 0),
    ZV_GROUPINFO("_MAX_FILES", 11, ZV_Logger, _max_log_files, 500),
    ZV_GROUPEND,
};

namespace {

// Bounds applied by get_max_num_logs(); the upper one equals the _MAX_FILES default, so an
// untouched parameter passes through unchanged.
constexpr uint16_t MAX_LOG_FILES_LIMIT = 500;
constexpr uint16_t MIN_LOG_FILES_LIMIT = 2;

} // namespace

// The bitmask is kept by reference, so the parameter must outlive the logger, and a change to it
// takes effect at the next should_log().
ZV_Logger::ZV_Logger(const ZV_Int32 &log_bitmask) : _log_bitmask(log_bitmask)
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("ZV_Logger must be singleton");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_Logger::~ZV_Logger()
{
    // Backends are deleted before the run-time types, because they are handed type numbers that
    // are looked up in that list.
    for (uint8_t i = 0; i < _next_backend; i++) {
        delete _backends[i];
        _backends[i] = nullptr;
    }
    _next_backend = 0;
    _at_arming_files.reset(_file_source);
    _normal_files.reset(_file_source);
    while (_log_write_fmts != nullptr) {
        // The link is read before the entry is deleted, as it lives inside the entry.
        log_write_fmt *next = _log_write_fmts->next;
        delete _log_write_fmts;
        _log_write_fmts = next;
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// Must run before Init(), which passes over a selected type that has no factory. Slots 0 and 1
// match the order of config_bits there; other types are ignored.
void ZV_Logger::set_backend_factory(Backend_Type type, backend_factory factory)
{
    if (type == Backend_Type::FILESYSTEM) {
        _factories[0] = factory;
    } else if (type == Backend_Type::MAVLINK) {
        _factories[1] = factory;
    }
}

void ZV_Logger::Init(const LogStructure *structures, uint8_t num_types)
{
    // LOG_FILE_BUFSIZE was 8-bit once.
    _file_bufsize._convert_parameter_width(ZV_PARAM_INT8);

    // A watchdog reset while armed may have happened in flight, so logging is switched on without
    // waiting for arming. The value is applied with set(), not set_and_save(): 1 makes
    // log_while_disarmed() true at once.
    if (hal.util->was_watchdog_reset() && hal.util->last_persistent_data.armed) {
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Forcing logging for watchdog reset");
        _log_disarmed.set(1);
    }

    // Only the pointer is kept, so the table must stay valid for the logger's whole life.
    _structures = structures;
    _num_types = num_types;

    static const uint8_t config_bits[LOGGER_MAX_BACKENDS] = {uint8_t(Backend_Type::FILESYSTEM),
                                                              uint8_t(Backend_Type::MAVLINK)};
    // Backends are packed in the order of this table, not by type. With _BACKEND_TYPE 3 and both
    // factories set, the file backend gets index 0 and MAVLink index 1; with 2, MAVLink gets index
    // 0 and so answers the log listing queries. The BLOCK bit creates nothing here.
    for (uint8_t i = 0; i < LOGGER_MAX_BACKENDS; i++) {
        if ((uint8_t(_backend_types.get()) & config_bits[i]) == 0 || _factories[i] == nullptr) {
            continue;
        }
        if (_next_backend == LOGGER_MAX_BACKENDS) {
            setup_error(_hooks.config_error, "Too many backends");
        }
        LoggerMessageWriter_DFLogStart *writer = new (std::nothrow) LoggerMessageWriter_DFLogStart();
        if (writer == nullptr) {
            setup_error(_hooks.allocation_error, "message writer");
        }
        ZV_Logger_Backend *backend = _factories[i](*this, writer);
        if (backend == nullptr) {
            setup_error(_hooks.allocation_error, "logger backend");
        }
        _backends[_next_backend++] = backend;
    }

    // All backends are in place before the first is initialised, and all are initialised before
    // the I/O thread starts. Writes are enabled last, so writes_enabled() does not turn true on a
    // half-built logger.
    for_each_backend([](ZV_Logger_Backend &b) { b.Init(); });

    start_io_thread();

    EnableWrites(true);
}

// Does not return: if the hook is unset, or returns against its contract, the panic ends the
// set-up. Init() relies on this and uses its pointers right after the checks.
void ZV_Logger::setup_error(void (*loop)(const char *), const char *text) const
{
    if (loop != nullptr) {
        loop(text);
    }
    ZV_HAL::panic("%s", text);
}

void ZV_Logger::EnableWrites(bool enable)
{
    if (enable) {
        // An atomic OR or AND changes just this bit, so a simultaneous change of the
        // long-persistence flag is not lost.
        _flags.fetch_or(FLAG_WRITES_ENABLED);
    } else {
        _flags.fetch_and(uint8_t(~FLAG_WRITES_ENABLED));
    }
}

void ZV_Logger::set_long_log_persist(bool b)
{
    if (b) {
        _flags.fetch_or(FLAG_LONG_PERSIST);
    } else {
        _flags.fetch_and(uint8_t(~FLAG_LONG_PERSIST));
    }
}

/* Tables. */

const LogStructure *ZV_Logger::structure(uint16_t num) const
{
    // The count is 0 until Init(), so an early call gets null instead of indexing a null table.
    return num < _num_types ? &_structures[num] : nullptr;
}

const LogUnit *ZV_Logger::unit(uint16_t num) const
{
    return num < LOG_UNITS_COUNT ? &log_Units[num] : nullptr;
}

const LogMultiplier *ZV_Logger::multiplier(uint16_t num) const
{
    return num < LOG_MULTIPLIERS_COUNT ? &log_Multipliers[num] : nullptr;
}

const LogStructure *ZV_Logger::structure_for_msg_type(uint8_t msg_type) const
{
    for (uint16_t i = 0; i < _num_types; i++) {
        if (_structures[i].msg_type == msg_type) {
            return &_structures[i];
        }
    }
    return nullptr;
}

/* Queries. */

bool ZV_Logger::logging_enabled() const
{
    bool any = false;
    // Once one backend has answered true the rest are not asked, so the query must not be relied
    // on for a side effect in each backend.
    for_each_backend([&](ZV_Logger_Backend &b) { any = any || b.logging_enabled(); });
    return any;
}

bool ZV_Logger::logging_failed() const
{
    // Having no backend at all counts as a failure, whereas logging_enabled() and
    // logging_started() answer false in that case.
    if (_next_backend == 0) {
        return true;
    }
    bool any = false;
    for_each_backend([&](ZV_Logger_Backend &b) { any = any || b.logging_failed(); });
    return any;
}

bool ZV_Logger::CardInserted() const
{
    bool any = false;
    for_each_backend([&](ZV_Logger_Backend &b) { any = any || b.CardInserted(); });
    return any;
}

bool ZV_Logger::logging_started() const
{
    bool any = false;
    for_each_backend([&](ZV_Logger_Backend &b) { any = any || b.logging_started(); });
    return any;
}

bool ZV_Logger::in_log_download() const
{
    const TransferActivity activity = TransferActivity(_transfer_activity.load());
    // With the BLOCK bit set, even listing logs counts as a download and stops should_log();
    // otherwise only sending log data does.
    if ((uint8_t(_backend_types.get()) & uint8_t(Backend_Type::BLOCK)) != 0) {
        return activity != TransferActivity::IDLE;
    }
    return activity == TransferActivity::SENDING;
}

bool ZV_Logger::log_while_disarmed() const
{
    // Values 1 and 3 log at all times, and 2 logs unless USB is connected. Every other case,
    // including 2 on USB, still logs during the persistence window.
    switch (_log_disarmed.get()) {
    case 1:
    case 3:
        return true;
    case 2:
        if (hal.gpio == nullptr || !hal.gpio->usb_connected()) {
            return true;
        }
        break;
    default:
        break;
    }
    return in_log_persistance();
}

bool ZV_Logger::in_log_persistance() const
{
    const uint32_t window = (_flags.load() & FLAG_LONG_PERSIST) != 0 ? LONG_PERSISTENCE_MS : PERSISTENCE_MS;
    const uint32_t now = ZV_HAL::millis();
    const uint32_t arm_change = hal.util->get_last_armed_change();
    // Unsigned subtraction keeps the age right when millis() wraps: a change at 0xFFFFFF00 seen at
    // 0x100 is 512 ms old. A change time of 0 means there has been none, so boot does not open the
    // window.
    if (!hal.util->get_soft_armed() && arm_change != 0 && now - arm_change < window) {
        return true;
    }
    const uint32_t failure = _arming_failure_ms.load();
    return failure != 0 && now - failure < window;
}

bool ZV_Logger::should_log(uint32_t mask) const
{
    // The cheap test comes first: one shared bit between mask and bitmask is enough, and a mask of
    // 0 is never logged.
    if ((mask & uint32_t(_log_bitmask.get())) == 0) {
        return false;
    }
    if (!vehicle_is_armed() && !log_while_disarmed()) {
        return false;
    }
    if (in_log_download()) {
        return false;
    }
    return _next_backend != 0;
}

bool ZV_Logger::allow_start_ekf() const
{
    // Replay needs the log's opening records ahead of the estimator's data, so the start waits
    // until every start-up writer has finished. If nothing would be logged while disarmed, waiting
    // could last until arming, so the start is allowed at once.
    if (_log_replay.get() == 0 || !log_while_disarmed()) {
        return true;
    }
    bool all_done = true;
    for_each_backend([&](ZV_Logger_Backend &b) {
        const LoggerMessageWriter_DFLogStart *w = b.startup_writer();
        if (w != nullptr && (!w->fmt_done() || !w->finished())) {
            all_done = false;
        }
    });
    return all_done;
}

uint16_t ZV_Logger::get_max_num_logs()
{
    const int16_t stored = _max_log_files.get();
    // The comparison is made on the signed value, so a negative setting becomes 2 instead of a
    // huge unsigned number. A stored 600 becomes 500; either correction is saved, so later calls
    // find a valid value and do not save again.
    uint16_t ret = uint16_t(stored < int16_t(MIN_LOG_FILES_LIMIT) ? MIN_LOG_FILES_LIMIT : stored);
    if (ret > MAX_LOG_FILES_LIMIT) {
        ret = MAX_LOG_FILES_LIMIT;
    }
    if (int16_t(ret) != stored) {
        _max_log_files.set_and_save(int16_t(ret));
    }
    return ret;
}

uint16_t ZV_Logger::get_num_logs()
{
    // Log numbers belong to one backend's storage, so listing, size and data queries all go to
    // backend 0.
    return _next_backend != 0 ? _backends[0]->get_num_logs() : 0;
}

void ZV_Logger::get_log_boundaries(uint16_t log_num, uint32_t &start_page, uint32_t &end_page)
{
    // Cleared first, so the caller reads zeros and not stale values when there is no backend.
    start_page = 0;
    end_page = 0;
    if (_next_backend != 0) {
        _backends[0]->get_log_boundaries(log_num, start_page, end_page);
    }
}

void ZV_Logger::get_log_info(uint16_t log_num, uint32_t &size, uint32_t &time_utc)
{
    size = 0;
    time_utc = 0;
    if (_next_backend != 0) {
        _backends[0]->get_log_info(log_num, size, time_utc);
    }
}

int16_t ZV_Logger::get_log_data(uint16_t log_num, uint16_t page, uint32_t offset, uint16_t len, uint8_t *data)
{
    return _next_backend != 0 ? _backends[0]->get_log_data(log_num, page, offset, len, data) : 0;
}

/* Actions. */

void ZV_Logger::PrepForArming()
{
    for_each_backend([](ZV_Logger_Backend &b) { b.PrepForArming(); });
}

void ZV_Logger::set_vehicle_armed(bool armed_state)
{
    // Only a change has an effect; repeating the current state neither requests the file copies
    // again nor tells the backends of another disarm.
    if (armed_state == _armed.load()) {
        return;
    }
    _armed.store(armed_state);
    if (armed_state) {
        _file_at_arming_requested.store(true);
    } else {
        for_each_backend([](ZV_Logger_Backend &b) { b.vehicle_was_disarmed(); });
    }
}

void ZV_Logger::arming_failure()
{
    uint32_t now = ZV_HAL::millis();
    // 0 means no failure.
    _arming_failure_ms.store(now != 0 ? now : 1);
    // A failed arming attempt requests the same file copies as a successful one, so its log holds
    // them too.
    _file_at_arming_requested.store(true);
}

void ZV_Logger::StopLogging()
{
    for_each_backend([](ZV_Logger_Backend &b) { b.stop_logging(); });
}

void ZV_Logger::EraseAll()
{
    for_each_backend([](ZV_Logger_Backend &b) { b.EraseAll(); });
}

void ZV_Logger::periodic_tasks()
{
    handle_log_send();
    for_each_backend([](ZV_Logger_Backend &b) { b.periodic_tasks(); });
}

void ZV_Logger::handle_mavlink_msg(ZV_Logger_TransferLink &transfer, const GCS_MAVLINK &link,
                                   const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
    case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
    case MAVLINK_MSG_ID_LOG_ERASE:
    case MAVLINK_MSG_ID_LOG_REQUEST_END:
        handle_log_message(transfer, msg);
        break;
    case MAVLINK_MSG_ID_REMOTE_LOG_BLOCK_STATUS:
        for_each_backend([&](ZV_Logger_Backend &b) { b.remote_log_block_status_msg(transfer, msg); });
        break;
    default:
        break;
    }
}

void ZV_Logger::Write_EntireMission()
{
    for_each_backend([](ZV_Logger_Backend &b) {
        if (b.startup_writer() != nullptr) {
            b.startup_writer()->writeentiremission();
        }
    });
}

void ZV_Logger::Write_Rally()
{
    for_each_backend([](ZV_Logger_Backend &b) {
        if (b.startup_writer() != nullptr) {
            b.startup_writer()->writeallrallypoints();
        }
    });
}

/* Whole records. */

void ZV_Logger::WriteBlock(const void *pBuffer, uint16_t size)
{
    for_each_backend([&](ZV_Logger_Backend &b) { b.WriteBlock(pBuffer, size); });
}

void ZV_Logger::WriteCriticalBlock(const void *pBuffer, uint16_t size)
{
    for_each_backend([&](ZV_Logger_Backend &b) { b.WriteCriticalBlock(pBuffer, size); });
}

bool ZV_Logger::WriteBlock_first_succeed(const void *pBuffer, uint16_t size)
{
    if (_next_backend == 0) {
        return false;
    }
    // The others are written first and their results dropped, so a refusal by backend 0 does not
    // keep the record from them.
    for (uint8_t i = 1; i < _next_backend; i++) {
        _backends[i]->WriteBlock(pBuffer, size);
    }
    return _backends[0]->WriteBlock(pBuffer, size);
}

bool ZV_Logger::WriteReplayBlock(uint8_t msg_id, const void *pBuffer, uint16_t size)
{
    if (_log_replay.get() == 0) {
        return true;
    }
    uint8_t buf[255];
    // The limit is tested by subtraction on the constant side, so a large size cannot wrap around
    // and pass.
    if (size > sizeof(buf) - LOG_PACKET_HEADER_LEN) {
        return false;
    }
    buf[0] = ZV_LOG_HEAD_BYTE1;
    buf[1] = ZV_LOG_HEAD_BYTE2;
    buf[2] = msg_id;
    memcpy(&buf[LOG_PACKET_HEADER_LEN], pBuffer, size);
    bool all_ok = true;
    for_each_backend([&](ZV_Logger_Backend &b) {
        // A refusal does not stop the loop: the remaining backends still get the record, and false
        // means at least one lacks it.
        if (!b.WriteCriticalBlock(buf, uint16_t(size + LOG_PACKET_HEADER_LEN))) {
            all_ok = false;
        }
    });
    return all_ok;
}

/* Types defined while running. */

void ZV_Logger::WriteArgs(const char *name, const char *labels, const char *units, const char *mults,
                          const char *fmt, uint32_t write_flags, ...)
{
    va_list args;
    // write_flags is the last named parameter, where the variable arguments begin, which is why
    // the flags travel in it and not after the format.
    va_start(args, write_flags);
    WriteV(name, labels, units, mults, fmt, args, (write_flags & WRITE_CRITICAL) != 0,
           (write_flags & WRITE_STREAMING) != 0);
    va_end(args);
}

void ZV_Logger::WriteV(const char *name, const char *labels, const char *units, const char *mults,
                       const char *fmt, va_list arg_list, bool is_critical, bool is_streaming)
{
    log_write_fmt *f;
    {
        WITH_SEMAPHORE(_log_write_fmts_sem);
        // The lock covers only the lookup. The entry stays valid afterwards because entries live
        // until the destructor, and no backend is called with the lock held.
        f = msg_fmt_for_name(name, labels, units, mults, fmt, false);
    }
    if (f == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::mapfailure);
        return;
    }
    for (uint8_t i = 0; i < _next_backend; i++) {
        ZV_Logger_Backend *backend = _backends[i];
        const uint8_t bit = uint8_t(1U << i);
        bool described;
        {
            WITH_SEMAPHORE(_log_write_fmts_sem);
            described = (f->sent_mask & bit) != 0;
        }
        if (!described) {
            // Both are tried again with the next record of the type.
            if (!backend->Write_Emit_FMT(f->msg_type)) {
                // Without its description the data could not be decoded, so this backend misses
                // the record while the others still get it.
                continue;
            }
            WITH_SEMAPHORE(_log_write_fmts_sem);
            f->sent_mask = uint8_t(f->sent_mask | bit);
        }
        va_list args;
        // Reading arguments uses up a va_list, so each backend gets a fresh copy; a shared one
        // would give the second backend garbage.
        va_copy(args, arg_list);
        backend->Write(f->msg_type, args, is_critical, is_streaming);
        va_end(args);
    }
}

namespace {

// Two nulls match, so types without units are equal to each other, but a null never equals a text,
// not even an empty one.
bool same_text(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return strcmp(a, b) == 0;
}

// Stops at limit + 1, which is enough to tell that a text is too long without measuring all of it.
size_t bounded_length(const char *s, size_t limit)
{
    size_t n = 0;
    while (s[n] != '\0' && n <= limit) {
        n++;
    }
    return n;
}

} // namespace

// Call with _log_write_fmts_sem held, as it may add to the list. Returns null when the texts are
// unusable, no type number is free or memory runs out.
ZV_Logger::log_write_fmt *ZV_Logger::msg_fmt_for_name(const char *name, const char *labels, const char *units,
                                                      const char *mults, const char *fmt, bool direct_comp)
{
    for (log_write_fmt *f = _log_write_fmts; f != nullptr; f = f->next) {
        // The usual fast path compares addresses only, not the other texts, so one name literal
        // must always go with the same labels and format.
        if (f->name == name) {
            return f;
        }
    }
    // The same texts at another address (the same literal in another unit) are the same
    // type: a writer can never create types without end.
    for (log_write_fmt *f = _log_write_fmts; f != nullptr; f = f->next) {
        if (same_text(f->name, name) && same_text(f->fmt, fmt) && same_text(f->labels, labels) &&
            same_text(f->units, units) && same_text(f->mults, mults)) {
            return f;
        }
    }
    if (name == nullptr || fmt == nullptr || labels == nullptr) {
        return nullptr;
    }
    const size_t letters = bounded_length(fmt, LS_FORMAT_SIZE);
    // Units and multipliers need exactly one character per format letter: a format of "Qff" takes
    // three of each. Texts of just the maximum length are accepted.
    if (bounded_length(name, LS_NAME_SIZE) > LS_NAME_SIZE || bounded_length(labels, LS_LABELS_SIZE) > LS_LABELS_SIZE ||
        (units != nullptr && bounded_length(units, LS_UNITS_SIZE) != letters) ||
        (mults != nullptr && bounded_length(mults, LS_MULTIPLIERS_SIZE) != letters)) {
        return nullptr;
    }
    const uint16_t len = log_format_record_length(fmt);
    if (len == 0) {
        return nullptr;
    }
    const int16_t msg_type = find_free_msg_type();
    if (msg_type < 0) {
        return nullptr;
    }
    log_write_fmt *f = new (std::nothrow) log_write_fmt();
    if (f == nullptr) {
        return nullptr;
    }
    f->msg_type = uint8_t(msg_type);
    f->msg_len = uint8_t(len);
    f->sent_mask = 0;
    f->name = name;
    f->fmt = fmt;
    f->labels = labels;
    f->units = units;
    f->mults = mults;
    f->next = _log_write_fmts;
    _log_write_fmts = f;
    return f;
}

bool ZV_Logger::msg_type_in_use(uint8_t msg_type) const
{
    if (structure_for_msg_type(msg_type) != nullptr) {
        return true;
    }
    for (const log_write_fmt *f = _log_write_fmts; f != nullptr; f = f->next) {
        if (f->msg_type == msg_type) {
            return true;
        }
    }
    return false;
}

int16_t ZV_Logger::find_free_msg_type() const
{
    // Counts down from the first run-time number to 1, skipping numbers held by the fixed table or
    // an earlier type. 0 is never given out, and -1 means all are taken.
    for (uint16_t id = LOG_FIRST_RUNTIME_ID; id > 0; id--) {
        if (!msg_type_in_use(uint8_t(id))) {
            return int16_t(id);
        }
    }
    return -1;
}

const ZV_Logger::log_write_fmt *ZV_Logger::log_write_fmt_for_msg_type(uint8_t msg_type) const
{
    for (const log_write_fmt *f = _log_write_fmts; f != nullptr; f = f->next) {
        if (f->msg_type == msg_type) {
            return f;
        }
    }
    return nullptr;
}

bool ZV_Logger::fill_logstructure(LogStructure &logstruct, uint8_t msg_type, char units[LS_UNITS_SIZE + 1],
                                  char mults[LS_MULTIPLIERS_SIZE + 1]) const
{
    const log_write_fmt *f = log_write_fmt_for_msg_type(msg_type);
    if (f == nullptr) {
        return false;
    }
    const size_t letters = strlen(f->fmt);
    for (size_t i = 0; i < letters; i++) {
        // A type defined without units or multipliers gets '?' for each letter, keeping these
        // strings as long as the format.
        units[i] = f->units != nullptr ? f->units[i] : '?';
        mults[i] = f->mults != nullptr ? f->mults[i] : '?';
    }
    units[letters] = '\0';
    mults[letters] = '\0';
    // Without given multipliers, a leading TimeUS field is still marked with its time unit and
    // scale instead of '?'.
    if (f->mults == nullptr && strncmp(f->labels, "TimeUS,", 7) == 0) {
        units[0] = 's';
        mults[0] = 'F';
    }
    logstruct.msg_type = f->msg_type;
    logstruct.msg_len = f->msg_len;
    logstruct.name = f->name;
    logstruct.format = f->fmt;
    logstruct.labels = f->labels;
    // These point into the caller's arrays, so logstruct is usable only as long as those arrays
    // exist.
    logstruct.units = units;
    logstruct.multipliers = mults;
    logstruct.streaming = false;
    return true;
}

void ZV_Logger::backend_starting_new_log(const ZV_Logger_Backend *backend)
{
    _new_log_count.fetch_add(1, std::memory_order_relaxed);
    for (uint8_t i = 0; i < _next_backend; i++) {
        if (_backends[i] != backend) {
            continue;
        }
        WITH_SEMAPHORE(_log_write_fmts_sem);
        for (log_write_fmt *f = _log_write_fmts; f != nullptr; f = f->next) {
            // Clears only this backend's bit, so the next record of each type describes it again
            // there. For backend 1 a mask of 3 becomes 1, and backend 0's running log is not
            // described twice.
            f->sent_mask = uint8_t(f->sent_mask & ~(1U << i));
        }
    }
}

ZV_Logger *ZV::logger()
{
    return ZV_Logger::get_singleton();
}
