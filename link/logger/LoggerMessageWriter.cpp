/*
 * Writes the opening records of a log in small resumable steps, so the main loop is not held up.
 * The start writer sends formats, parameters, units, multipliers and format units, then runs its
 * sub-writers for system information, mission, rally points and fence, and lastly the vehicle's
 * own messages. Each process() call picks up at the saved stage and cursor and returns early when
 * time runs out or the backend refuses a record. Callers repeat process() until the finished flag
 * is set. The backend has to be set before the sub-writers run, and reset() rewinds the whole
 * sequence.
 */
#include "link/logger/LoggerMessageWriter.h"

#include "core/frame/ZV_FWVersion.h"
#include "core/hal/ZV_HAL.h"
#include "link/logger/ZV_Logger.h"
#include "link/logger/ZV_Logger_Backend.h"

namespace {

// Time left in the main-loop pass; plenty without a scheduler.
uint16_t loop_time_available_us()
{
    const ZV_Logger *front = ZV_Logger::get_singleton();
    // With no logger or no time hook the largest 16-bit value is returned, so the test for zero
    // time left cannot hold the formats back.
    if (front == nullptr || front->hooks().time_available_usec == nullptr) {
        return UINT16_MAX;
    }
    return front->hooks().time_available_usec();
}

} // namespace

bool LoggerMessageWriter::out_of_time_for_writing_messages() const
{
    return loop_time_available_us() < MIN_LOOP_TIME_REMAINING_US;
}

/* The backend's writer. */

LoggerMessageWriter_DFLogStart::LoggerMessageWriter_DFLogStart()
{
    // This also starts the parameter walk, since reset() fetches the first parameter.
    reset();
}

// Each sub-writer writes through its own backend pointer and uses it without a null check, so all
// of them must be given the same backend here.
void LoggerMessageWriter_DFLogStart::set_logger_backend(ZV_Logger_Backend *backend)
{
    LoggerMessageWriter::set_logger_backend(backend);
    _writesysinfo.set_logger_backend(backend);
    _writeentiremission.set_logger_backend(backend);
    _writeallrallypoints.set_logger_backend(backend);
    _writeallpolyfence.set_logger_backend(backend);
}

void LoggerMessageWriter_DFLogStart::reset()
{
    _finished = false;
    _fmt_done = false;
    _params_done = false;
    _writesysinfo.reset();
    _writeentiremission.reset();
    _writeallrallypoints.reset();
    _writeallpolyfence.reset();

    _stage = Stage::FORMATS;
    _next_format_to_send = 0;
    _next_unit_to_send = 0;
    _next_multiplier_to_send = 0;
    _next_format_unit_to_send = 0;
    _param_default = log_no_value();
    // A cursor left over from the previous walk must not carry its flags into this one.
    _token = ZV_Param::ParamToken{};
    // Leaves the first parameter ready to send. A null result means there are none, and the
    // parameter stage then ends at once.
    _param = ZV_Param::first(&_token, &_type, &_param_default);
}

bool LoggerMessageWriter_DFLogStart::out_of_time_for_formats() const
{
    // The formats come first and everything else waits for them: only a pass with no time
    // left at all holds them back.
    return loop_time_available_us() == 0;
}

