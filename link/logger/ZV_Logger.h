#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "lib/mavlink/mavlink.h"
#include "link/logger/LogStructure.h"
#include "link/logger/ZV_Logger_TransferLink.h"

class ZV_Logger_Backend;
class ZV_InertialSensor;
class LoggerMessageWriter_DFLogStart;
class GCS_MAVLINK;

/*
 * Where the logger reads the files it copies into the log after arming. The vehicle wires
 * it to the file system; without one nothing is copied. Descriptors and errors as the file
 * system gives them (negative on failure).
 */
class ZV_Logger_FileSource {
public:
    virtual ~ZV_Logger_FileSource() {}
    virtual int open_read(const char *path) = 0;
    virtual int32_t read(int fd, void *buf, uint32_t count) = 0;
    virtual int32_t seek_set(int fd, uint32_t offset) = 0;
    virtual int close(int fd) = 0;
    // Destination of a crash dump copy, created or truncated; the file system's flags.
    virtual int open_write_truncate(const char *path) { return -1; }
    virtual int32_t write(int fd, const void *buf, uint32_t count) { return -1; }
};

/*
 * The stored mission and rally points as the start-up writer reads them into every log.
 * Absent stores (none registered) are skipped.
 */
class ZV_Logger_MissionSource {
public:
    virtual ~ZV_Logger_MissionSource() {}
    virtual uint16_t num_commands() const = 0;
    // The command at index in the MAVLink integer form; false when it cannot be read.
    virtual bool read_command(uint16_t index, mavlink_mission_item_int_t &item) const = 0;
};

class ZV_Logger_RallySource {
public:
    virtual ~ZV_Logger_RallySource() {}
    virtual uint8_t num_points() const = 0;
    virtual bool read_point(uint8_t index, int32_t &lat, int32_t &lng, int16_t &alt, uint8_t &flags) const = 0;
};

/*
 * What the logger needs from services a build may not have yet. Each answer keeps its stated
 * default while unset.
 */
struct ZV_Logger_Hooks {
    // The main loop's 16-bit pass counter; while unset every record is a pass of its own.
    uint16_t (*ticks)() = nullptr;
    // Time left in the current main-loop pass; while unset a start-up step is never held back.
    uint16_t (*time_available_usec)() = nullptr;
    // Bytes used in the parameter area and the area's size; no record while unset.
    bool (*param_space)(uint32_t &used, uint32_t &size) = nullptr;
    // The board's endless set-up error loops; a panic while unset. Must not return.
    void (*config_error)(const char *text) = nullptr;
    void (*allocation_error)(const char *text) = nullptr;
};

/*
 * The one logger: decides whether a record may be written at all, fans every record out to
 * its (at most two) backends, keeps the record types defined while running, copies a few
 * system files into the log after arming and runs the "log_io" thread.
 */
class ZV_Logger {
    friend class ZV_Logger_Backend;
    friend class ZV_Logger_RateLimiter;

public:
    FUNCTOR_TYPEDEF(vehicle_startup_message_Writer, void);

    static constexpr uint8_t LOGGER_MAX_BACKENDS = 2;

    // LOG_BACKEND_TYPE bits.
    enum class Backend_Type : uint8_t {
        NONE = 0,
        FILESYSTEM = (1 << 0),
        MAVLINK = (1 << 1),
        BLOCK = (1 << 2),
    };

    // Builds one backend into the writer; null when it cannot.
    typedef ZV_Logger_Backend *(*backend_factory)(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer);

    // The thread that moves buffers to storage.
    static constexpr uint32_t IO_THREAD_STACK = 1580;
    static constexpr uint32_t IO_PASS_US = 1000;
    static constexpr uint32_t IO_MIN_SLEEP_US = 250;
    static constexpr uint32_t STACK_LOG_INTERVAL_MS = 100;
    static constexpr uint32_t CRASH_DUMP_INTERVAL_MS = 5000;

    // The log keeps running this long after a disarm or an arming failure.
    static constexpr uint32_t PERSISTENCE_MS = 15000;
    static constexpr uint32_t LONG_PERSISTENCE_MS = 150000;

