/*
 * Acts on complete messages from the radio and hands the answers to the send callback.
 * process_message picks a handler by message id: parameter requests go through ZV_Param and end in
 * a value message, commands go through run_command and end in an acknowledgement. What touches the
 * vehicle runs through the hooks, which may be null and are tested before use. Handling is
 * synchronous, so a calibration finishes before its acknowledgement is queued.
 */
#include "ZV_Frsky_MAVliteMsgHandler.h"

#include <math.h>
#include <stdio.h>

#include "core/math/scalar.h"
#include "core/param/ZV_Param.h"

namespace {

constexpr uint32_t BOARD_OPTION_WRITE_INTERNAL_PARAMS = 1U << 2;
constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_INFO = 6;

// These values go out in the acknowledgement and follow MAVLink's command results.
enum Result : uint8_t { ACCEPTED = 0, DENIED = 2, UNSUPPORTED = 3, FAILED = 4 };

enum Command : uint16_t {
    DO_SET_MODE = 176,
    DO_FENCE_ENABLE = 207,
    PREFLIGHT_CALIBRATION = 241,
    PREFLIGHT_REBOOT_SHUTDOWN = 246,
};

} // namespace

// Handlers copy these when constructed, so a later change does not reach those that already exist.
ZV_Frsky_MAVliteMsgHandler::Hooks ZV_Frsky_MAVliteMsgHandler::_default_hooks;

void ZV_Frsky_MAVliteMsgHandler::process_message(const ZV_Frsky_MAVlite_Message &msg)
{
    switch (msg.msgid) {
    case MSG_PARAM_REQUEST_READ:
        handle_param_request_read(msg);
        break;
    case MSG_PARAM_SET:
        handle_param_set(msg);
        break;
    case MSG_COMMAND_LONG:
        handle_command_long(msg);
        break;
    default:
        break;
    }
}

// The format must hold exactly one %s, for name; text beyond 63 characters is cut.
void ZV_Frsky_MAVliteMsgHandler::send_text(uint8_t severity, const char *fmt, const char *name)
{
    if (_hooks.send_text == nullptr) {
        return;
    }
    char text[64];
    snprintf(text, sizeof(text), fmt, name);
    _hooks.send_text(severity, text);
}

void ZV_Frsky_MAVliteMsgHandler::send_param_value(const char *name)
{
    zv_var_type type;
    ZV_Param *vp = ZV_Param::find(name, &type);
    if (vp == nullptr) {
        // An unknown name is reported only as text; no value message goes out.
        send_text(SEVERITY_WARNING, "Param read failed (%s)", name);
        return;
    }
    ZV_Frsky_MAVlite_Message answer;
    answer.msgid = MSG_PARAM_VALUE;
    // The value takes bytes 0 to 3 and the name follows at 4, the same layout handle_param_set
    // reads.
    answer.set_float(vp->cast_to_float(type), 0);
    answer.set_string(name, 4);
    _send(_context, answer);
}

void ZV_Frsky_MAVliteMsgHandler::handle_param_request_read(const ZV_Frsky_MAVlite_Message &msg)
{
    char name[ZV_Frsky_MAVlite_Message::MAX_NAME + 1];
    if (!msg.get_string(name, 0)) {
        return;
    }
    send_param_value(name);
}

