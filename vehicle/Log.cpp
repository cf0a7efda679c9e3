// The vehicle's log: its record table, its own records and what it writes into every log's
// start, and the logger behind the front ends' log hooks.
#include "core/math/scalar.h"
#include "link/logger/ZV_Logger_File.h"
#include "link/logger/ZV_Logger_MAVLink.h"
#include "vehicle/Vanemast.h"

namespace {

struct __attribute__((packed)) log_Vehicle_Baro {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float press;
    float alt_diff;
};

struct __attribute__((packed)) log_Vehicle_Pos {
    LOG_PACKET_HEADER
    uint64_t time_us;
    int32_t lat;
    int32_t lng;
    int32_t alt;
    float vel_x;
    float vel_y;
    float vel_z;
};

// The header takes 3 bytes, so VBAR is 3 + 8 + 4 + 4 = 19 and VPOS is 3 + 8 + 3 * 4 + 3 * 4 = 35.
// Padding or a changed field stops the build here, before records stop matching their formats in
// the table below.
static_assert(sizeof(log_Vehicle_Baro) == 19, "VBAR record length");
static_assert(sizeof(log_Vehicle_Pos) == 35, "VPOS record length");

} // namespace

// The format, label, unit and multiplier strings hold one entry per column, in the order of the
// struct's members after the header: three for VBAR, seven for VPOS. A new member needs an entry
// in all four strings and a new length in the assertion above.
const LogStructure Vanemast::log_structure[] = {
    LOG_COMMON_STRUCTURES,
    {LOG_VBAR_MSG, sizeof(log_Vehicle_Baro), "VBAR", "Qff", "TimeUS,Press,AltDiff", "sPm", "F00", true},
    {LOG_VPOS_MSG, sizeof(log_Vehicle_Pos), "VPOS", "QLLefff", "TimeUS,Lat,Lng,Alt,VelX,VelY,VelZ", "sddmnnn",
     "FGGB000", true},
};

namespace {

// This wrapper and those after it are free functions without an object of their own, so they reach
// the logger through the global vehicle.
void log_message(const char *text)
{
    vanemast.logger.Write_Message(text);
}

void log_named_value(uint32_t time_boot_ms, const char *name, float value, uint8_t sysid, uint8_t compid)
{
    vanemast.logger.Write_NVAL(time_boot_ms, name, value, sysid, compid);
}

void log_command(const mavlink_command_int_t &packet, uint8_t src_system, uint8_t src_component, MAV_RESULT result,
                 bool was_command_long)
{
    vanemast.logger.Write_Command(packet, src_system, src_component, result, was_command_long);
}

void log_parameter(const char *name, float value)
{
    vanemast.logger.Write_Parameter(name, value);
}

void log_record(const void *record, uint16_t size)
{
    vanemast.logger.WriteBlock(record, size);
}

void log_transfer_message(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    vanemast.logger.handle_mavlink_msg(link, link, msg);
}

void log_send()
{
    vanemast.logger.handle_log_send();
}

void log_tsyn(uint8_t sysid, uint64_t rtt_us)
{
    vanemast.logger.Write_TSYN(sysid, rtt_us);
}

void log_relay(uint8_t index, bool state)
{
    // The values must follow the format QBB in order and width: a 64-bit time, then two single
    // bytes. The bool is therefore turned into a byte of 1 or 0.
    vanemast.logger.Write("RELY", "TimeUS,Instance,State", "s#-", "F--", "QBB", ZV_HAL::micros64(), index,
                          uint8_t(state ? 1 : 0));
}

} // namespace

// Gives the link layer its way into the logger. The relay wrapper is not among these hooks;
// log_init hands it to the relay itself.
void Vanemast::set_logger_hooks(GCS_Hooks &hooks)
{
    hooks.log_message = log_message;
    hooks.log_named_value = log_named_value;
    hooks.write_command = log_command;
    hooks.log_parameter = log_parameter;
    hooks.write_log_record = log_record;
    hooks.handle_log_message = log_transfer_message;
    hooks.log_send = log_send;
    hooks.log_tsyn = log_tsyn;
}