    explicit ZV_Logger(const ZV_Int32 &log_bitmask);
    ~ZV_Logger();
    ZV_Logger(const ZV_Logger &) = delete;
    ZV_Logger &operator=(const ZV_Logger &) = delete;

    static ZV_Logger *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    // Chooses the backends by LOG_BACKEND_TYPE; once, from the vehicle's start-up.
    void Init(const LogStructure *structures, uint8_t num_types);
    void set_backend_factory(Backend_Type type, backend_factory factory);
    void setVehicle_Startup_Writer(vehicle_startup_message_Writer writer) { _vehicle_messages = writer; }
    vehicle_startup_message_Writer vehicle_message_writer() const { return _vehicle_messages; }

    // Collaborators, each optional.
    void set_file_source(ZV_Logger_FileSource *source) { _file_source = source; }
    // The file system's files: the source until another is set.
    static ZV_Logger_FileSource &default_file_source();
    void set_mission_source(const ZV_Logger_MissionSource *source) { _mission_source = source; }
    void set_rally_source(const ZV_Logger_RallySource *source) { _rally_source = source; }
    void set_hooks(const ZV_Logger_Hooks &hooks) { _hooks = hooks; }
    const ZV_Logger_Hooks &hooks() const { return _hooks; }
    const ZV_Logger_MissionSource *mission_source() const { return _mission_source; }
    const ZV_Logger_RallySource *rally_source() const { return _rally_source; }
    // The board's numeric identifier, logged in VER.
    void set_board_id(uint16_t id) { _board_id = id; }
    uint16_t board_id() const { return _board_id; }

    // Whole records, header included.
    void WriteBlock(const void *pBuffer, uint16_t size);
    void WriteCriticalBlock(const void *pBuffer, uint16_t size);
    // Backends 2.. first, then backend 1; only backend 1's answer counts.
    bool WriteBlock_first_succeed(const void *pBuffer, uint16_t size);
    // The payload of a replay record; true without writing while LOG_REPLAY is 0.
    bool WriteReplayBlock(uint8_t msg_id, const void *pBuffer, uint16_t size);

    // Records of the logger's own table rows.
    void Write_Event(LogEvent id);
    void Write_Error(LogErrorSubsystem sub_system, LogErrorCode error_code);
    void Write_Message(const char *message);
    void Write_MessageF(const char *fmt, ...) ZV_FORMAT_PRINTF(2, 3);
    void Write_Mode(uint8_t mode, uint8_t reason);
    void Write_Parameter(const char *name, float value);
    void Write_RallyPoint(uint8_t total, uint8_t sequence, int32_t lat, int32_t lng, int16_t alt, uint8_t flags);
    void Write_RCIN();
    void Write_RCOUT();
    void Write_Power();
    void Write_Compass();
    void Write_IMU(const ZV_InertialSensor &ins);
    void Write_ServoStatus(uint64_t time_us, uint8_t id, float position, float force, float speed,
                           uint8_t power_pct, float pos_cmd, float voltage, float current, float mot_temp,
                           float pcb_temp, uint8_t error);
    void Write_Command(const mavlink_command_int_t &packet, uint8_t src_system, uint8_t src_component,
                       MAV_RESULT result, bool was_command_long = false);
    void Write_Mission_Cmd(uint16_t total, const mavlink_mission_item_int_t &item);
    void Write_MON(uint64_t time_us, uint32_t stall_ms, const ZV_HAL::Util::PersistentData &pd);
    void Write_WDOG(uint64_t time_us, const ZV_HAL::Util::PersistentData &last);
    void Write_DLCK(uint64_t time_us, uint16_t sem_line, const char owner_name[16], uint32_t mutex);
    void Write_NamedValueFloat(const char *name, float value);
    // The NVAL record of a NAMED_VALUE_FLOAT from another system.
    void Write_NVAL(uint32_t time_boot_ms, const char *name, float value, uint8_t sysid, uint8_t compid);
    // The TSYN record of a time-synchronisation round trip.
    void Write_TSYN(uint8_t sysid, uint64_t rtt_us);

