// The logger's own records and those of the link layer and the board monitor.
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "link/logger/ZV_Logger.h"
#include "link/logger/ZV_Logger_Backend.h"

namespace {

// Fills a fixed-size log field from a string: copies up to the terminator or n bytes, then zeroes
// the rest. With n = 16, "ABC" gives 3 characters and 13 zeros. A string of n or more characters
// fills the field with no terminator, so readers must go by the field's size. A null source gives
// an all-zero field.
void copy_field(char *dst, const char *src, size_t n)
{
    size_t i = 0;
    if (src != nullptr) {
        for (; i < n && src[i] != '\0'; i++) {
            dst[i] = src[i];
        }
    }
    memset(dst + i, 0, n - i);
}

} // namespace

// Events, errors, messages, modes and parameters go out through WriteCriticalBlock, whereas the
// rally, servo and command records use WriteBlock.
void ZV_Logger::Write_Event(LogEvent id)
{
    const log_Event pkt{LOG_PACKET_HEADER_INIT(LOG_EV_MSG), ZV_HAL::micros64(), uint8_t(id)};
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

void ZV_Logger::Write_Error(LogErrorSubsystem sub_system, LogErrorCode error_code)
{
    const log_Error pkt{LOG_PACKET_HEADER_INIT(LOG_ERR_MSG), ZV_HAL::micros64(), uint8_t(sub_system),
                        uint8_t(error_code)};
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

// The packet is zeroed and filled field by field because the text has to be copied in. Text longer
// than the field is cut without notice, and a null message gives an empty record.
void ZV_Logger::Write_Message(const char *message)
{
    log_Message pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_MSG_MSG;
    pkt.time_us = ZV_HAL::micros64();
    copy_field(pkt.msg, message, sizeof(pkt.msg));
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

void ZV_Logger::Write_MessageF(const char *fmt, ...)
{
    // Room for 64 characters and the terminator; vsnprintf cuts longer output and still terminates
    // it, so Write_Message gets a proper string.
    char msg[64 + 1];
    va_list ap;
    va_start(ap, fmt);
    ZV_HAL::Util::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    Write_Message(msg);
}

void ZV_Logger::Write_Mode(uint8_t mode, uint8_t reason)
{
    // The mode fills two neighbouring fields of the record. The initialiser is positional, so the
    // values must follow the order of the struct's fields.
    const log_Mode pkt{LOG_PACKET_HEADER_INIT(LOG_MODE_MSG), ZV_HAL::micros64(), mode, mode, reason};
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

void ZV_Logger::Write_Parameter(const char *name, float value)
{
    log_Parameter pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_PARM_MSG;
    pkt.time_us = ZV_HAL::micros64();
    copy_field(pkt.name, name, sizeof(pkt.name));
    pkt.value = value;
    // The caller passes no default, so the field is marked as having no value rather than given a
    // number that could be taken for one.
    pkt.default_value = log_no_value();
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

void ZV_Logger::Write_RallyPoint(uint8_t total, uint8_t sequence, int32_t lat, int32_t lng, int16_t alt,
                                 uint8_t flags)
{
    const log_Rally pkt{
        LOG_PACKET_HEADER_INIT(LOG_RALY_MSG), ZV_HAL::micros64(), total, sequence, lat, lng, alt, flags,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

// The time comes from the caller, not from the clock at the moment of writing, so a status logged
// later keeps the time it was given.
void ZV_Logger::Write_ServoStatus(uint64_t time_us, uint8_t id, float position, float force, float speed,
                                  uint8_t power_pct, float pos_cmd, float voltage, float current, float mot_temp,
                                  float pcb_temp, uint8_t error)
{
    const log_CSRV pkt{
        LOG_PACKET_HEADER_INIT(LOG_CSRV_MSG),
        time_us,
        id,
        position,
        force,
        speed,
        power_pct,
        pos_cmd,
        voltage,
        current,
        mot_temp,
        pcb_temp,
        error,
    };
    WriteBlock(&pkt, sizeof(pkt));
}

// Takes each command in its COMMAND_INT form. The last field records whether it arrived as a
// COMMAND_LONG, which could not be told from the other values.
void ZV_Logger::Write_Command(const mavlink_command_int_t &packet, uint8_t src_system, uint8_t src_component,
                              MAV_RESULT result, bool was_command_long)
{
    const log_MAVLink_Command pkt{
        LOG_PACKET_HEADER_INIT(LOG_MAVC_MSG),
        ZV_HAL::micros64(),
        packet.target_system,
        packet.target_component,
        src_system,
        src_component,
        packet.frame,
        packet.command,
        packet.param1,
        packet.param2,
        packet.param3,
        packet.param4,
        packet.x,
        packet.y,
        packet.z,
        uint8_t(result),
        uint8_t(was_command_long ? 1 : 0),
    };
    WriteBlock(&pkt, sizeof(pkt));
}

void ZV_Logger::Write_Mission_Cmd(uint16_t total, const mavlink_mission_item_int_t &item)
{
    // No packet is built here: each backend gets the total and the item and writes its own record.
    for_each_backend([&](ZV_Logger_Backend &b) { b.Write_Mission_Cmd(total, item); });
}

// Logs the stall time with a snapshot of the persistent data. The fault details and thread name
// are left to Write_WDOG.
void ZV_Logger::Write_MON(uint64_t time_us, uint32_t stall_ms, const ZV_HAL::Util::PersistentData &pd)
{
    const log_MON pkt{
        LOG_PACKET_HEADER_INIT(LOG_MON_MSG),
        time_us,
        stall_ms,
        pd.scheduler_task,
        pd.internal_errors,
        pd.internal_error_count,
        pd.internal_error_last_line,
        pd.last_mavlink_msgid,
        pd.last_mavlink_cmd,
        pd.semaphore_line,
        pd.spi_count,
        pd.i2c_count,
    };
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

void ZV_Logger::Write_WDOG(uint64_t time_us, const ZV_HAL::Util::PersistentData &last)
{
    log_WDOG pkt{};
    pkt.head1 = ZV_LOG_HEAD_BYTE1;
    pkt.head2 = ZV_LOG_HEAD_BYTE2;
    pkt.msgid = LOG_WDOG_MSG;
    pkt.time_us = time_us;
    pkt.scheduler_task = last.scheduler_task;
    pkt.internal_errors = last.internal_errors;
    pkt.internal_error_count = last.internal_error_count;
    pkt.internal_error_line = last.internal_error_last_line;
    pkt.last_mavlink_msgid = last.last_mavlink_msgid;
    pkt.last_mavlink_cmd = last.last_mavlink_cmd;
    pkt.semaphore_line = last.semaphore_line;
    pkt.fault_line = last.fault_line;
    pkt.fault_type = last.fault_type;
    pkt.fault_addr = last.fault_addr;
    pkt.fault_thd_prio = last.fault_thd_prio;
    pkt.fault_icsr = last.fault_icsr;
    pkt.fault_lr = last.fault_lr;
    // Copies the raw bytes without looking for a terminator. The length is that of the record's
    // field, so the source array must be at least as long.
    memcpy(pkt.thread_name4, last.thread_name4, sizeof(pkt.thread_name4));
    pkt.armed = last.armed ? 1 : 0;
    WriteCriticalBlock(&pkt, sizeof(pkt));
}

void ZV_Logger::Write_DLCK(uint64_t time_us, uint16_t sem_line, const char owner_name[16], uint32_t mutex)
{
    // The owner's name is not terminated when it fills the field.
    char name[16 + 1];
    // The array parameter is really a pointer, so its size is not checked: the caller must supply
    // 16 readable bytes even for a short name.
    memcpy(name, owner_name, 16);
    name[16] = '\0';
    // The format letters must match the arguments in order and width, since variadic arguments are
    // not converted to fit: 64-bit time, 16-bit line, string pointer, 32-bit mutex.
    WriteCritical("DLCK", "TimeUS,SemLine,ThdName,MtxP", "QHNI", time_us, sem_line, (const char *)name, mutex);
}

void ZV_Logger::Write_NamedValueFloat(const char *name, float value)
{
    // The names, units, multipliers and format strings each hold one entry per value, three here.
    // A new value needs an entry in all four and an argument in the same place.
    WriteStreaming("NVF", "TimeUS,Name,Value", "s#-", "F--", "QNf", ZV_HAL::micros64(), name, value);
}

void ZV_Logger::Write_NVAL(uint32_t time_boot_ms, const char *name, float value, uint8_t sysid, uint8_t compid)
{
    // Holds two times: this system's clock at writing, and the boot time in milliseconds handed in
    // by the caller along with the source's system and component ids.
    Write("NVAL", "TimeUS,TimeBootMS,Name,Value,SSys,SCom", "ss#---", "FC----", "QINfBB", ZV_HAL::micros64(),
          time_boot_ms, name, value, sysid, compid);
}

void ZV_Logger::Write_TSYN(uint8_t sysid, uint64_t rtt_us)
{
    Write("TSYN", "TimeUS,SysID,RTT", "s-s", "F-F", "QBQ", ZV_HAL::micros64(), sysid, rtt_us);
}