void Vanemast::log_init()
{
    // Both factories are registered before Init, so the logger knows how to make either backend by
    // the time it starts.
    logger.set_backend_factory(ZV_Logger::Backend_Type::FILESYSTEM, ZV_Logger_File::probe);
    logger.set_backend_factory(ZV_Logger::Backend_Type::MAVLINK, ZV_Logger_MAVLink::probe);
    // The count is the table's size over the size of one entry, so an added row is counted by
    // itself. It is passed as one byte, which holds up to 255 rows.
    logger.Init(log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    relay.set_change_logger(log_relay);
}

bool Vanemast::should_log(uint32_t mask) const
{
    return logger.should_log(mask);
}

void Vanemast::Log_Write_Vehicle_Pos(int32_t lat, int32_t lng, int32_t alt, const Vector3f &vel)
{
    // The braces fill the record by position, so the values must stay in the struct's order.
    // Swapping lat and lng would still compile and log the wrong columns.
    const log_Vehicle_Pos pkt{
        LOG_PACKET_HEADER_INIT(LOG_VPOS_MSG), ZV_HAL::micros64(), lat, lng, alt, vel.x, vel.y, vel.z,
    };
    logger.WriteBlock(&pkt, sizeof(pkt));
}

void Vanemast::Log_Write_Vehicle_Baro(float pressure, float alt_diff)
{
    const log_Vehicle_Baro pkt{
        LOG_PACKET_HEADER_INIT(LOG_VBAR_MSG), ZV_HAL::micros64(), pressure, alt_diff,
    };
    logger.WriteBlock(&pkt, sizeof(pkt));
}

void Vanemast::Log_Write_Attitude()
{
    // Targets are roll, pitch and yaw in centidegrees, with roll fixed at 0. The bearing is
    // wrapped into one turn: 361.5 degrees becomes 36150 and is logged as 150.
    const Vector3f targets(0.0f, pointing_status.pitch_deg * 100.0f,
                           float(wrap_360_cd(int32_t(pointing_status.bearing_deg * 100.0f))));
    ahrs.Write_Attitude(targets);
    ahrs.Log_Write();
}

void Vanemast::Log_Write_Vehicle_Startup_Messages()
{
    // The mode is read through its pointer, so a current mode must be set before a log can start.
    logger.Write_Mode(uint8_t(mode->number()), uint8_t(MODE_REASON_INITIALISED));
    gps.Write_ZV_Logger_Log_Startup_messages();
    logger.Write_NamedValueFloat("NAV_ALT_OFS", pointing_status.baro_alt_offset_m);
}

void Vanemast::ten_hz_logging_loop()
{
    // Each group below has its own mask bit and is tested separately, so one can be switched off
    // without losing the others.
    if (should_log(MASK_LOG_IMU)) {
        ins.Write_IMU();
    }
    if (should_log(MASK_LOG_ATTITUDE)) {
        Log_Write_Attitude();
    }
    if (should_log(MASK_LOG_RCIN)) {
        logger.Write_RCIN();
    }
    if (should_log(MASK_LOG_RCOUT)) {
        logger.Write_RCOUT();
    }
}

/*
 * The front ends' log hooks.
 */

bool Vanemast_Hooks::should_log(uint32_t mask) const
{
    return vanemast.should_log(mask);
}

// The one-byte size limits a record on this path to 255 bytes; write_block takes a 16-bit size for
// longer ones.
void Vanemast_Hooks::write_log_record(const void *record, uint8_t size)
{
    vanemast.logger.WriteBlock(record, size);
}

void Vanemast_Hooks::write_log_message(const char *text)
{
    vanemast.logger.Write_Message(text);
}

void Vanemast_Hooks::can_log_text(uint8_t level, const char *tag, const char *text)
{
    // The text goes in as an argument to "%s", so a percent sign inside it is printed and not read
    // as a format.
    vanemast.can_mgr.log_text(ZV_CANManager::LogLevel(level), tag, "%s", text);
}

void Vanemast_Hooks::write_block(const void *record, uint16_t size)
{
    vanemast.logger.WriteBlock(record, size);
}

void Vanemast_Hooks::write_event(uint8_t event_id)
{
    vanemast.logger.Write_Event(LogEvent(event_id));
}

void Vanemast_Hooks::write_error(uint8_t subsystem, uint8_t code)
{
    // Both numbers must already be the logger's own codes, since the casts convert them without a
    // check.
    vanemast.logger.Write_Error(LogErrorSubsystem(subsystem), LogErrorCode(code));
}

void Vanemast_Hooks::write_compass_log(const Compass &compass)
{
    vanemast.logger.Write_Compass();
}

void Vanemast_Hooks::write_imu_log(const ZV_InertialSensor &ins)
{
    vanemast.logger.Write_IMU(ins);
}

bool Vanemast_Hooks::logger_allows_filter_start() const
{
    return vanemast.logger.allow_start_ekf();
}