    // After an upload: every backend's start-up writer logs it again once it has finished.
    void Write_EntireMission();
    void Write_Rally();

    /*
     * Records of types defined while running. The name, labels, format, units and
     * multipliers must be string literals: the type is found again by the address of its
     * name, and the texts are referenced, not copied. Arguments follow the format letters
     * (floats may be passed as they are; text letters take a char pointer).
     */
    template <size_t N, size_t L, size_t F, typename... Args>
    void Write(const char (&name)[N], const char (&labels)[L], const char (&fmt)[F], Args... args)
    {
        WriteArgs(name, labels, nullptr, nullptr, fmt, 0, log_arg(args)...);
    }
    template <size_t N, size_t L, size_t U, size_t M, size_t F, typename... Args>
    void Write(const char (&name)[N], const char (&labels)[L], const char (&units)[U], const char (&mults)[M],
               const char (&fmt)[F], Args... args)
    {
        WriteArgs(name, labels, units, mults, fmt, 0, log_arg(args)...);
    }
    template <size_t N, size_t L, size_t F, typename... Args>
    void WriteStreaming(const char (&name)[N], const char (&labels)[L], const char (&fmt)[F], Args... args)
    {
        WriteArgs(name, labels, nullptr, nullptr, fmt, WRITE_STREAMING, log_arg(args)...);
    }
    template <size_t N, size_t L, size_t U, size_t M, size_t F, typename... Args>
    void WriteStreaming(const char (&name)[N], const char (&labels)[L], const char (&units)[U],
                        const char (&mults)[M], const char (&fmt)[F], Args... args)
    {
        WriteArgs(name, labels, units, mults, fmt, WRITE_STREAMING, log_arg(args)...);
    }
    template <size_t N, size_t L, size_t F, typename... Args>
    void WriteCritical(const char (&name)[N], const char (&labels)[L], const char (&fmt)[F], Args... args)
    {
        WriteArgs(name, labels, nullptr, nullptr, fmt, WRITE_CRITICAL, log_arg(args)...);
    }
    template <size_t N, size_t L, size_t U, size_t M, size_t F, typename... Args>
    void WriteCritical(const char (&name)[N], const char (&labels)[L], const char (&units)[U],
                       const char (&mults)[M], const char (&fmt)[F], Args... args)
    {
        WriteArgs(name, labels, units, mults, fmt, WRITE_CRITICAL, log_arg(args)...);
    }

    // Queries.
    bool logging_present() const { return _next_backend != 0; }
    bool logging_enabled() const;
    bool logging_failed() const;
    bool CardInserted() const;
    bool logging_started() const;
    // Logs begun by any backend since boot (wrapping): a change says a new log began.
    uint8_t new_log_count() const { return _new_log_count.load(std::memory_order_relaxed); }
    bool in_log_download() const;
    bool log_while_disarmed() const;
    bool in_log_persistance() const;
    bool should_log(uint32_t mask) const;
    bool allow_start_ekf() const;
    uint16_t get_max_num_logs();
    uint16_t get_num_logs();
    void get_log_boundaries(uint16_t log_num, uint32_t &start_page, uint32_t &end_page);
    void get_log_info(uint16_t log_num, uint32_t &size, uint32_t &time_utc);
    int16_t get_log_data(uint16_t log_num, uint16_t page, uint32_t offset, uint16_t len, uint8_t *data);
    bool vehicle_is_armed() const { return _armed.load(); }
    bool writes_enabled() const { return (_flags.load() & FLAG_WRITES_ENABLED) != 0; }
    uint8_t num_backends() const { return _next_backend; }
    ZV_Logger_Backend *backend(uint8_t i) const { return i < _next_backend ? _backends[i] : nullptr; }

