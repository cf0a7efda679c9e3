/*
 * Turns the text of command-line options into checked values in the WorldConfig inside Options.
 * Handlers share one signature: they return true once the value is stored, or false with a message
 * in error. Those with compound arguments hand over to parse_home, parse_mount and parse_battery,
 * which split the text and build their result in locals, so a refused argument leaves the settings
 * as they were. Numbers pass through to_number and port numbers through parse_port, so the same
 * syntax holds across the options.
 */
#include "sim/world/WorldOptions.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include <vector>

#include "sim/rc/RCReceiver.h"

namespace zavik {
namespace world {

namespace {

// The whole text must be one finite number. strtod itself would accept "12abc" as 12 and "inf" or
// "nan" as values; the end pointer and isfinite refuse these, and errno catches overflow such as
// "1e999". On failure out keeps its old value.
bool to_number(const std::string &text, double &out)
{
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a leftover value
    // would refuse a good number.
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    if (text.empty() || *end != 0 || errno != 0 || !isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, and a stray separator reaches the caller as an empty
// item.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        const size_t at = text.find(sep, pos);
        parts.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) {
            return parts;
        }
        pos = at + 1;
    }
}

// Reads "LO:HI" with LO strictly below HI. On failure lo and hi may already be overwritten, so
// callers pass scratch variables.
bool parse_pair(const std::string &text, double &lo, double &hi)
{
    const std::vector<std::string> p = split(text, ':');
    return p.size() == 2 && to_number(p[0], lo) && to_number(p[1], hi) && lo < hi;
}

bool parse_port(const char *arg, uint8_t &port, std::string &error)
{
    double v;
    // The range is tested on the double, before the narrowing cast. "2.0" passes as port 2, while
    // "2.5" and "-1" are refused.
    if (!to_number(arg, v) || v != floor(v) || v < 0 || v >= SERIAL_OPTION_PORTS) {
        error = std::string("not a serial port number 0..") + std::to_string(SERIAL_OPTION_PORTS - 1) + ": '" +
                arg + "'";
        return false;
    }
    port = uint8_t(v);
    return true;
}

// A serial port of the board's own, not the USB port.
bool parse_board_port(const char *arg, int8_t &serial, std::string &error)
{
    uint8_t port = 0;
    if (!parse_port(arg, port, error)) {
        return false;
    }
    if (port == 0) {
        error = "serial 0 is the USB port";
        return false;
    }
    serial = int8_t(port);
    return true;
}

} // namespace

bool parse_home(const std::string &text, WorldConfig &config, std::string &error)
{
    const std::vector<std::string> p = split(text, ',');
    // The fourth slot starts as the present heading, so three values move the home and keep the
    // heading.
    double v[4] = {0, 0, 0, config.heading_deg};
    bool ok = p.size() == 3 || p.size() == 4;
    for (size_t i = 0; ok && i < p.size(); i++) {
        ok = to_number(p[i], v[i]);
    }
    // Altitude has no limit here, and the heading goes through wrap_360 instead of being refused.
    if (!ok || fabs(v[0]) > 90.0 || fabs(v[1]) > 180.0) {
        error = "expected LAT,LON,ALT[,HEADING] in degrees and metres, not '" + text + "'";
        return false;
    }
    config.home.lat_deg = v[0];
    config.home.lon_deg = v[1];
    config.home.alt_m = v[2];
    config.heading_deg = wrap_360(v[3]);
    return true;
}

bool parse_mount(const std::string &text, MountSettings &mount, std::string &error)
{
    // Work on a copy: keys not named keep their present values, and one bad item discards the
    // whole list. A key given twice takes its last value.
    MountSettings m = mount;
    for (const std::string &item : split(text, ',')) {
        const size_t eq = item.find('=');
        // Without '=' eq is npos, so the whole item becomes the key and the value is empty, which
        // the checks below refuse.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        double a = 0, b = 0;
        bool ok = true;
        if (key == "pan") {
            ok = value == "position" || value == "continuous";
            m.pan_continuous = value == "continuous";
        } else if (key == "pan_slew" || key == "tilt_slew") {
            ok = to_number(value, a) && a > 0;
            (key == "pan_slew" ? m.pan : m.tilt).slew_deg_s = a;
        } else if (key == "pan_response" || key == "tilt_response") {
            ok = to_number(value, a) && a >= 0;
            (key == "pan_response" ? m.pan : m.tilt).response_s = a;
        } else if (key == "pwm") {
            // A positive low end is enough, since parse_pair has already put the high end above
            // it. Both axes get the same pulse range.
            ok = parse_pair(value, a, b) && a > 0;
            m.pan.pwm_min_us = m.tilt.pwm_min_us = a;
            m.pan.pwm_max_us = m.tilt.pwm_max_us = b;
        } else if (key == "pan_range" || key == "tilt_range") {
            ok = parse_pair(value, a, b);
            ServoAxis &axis = key == "pan_range" ? m.pan : m.tilt;
            axis.angle_min_deg = a;
            axis.angle_max_deg = b;
        } else if (key == "pan_output" || key == "tilt_output") {
            ok = to_number(value, a) && a >= 1 && a <= 16 && a == floor(a);
            (key == "pan_output" ? m.pan_output : m.tilt_output) = uint8_t(a);
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad mount setting '" + item + "'";
            return false;
        }
    }
    mount = m;
    return true;
}

bool parse_battery(const std::string &text, WorldConfig &config, std::string &error)
{
    // Clears both kinds of battery, so "none" also undoes an earlier smart one.
    if (text == "none") {
        config.battery = false;
        config.smart_battery = false;
        return true;
    }
    // The starting values come from battery_pack even when the result goes to the smart battery.
    BatterySettings b = config.battery_pack;
    bool smart = false;
    for (const std::string &item : split(text, ',')) {
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        double a = 0;
        // "smart" is a bare word, so "smart=1" is refused; the other keys need a number. The
        // branches below then narrow ok by their own range.
        bool ok = key == "smart" ? value.empty() : to_number(value, a);
        if (key == "smart") {
            smart = true;
        } else if (key == "mah") {
            ok = ok && a > 0;
            b.capacity_mah = a;
        } else if (key == "cells") {
            ok = ok && a >= 1 && a <= 12 && a == floor(a);
            b.cells = uint8_t(a);
        } else if (key == "charge") {
            ok = ok && a >= 0 && a <= 100;
            b.charge_pct = a;
        } else if (key == "load") {
            ok = ok && a >= 0;
            b.load_a = a;
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad battery setting '" + item + "'";
            return false;
        }
    }
    // Exactly one of the two batteries is on afterwards, and only that one's settings are
    // replaced.
    config.battery = !smart;
    config.smart_battery = smart;
    (smart ? config.smart_battery_pack : config.battery_pack) = b;
    return true;
}

bool set_battery_option(Options &o, const char *arg, std::string &error)
{
    return parse_battery(arg, o.world, error);
}

bool set_home_option(Options &o, const char *arg, std::string &error)
{
    return parse_home(arg, o.world, error);
}

bool set_vehicle_option(Options &o, const char *arg, std::string &error)
{
    if (std::string(arg) == "none") {
        o.world.vehicle = false;
        return true;
    }
    // Switches the vehicle back on if an earlier option said "none".
    o.world.vehicle = true;
    return VehiclePattern::parse(arg, o.world.pattern, error);
}

bool set_vehicle_serial_option(Options &o, const char *arg, std::string &error)
{
    return parse_port(arg, o.world.vehicle_serial, error);
}

bool set_mount_option(Options &o, const char *arg, std::string &error)
{
    return parse_mount(arg, o.world.mount, error);
}

bool set_truth_option(Options &o, const char *arg, std::string &error)
{
    // An empty name in the configuration means no trace, so it cannot stand for a file.
    if (*arg == 0) {
        error = "needs a file";
        return false;
    }
    o.world.truth_file = arg;
    return true;
}

bool set_tone_wav_option(Options &o, const char *arg, std::string &error)
{
    if (*arg == 0) {
        error = "needs a file";
        return false;
    }
    o.world.tone_wav_file = arg;
    return true;
}

bool set_status_option(Options &o, const char *arg, std::string &error)
{
    double v;
    // Negative values are refused because a negative interval in the configuration selects the
    // default rate; 0 is accepted and turns the lines off.
    if (!to_number(arg, v) || v < 0) {
        error = std::string("not a number of seconds: '") + arg + "'";
        return false;
    }
    o.world.status_interval_s = v;
    return true;
}

bool set_safety_press_option(Options &o, const char *arg, std::string &error)
{
    double v;
    if (!to_number(arg, v)) {
        error = std::string("not a number of seconds: '") + arg + "'";
        return false;
    }
    o.world.safety_press_s = v;
    // The flag tells a given -1 (never press) from the field's initial -1, which stands for the
    // default time.
    o.world.safety_press_set = true;
    return true;
}

bool set_seed_option(Options &o, const char *arg, std::string &error)
{
    double v;
    // A double holds whole numbers of this size exactly, so the top value 4294967295 reaches the
    // 32-bit seed unrounded.
    if (!to_number(arg, v) || v < 0 || v > 4294967295.0 || v != floor(v)) {
        error = std::string("not a whole number: '") + arg + "'";
        return false;
    }
    o.world.seed = uint32_t(v);
    return true;
}

bool set_rc_option(Options &o, const char *arg, std::string &error)
{
    const std::string text(arg);
    const size_t at = text.find('@');
    const std::string name = text.substr(0, at);
    bool found = false;
    // Walks the protocol numbers from 0 up to SRXL2, so a protocol numbered above it would not be
    // found. Only the known names are lowered: the typed name has to be lower case already.
    for (uint8_t p = 0; p <= uint8_t(RCReceiver::Protocol::SRXL2); p++) {
        std::string known = RCReceiver::name_of(RCReceiver::Protocol(p));
        for (char &c : known) {
            c = char(tolower(c));
        }
        if (known == name) {
            o.world.rc_protocol = p;
            found = true;
        }
    }
    if (!found) {
        error = "not a receiver protocol: '" + name + "'";
        return false;
    }
    // Back to the RC input pin first, so that a port from an earlier option does not survive. With
    // "crsf@4" the name is "crsf" and the port becomes 4.
    o.world.rc_serial = -1;
    const RCReceiver::Protocol protocol = RCReceiver::Protocol(o.world.rc_protocol);
    if (at != std::string::npos) {
        uint8_t port = 0;
        if (!parse_port(text.substr(at + 1).c_str(), port, error)) {
            return false;
        }
        if (port == 0) {
            error = "serial 0 is the USB port";
            return false;
        }
        o.world.rc_serial = int8_t(port);
    } else if (protocol == RCReceiver::Protocol::CRSF || protocol == RCReceiver::Protocol::GHST ||
               protocol == RCReceiver::Protocol::SRXL2) {
        // Too fast for the pin's capture, or needing replies.
        error = name + " needs a serial port: " + name + "@N";
        return false;
    }
    // The receiver is switched on only after the protocol and its port have both passed.
    o.world.rc = true;
    return true;
}

bool set_sport_option(Options &o, const char *arg, std::string &error)
{
    return parse_board_port(arg, o.world.sport_serial, error);
}

bool set_frsky_hub_option(Options &o, const char *arg, std::string &error)
{
    return parse_board_port(arg, o.world.hub_serial, error);
}

bool set_rc_channels_option(Options &o, const char *arg, std::string &error)
{
    const std::vector<std::string> parts = split(arg, ',');
    // The upper limit keeps the loop inside the 16 elements of rc_channels.
    if (parts.empty() || parts.size() > 16) {
        error = "1 to 16 values: '" + std::string(arg) + "'";
        return false;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        double v;
        // 0 is refused here, although in the configuration it means the receiver's own centre;
        // channels past the end of the list keep what they had.
        if (!to_number(parts[i], v) || v < 800 || v > 2200) {
            error = "not a pulse width 800..2200 us: '" + parts[i] + "'";
            return false;
        }
        // Fractions are cut off: 1500.7 is stored as 1500.
        o.world.rc_channels[i] = uint16_t(v);
    }
    return true;
}

} // namespace world
} // namespace zavik