void LoggerMessageWriter_DFLogStart::process()
{
    if (_logger_backend == nullptr) {
        return;
    }
    // Tested once on entry. Inside the loops below only the step limit applies, while the mission
    // and rally writers test the loop time again before each item.
    if (_stage == Stage::FORMATS ? out_of_time_for_formats() : out_of_time_for_writing_messages()) {
        return;
    }
    const ZV_Logger *logger = ZV_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    const ZV_Logger &front = *logger;
    const uint32_t start_us = ZV_HAL::micros();
    // One start time serves every stage passed in this call, so falling through to the next stage
    // does not renew the allowance. With a 32-bit micros() the unsigned subtraction survives a
    // wrap: start 4294967290 and now 10 give 16.
    auto step_over = [start_us]() { return ZV_HAL::micros() - start_us > MAX_STEP_US; };

    switch (_stage) {
    case Stage::FORMATS:
        while (_next_format_to_send < front.num_types()) {
            if (step_over()) {
                return;
            }
            // A refused record leaves the index alone, so the next call offers the same format
            // again. The index moves only after success, which keeps records from being lost or
            // sent twice; the later loops follow the same rule.
            if (!_logger_backend->Write_Format(front.structure(_next_format_to_send))) {
                return;
            }
            _next_format_to_send++;
        }
        // Set only once the backend has accepted every format. The stage then falls through, so
        // leftover time in this call goes to the parameters.
        _fmt_done = true;
        _stage = Stage::PARMS;
        // fall through
    case Stage::PARMS:
        while (_param != nullptr) {
            if (step_over()) {
                return;
            }
            if (!_logger_backend->Write_Parameter(_param, _token, _type, _param_default)) {
                return;
            }
            // Cleared before each advance, so a parameter for which the walk supplies no default
            // does not inherit the one before it.
            _param_default = log_no_value();
            _param = ZV_Param::next_scalar(&_token, &_type, &_param_default);
        }
        _params_done = true;
        _stage = Stage::UNITS;
        // fall through
    case Stage::UNITS:
        while (_next_unit_to_send < front.num_units()) {
            if (step_over()) {
                return;
            }
            if (!_logger_backend->Write_Unit(front.unit(_next_unit_to_send))) {
                return;
            }
            _next_unit_to_send++;
        }
        _stage = Stage::MULTIPLIERS;
        // fall through
    case Stage::MULTIPLIERS:
        while (_next_multiplier_to_send < front.num_multipliers()) {
            if (step_over()) {
                return;
            }
            if (!_logger_backend->Write_Multiplier(front.multiplier(_next_multiplier_to_send))) {
                return;
            }
            _next_multiplier_to_send++;
        }
        _stage = Stage::FORMAT_UNITS;
        // fall through
    case Stage::FORMAT_UNITS:
        // A second walk over the same message types, with its own index because the format index
        // already stands at the end.
        while (_next_format_unit_to_send < front.num_types()) {
            if (step_over()) {
                return;
            }
            if (!_logger_backend->Write_Format_Units(front.structure(_next_format_unit_to_send))) {
                return;
            }
            _next_format_unit_to_send++;
        }
        _stage = Stage::RUNNING_SUBWRITERS;
        // fall through
    case Stage::RUNNING_SUBWRITERS:
        // Finished sub-writers are skipped, which lets one be rerun alone. After
        // writeentiremission(), for example, only the mission writer has been reset, so the other
        // three are passed over. The second test ends the call while records remain, keeping the
        // sub-writers in order.
        if (!_writesysinfo.finished()) {
            _writesysinfo.process();
            if (!_writesysinfo.finished()) {
                return;
            }
        }
        if (!_writeentiremission.finished()) {
            _writeentiremission.process();
            if (!_writeentiremission.finished()) {
                return;
            }
        }
        if (!_writeallrallypoints.finished()) {
            _writeallrallypoints.process();
            if (!_writeallrallypoints.finished()) {
                return;
            }
        }
        if (!_writeallpolyfence.finished()) {
            _writeallpolyfence.process();
            if (!_writeallpolyfence.finished()) {
                return;
            }
        }
        _stage = Stage::VEHICLE_MESSAGES;
        // fall through
    case Stage::VEHICLE_MESSAGES: {
        const ZV_Logger::vehicle_startup_message_Writer writer = front.vehicle_message_writer();
        if (writer) {
            // The vehicle writes its records in one go: wait for room for them.
            if (_logger_backend->bufferspace_available() < 200) {
                return;
            }
            writer();
        }
        _stage = Stage::DONE;
        break;
    }
    case Stage::DONE:
        break;
    }
    _finished = true;
}