    // Actions.
    void PrepForArming();
    void set_vehicle_armed(bool armed_state);
    // The arming checks' failure time: the log keeps running for a while after it.
    void arming_failure();
    // The arming method chooses the long persistence window.
    void set_long_log_persist(bool b);
    void StopLogging();
    void EraseAll();
    // The vehicle's logger task.
    void periodic_tasks();
    // Turned off while the vehicle's set-up delay callback runs.
    void EnableWrites(bool enable);
    // RC auxiliary function 164: while set, every streaming record is refused.
    void log_pause(bool pause) { _log_pause.store(pause); }
    bool log_pausing() const { return _log_pause.load(); }
    // The messages of log transfer and log streaming; link is the one they came on.
    void handle_mavlink_msg(ZV_Logger_TransferLink &transfer, const GCS_MAVLINK &link, const mavlink_message_t &msg);
    // A step of a log listing or download; the periodic task runs it first.
    void handle_log_send();

    // The record-type tables.
    const LogStructure *structure(uint16_t num) const;
    const LogUnit *unit(uint16_t num) const;
    const LogMultiplier *multiplier(uint16_t num) const;
    const LogStructure *structure_for_msg_type(uint8_t msg_type) const;
    uint16_t num_types() const { return _num_types; }
    uint8_t num_units() const { return LOG_UNITS_COUNT; }
    uint8_t num_multipliers() const { return LOG_MULTIPLIERS_COUNT; }

    // A type defined while running.
    struct log_write_fmt {
        log_write_fmt *next;
        uint8_t msg_type;
        uint8_t msg_len;
        // One bit per backend: FMT and FMTU are in that backend's current log.
        uint8_t sent_mask;
        const char *name;
        const char *fmt;
        const char *labels;
        const char *units;
        const char *mults;
    };
    const log_write_fmt *log_write_fmt_for_msg_type(uint8_t msg_type) const;
    // The LogStructure view of a run-time type, with default units and multipliers.
    bool fill_logstructure(LogStructure &logstruct, uint8_t msg_type, char units[LS_UNITS_SIZE + 1],
                           char mults[LS_MULTIPLIERS_SIZE + 1]) const;
    // A backend started a new log: run-time types are described again in it.
    void backend_starting_new_log(const ZV_Logger_Backend *backend);

    // The "log_io" thread's work of one pass (the thread calls it every millisecond).
    void io_pass();

    // Parameters (group LOG).
    ZV_Int8 _backend_types;
    ZV_Int16 _file_bufsize;
    ZV_Int8 _log_disarmed;
    ZV_Int8 _log_replay;
    ZV_Int8 _file_disarm_rot;
    ZV_Int8 _mav_bufsize;
    ZV_Int16 _file_timeout;
    ZV_Int16 _min_MB_free;
    ZV_Float _file_ratemax;
    ZV_Float _mav_ratemax;
    ZV_Float _disarm_ratemax;
    ZV_Int16 _max_log_files;

private:
    static ZV_Logger *_singleton;

    static constexpr uint8_t FLAG_WRITES_ENABLED = 1 << 0;
    static constexpr uint8_t FLAG_LONG_PERSIST = 1 << 2;

    // A file being copied into the log.
    struct file_list_entry {
        file_list_entry *next;
        char *filename;
        char log_filename[16];
    };
    struct FileContent {
        file_list_entry *head = nullptr;
        file_list_entry *tail = nullptr;
        int fd = -1;
        uint32_t offset = 0;
        uint8_t counter = 0;
        bool fast = false;
        HAL_Semaphore sem;
        void reset(ZV_Logger_FileSource *source);
        void remove_and_free(file_list_entry *victim);
    };

    const ZV_Int32 &_log_bitmask;
    const LogStructure *_structures = nullptr;
    uint8_t _num_types = 0;
    ZV_Logger_Backend *_backends[LOGGER_MAX_BACKENDS] = {};
    uint8_t _next_backend = 0;
    backend_factory _factories[LOGGER_MAX_BACKENDS] = {};
    vehicle_startup_message_Writer _vehicle_messages;
    ZV_Logger_FileSource *_file_source = &default_file_source();
    const ZV_Logger_MissionSource *_mission_source = nullptr;
    const ZV_Logger_RallySource *_rally_source = nullptr;
    ZV_Logger_Hooks _hooks;
    uint16_t _board_id = 0;