void ZV_Frsky_MAVliteMsgHandler::handle_param_set(const ZV_Frsky_MAVlite_Message &msg)
{
    float value;
    char name[ZV_Frsky_MAVlite_Message::MAX_NAME + 1];
    // A message shorter than 4 bytes fails at the name, whose offset then lies past its length.
    // NaN and infinity are dropped without an answer.
    if (!msg.get_float(value, 0) || !msg.get_string(name, 4) || !isfinite(value)) {
        return;
    }
    zv_var_type type;
    uint16_t flags = 0;
    ZV_Param *vp = ZV_Param::find(name, &type, &flags);
    if (vp == nullptr) {
        return;
    }
    const uint32_t options = _hooks.board_options != nullptr ? _hooks.board_options() : 0;
    const bool internal_only = (flags & ZV_PARAM_FLAG_INTERNAL_USE_ONLY) != 0;
    // The board option lifts only the internal-use restriction; a read-only parameter is refused
    // either way.
    if ((internal_only && (options & BOARD_OPTION_WRITE_INTERNAL_PARAMS) == 0) || vp->is_read_only()) {
        send_text(SEVERITY_WARNING, "Param write denied (%s)", name);
    } else {
        // The old value must be read before the write, or no change would ever be detected.
        const float old_value = vp->cast_to_float(type);
        vp->set_float(value, type);
        const bool changed = !is_equal(value, old_value);
        vp->save(changed);
        if (changed && (flags & ZV_PARAM_FLAG_ENABLE) != 0) {
            ZV_Param::invalidate_count();
        }
    }
    // This follows a refusal too, so the radio learns the value actually in force.
    send_param_value(name);
}

void ZV_Frsky_MAVliteMsgHandler::handle_command_long(const ZV_Frsky_MAVlite_Message &msg)
{
    uint16_t command;
    uint8_t count;
    if (!msg.get_uint16(command, 0) || !msg.get_uint8(count, 2)) {
        return;
    }
    // The low four bits hold the parameter count and can say up to 15; seven floats after the
    // 3-byte head fill the 31-byte payload exactly.
    count &= 0x0F;
    if (count > MAX_COMMAND_PARAMS) {
        count = MAX_COMMAND_PARAMS;
    }
    float params[MAX_COMMAND_PARAMS]{};
    for (uint8_t i = 0; i < count; i++) {
        // parameters past the received length stay 0
        const uint8_t offset = uint8_t(3 + 4 * i);
        // get_float checks only the buffer's capacity, so the received length is tested here.
        if (offset + 4 > msg.len || !msg.get_float(params[i], offset)) {
            break;
        }
    }
    ZV_Frsky_MAVlite_Message ack;
    ack.msgid = MSG_COMMAND_ACK;
    ack.set_uint16(command, 0);
    ack.set_uint8(run_command(command, params), 2);
    _send(_context, ack);
    // run_command only marks the reboot, so the acknowledgement is handed over first. It sets the
    // mark only when the reboot hook exists, which makes the call below valid.
    if (_reboot_pending) {
        _reboot_pending = false;
        _hooks.reboot();
    }
}

uint8_t ZV_Frsky_MAVliteMsgHandler::run_command(uint16_t command, const float (&params)[MAX_COMMAND_PARAMS])
{
    switch (command) {
    case DO_SET_MODE:
        return _hooks.set_mode != nullptr && _hooks.set_mode(uint8_t(params[0])) ? ACCEPTED : FAILED;
    case DO_FENCE_ENABLE:
        return UNSUPPORTED;
    case PREFLIGHT_CALIBRATION:
        // Only the barometer request is taken: third parameter 1, the first two 0. The remaining
        // parameters are not looked at.
        if (!is_zero(params[0]) || !is_zero(params[1]) || !is_equal(params[2], 1.0f) || _hooks.calibrate_baro == nullptr) {
            return FAILED;
        }
        // An armed vehicle gets DENIED here, whereas the reboot command answers FAILED in that
        // case.
        if (is_armed()) {
            return DENIED;
        }
        send_text(SEVERITY_INFO, "%s", "Updating barometer calibration");
        _hooks.calibrate_baro();
        send_text(SEVERITY_INFO, "%s", "Barometer calibration complete");
        return ACCEPTED;
    case PREFLIGHT_REBOOT_SHUTDOWN:
        if (!is_equal(params[0], 1.0f) || !is_zero(params[1]) || is_armed() || _hooks.reboot == nullptr) {
            return FAILED;
        }
        _reboot_pending = true;
        return ACCEPTED;
    default:
        return UNSUPPORTED;
    }
}