// Requests that the mission be written again, and is accepted only when the whole start sequence
// is done. On false nothing has changed and the caller must ask again; on true the records go out
// through later process() calls.
bool LoggerMessageWriter_DFLogStart::writeentiremission()
{
    if (_stage != Stage::DONE) {
        return false;
    }
    // Going back to this stage rather than to the formats keeps formats, parameters and units from
    // being sent again.
    _stage = Stage::RUNNING_SUBWRITERS;
    _finished = false;
    _writeentiremission.reset();
    return true;
}

// Works like writeentiremission(), for the rally points. The two cannot overlap: while a mission
// rerun is in progress the stage is not DONE, so this returns false.
bool LoggerMessageWriter_DFLogStart::writeallrallypoints()
{
    if (_stage != Stage::DONE) {
        return false;
    }
    _stage = Stage::RUNNING_SUBWRITERS;
    _finished = false;
    _writeallrallypoints.reset();
    return true;
}

/* System information. */

void LoggerMessageWriter_WriteSysInfo::reset()
{
    _finished = false;
    _stage = Stage::FIRMWARE_STRING;
}

// Each stage sends at most one message and is retried from its start if refused. The loop time is
// not tested here; the owner does that before calling.
void LoggerMessageWriter_WriteSysInfo::process()
{
    const ZV_FWVersion &fw = ZV::fwversion();
    const ZV_Logger *front = ZV_Logger::get_singleton();

    switch (_stage) {
    case Stage::FIRMWARE_STRING:
        if (!_logger_backend->Write_Message(fw.fw_string)) {
            return;
        }
        _stage = Stage::GIT_VERSIONS;
        // fall through
    case Stage::GIT_VERSIONS:
        // Without an OS name this stage sends nothing. Middleware, when present, shares a single
        // message with the OS, so a retry cannot repeat half of the pair.
        if (fw.os_name != nullptr) {
            bool ok;
            if (fw.middleware_name != nullptr) {
                ok = _logger_backend->Write_MessageF("%s: %s %s: %s", fw.middleware_name, fw.middleware_hash_str,
                                                     fw.os_name, fw.os_hash_str);
            } else {
                ok = _logger_backend->Write_MessageF("%s: %s", fw.os_name, fw.os_hash_str);
            }
            if (!ok) {
                return;
            }
        }
        _stage = Stage::VER;
        // fall through
    case Stage::VER:
        if (!_logger_backend->Write_VER()) {
            return;
        }
        _stage = Stage::SYSTEM_ID;
        // fall through
    case Stage::SYSTEM_ID: {
        char sysid[50];
        if (hal.util->get_system_id(sysid)) {
            // Terminates the text even if all 50 bytes were filled.
            sysid[sizeof(sysid) - 1] = '\0';
            if (!_logger_backend->Write_Message(sysid)) {
                return;
            }
        }
        _stage = Stage::PARAM_SPACE_USED;
    }
        // fall through
    case Stage::PARAM_SPACE_USED: {
        uint32_t used = 0;
        uint32_t size = 0;
        // The hook is optional, and when it is absent or returns false the message is left out
        // without holding up the later stages.
        if (front != nullptr && front->hooks().param_space != nullptr &&
            front->hooks().param_space(used, size)) {
            if (!_logger_backend->Write_MessageF("Param space used: %u/%u", unsigned(used), unsigned(size))) {
                return;
            }
        }
        _stage = Stage::RC_PROTOCOL;
    }
        // fall through
    case Stage::RC_PROTOCOL: {
        const char *prot = hal.rcin != nullptr ? hal.rcin->protocol() : nullptr;
        // This message is sent in every case, with "None" when there is no receiver driver or it
        // names no protocol.
        if (!_logger_backend->Write_MessageF("RC Protocol: %s", prot != nullptr ? prot : "None")) {
            return;
        }
        _stage = Stage::RC_OUTPUT;
    }
        // fall through
    case Stage::RC_OUTPUT: {
        char banner[50];
        if (hal.rcout != nullptr && hal.rcout->get_output_mode_banner(banner, sizeof(banner))) {
            banner[sizeof(banner) - 1] = '\0';
            if (!_logger_backend->Write_Message(banner)) {
                return;
            }
        }
        break;
    }
    }
    // The stage stays at RC_OUTPUT, so this flag alone tells the owner not to call again.
    _finished = true;
}