    std::atomic<bool> _armed{false};
    std::atomic<uint8_t> _new_log_count{0};
    std::atomic<uint8_t> _flags{0};
    std::atomic<bool> _log_pause{false};
    std::atomic<bool> _file_at_arming_requested{false};
    std::atomic<uint32_t> _arming_failure_ms{0};

    log_write_fmt *_log_write_fmts = nullptr;
    HAL_Semaphore _log_write_fmts_sem;

    FileContent _at_arming_files;
    FileContent _normal_files;

    bool _io_thread_started = false;
    HAL_Semaphore _io_thread_sem;
    uint32_t _io_last_pass_start_us = 0;
    uint32_t _io_last_stack_ms = 0;
    uint32_t _io_last_crash_dump_ms = 0;
    bool _crash_dump_done = false;

    // Log transfer (download) state.
    enum class TransferActivity : uint8_t { IDLE = 0, LISTING = 1, SENDING = 2 };
    std::atomic<uint8_t> _transfer_activity{uint8_t(TransferActivity::IDLE)};
    // Last transfer message handled; backends hold records back for a while after it.
    std::atomic<uint32_t> _last_transfer_message_ms{0};
    ZV_Logger_TransferLink *_transfer_link = nullptr;
    uint16_t _transfer_next_entry = 0;
    uint16_t _transfer_last_entry = 0;
    uint16_t _transfer_num_logs = 0;
    uint16_t _transfer_log_id = 0;
    uint32_t _transfer_log_size = 0;
    uint32_t _transfer_start_page = 0;
    uint32_t _transfer_offset = 0;
    uint32_t _transfer_remaining = 0;
    bool _warned_disarm_for_download = false;
    HAL_Semaphore _transfer_sem;

    void handle_log_message(ZV_Logger_TransferLink &link, const mavlink_message_t &msg);
    void handle_log_request_list(ZV_Logger_TransferLink &link, const mavlink_message_t &msg);
    void handle_log_request_data(ZV_Logger_TransferLink &link, const mavlink_message_t &msg);
    void end_log_transfer();
    void set_transfer_activity(TransferActivity activity) { _transfer_activity.store(uint8_t(activity)); }
    TransferActivity transfer_activity() const { return TransferActivity(_transfer_activity.load()); }
    void handle_log_send_listing();
    // One LOG_DATA; false when none could be sent.
    bool handle_log_send_data();

    static constexpr uint32_t WRITE_CRITICAL = 1U << 0;
    static constexpr uint32_t WRITE_STREAMING = 1U << 1;

    template <typename T>
    static T log_arg(T v)
    {
        return v;
    }
    static double log_arg(float v) { return double(v); }

    void WriteArgs(const char *name, const char *labels, const char *units, const char *mults, const char *fmt,
                   uint32_t write_flags, ...);
    void WriteV(const char *name, const char *labels, const char *units, const char *mults, const char *fmt,
                va_list arg_list, bool is_critical, bool is_streaming);
    log_write_fmt *msg_fmt_for_name(const char *name, const char *labels, const char *units, const char *mults,
                                    const char *fmt, bool direct_comp);
    int16_t find_free_msg_type() const;
    bool msg_type_in_use(uint8_t msg_type) const;

    void io_thread();
    void start_io_thread();
    void file_content_prepare_for_arming();
    void file_content_update(FileContent &file_content);
    void prepare_at_arming_sys_file_logging();
    void add_file_content(FileContent &file_content, const char *filename);
    void copy_crash_dump();
    void io_sleep();
    [[noreturn]] void setup_error(void (*loop)(const char *), const char *text) const;

    template <typename F>
    void for_each_backend(F f) const
    {
        for (uint8_t i = 0; i < _next_backend; i++) {
            f(*_backends[i]);
        }
    }
};

namespace ZV {
ZV_Logger *logger();
}