/* The stored mission. */

void LoggerMessageWriter_WriteEntireMission::reset()
{
    _finished = false;
    _stage = Stage::WRITE_NEW_MISSION_MESSAGE;
    _mission_number_to_send = 0;
}

void LoggerMessageWriter_WriteEntireMission::process()
{
    const ZV_Logger *front = ZV_Logger::get_singleton();
    const ZV_Logger_MissionSource *mission = front != nullptr ? front->mission_source() : nullptr;
    // Having no mission source counts as finished; otherwise the owner would wait on this writer
    // forever.
    if (mission == nullptr) {
        _finished = true;
        return;
    }
    switch (_stage) {
    case Stage::WRITE_NEW_MISSION_MESSAGE:
        if (!_logger_backend->Write_Message("New mission")) {
            return;
        }
        _stage = Stage::WRITE_MISSION_ITEMS;
        // fall through
    case Stage::WRITE_MISSION_ITEMS: {
        // Read afresh on each call, so a mission that changes length between calls is sent up to
        // its current end.
        const uint16_t total = mission->num_commands();
        while (_mission_number_to_send < total) {
            if (out_of_time_for_writing_messages()) {
                return;
            }
            mavlink_mission_item_int_t item{};
            // An unreadable command is skipped but still counted. With 5 commands and number 2
            // unreadable, four records go out, each giving a total of 5. A refused write keeps the
            // index, and the command is read again next time.
            if (mission->read_command(_mission_number_to_send, item)) {
                if (!_logger_backend->Write_Mission_Cmd(total, item)) {
                    return;
                }
            }
            _mission_number_to_send++;
        }
        _stage = Stage::DONE;
    }
        // fall through
    case Stage::DONE:
        break;
    }
    _finished = true;
}

/* Rally points. */

void LoggerMessageWriter_WriteAllRallyPoints::reset()
{
    _finished = false;
    _stage = Stage::WRITE_NEW_RALLY_MESSAGE;
    _rally_number_to_send = 0;
}

void LoggerMessageWriter_WriteAllRallyPoints::process()
{
    const ZV_Logger *front = ZV_Logger::get_singleton();
    const ZV_Logger_RallySource *rally = front != nullptr ? front->rally_source() : nullptr;
    // As with the mission, a missing source finishes the writer so that the sequence can move on.
    if (rally == nullptr) {
        _finished = true;
        return;
    }
    switch (_stage) {
    case Stage::WRITE_NEW_RALLY_MESSAGE:
        if (!_logger_backend->Write_Message("New rally")) {
            return;
        }
        _stage = Stage::WRITE_ALL_RALLY_POINTS;
        // fall through
    case Stage::WRITE_ALL_RALLY_POINTS: {
        const uint8_t total = rally->num_points();
        while (_rally_number_to_send < total) {
            if (out_of_time_for_writing_messages()) {
                return;
            }
            int32_t lat = 0;
            int32_t lng = 0;
            int16_t alt = 0;
            uint8_t flags = 0;
            if (rally->read_point(_rally_number_to_send, lat, lng, alt, flags)) {
                // The record carries the point's own index, so gaps stay visible: with 3 points
                // and number 1 unreadable, records 0 and 2 are written, both with a total of 3.
                if (!_logger_backend->Write_RallyPoint(total, _rally_number_to_send, lat, lng, alt, flags)) {
                    return;
                }
            }
            _rally_number_to_send++;
        }
        _stage = Stage::DONE;
    }
        // fall through
    case Stage::DONE:
        break;
    }
    _finished = true;
}

/* Fence: never present here. */

void LoggerMessageWriter_Write_Polyfence::reset()
{
    _finished = false;
    _stage = Stage::WRITE_NEW_FENCE_MESSAGE;
    _fence_number_to_send = 0;
}

// Finishes on the first call without writing anything, so the owner goes on to the vehicle
// messages in the same pass.
void LoggerMessageWriter_Write_Polyfence::process()
{
    _stage = Stage::DONE;
    _finished = true;
}
