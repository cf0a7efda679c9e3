// Conversion between mission commands and the MAVLink mission items.
#include <math.h>
#include <string.h>

#include <limits>

#include "core/math/scalar.h"
#include "link/mission/ZV_Mission.h"

namespace {

// Where a packed field comes from in the item, and how it is stored.
enum class Src : uint8_t { P1, P2, P3, P4, X, Y, Z };
// The kind fixes both the bytes taken and the limits applied: U8 and I8 take one byte, U16 and I16
// two, F32 four. pack_field() and unpack_field() must cover the same kinds, or a packed value
// would not read back.
enum class Kind : uint8_t { U8, I8, U16, I16, F32 };

// Offsets within one command must leave room for the width before them: command 178 puts a U8 at 0
// and F32 fields at 1 and 5. Moving an offset changes what records packed earlier mean.
struct Field {
    Src src;
    Kind kind;
    uint8_t ofs;
};

// count must match the hand-written list. Slots of fields that are not listed are
// zero-initialised, which reads as P1, U8, offset 0, so looping past count would overwrite byte 0
// of the content.
struct Packing {
    uint16_t id;
    uint8_t count;
    Field fields[7];
};

// Commands whose parameters are packed into the content record as they are.
const Packing packings[] = {
    {83, 3, {{Src::P1, Kind::F32, 0}, {Src::P2, Kind::F32, 4}, {Src::P3, Kind::U8, 8}}},
    {213, 3, {{Src::P1, Kind::F32, 0}, {Src::P2, Kind::F32, 4}, {Src::P3, Kind::U8, 8}}},
    {93, 4, {{Src::P1, Kind::F32, 0}, {Src::P2, Kind::I8, 4}, {Src::P3, Kind::I8, 5}, {Src::P4, Kind::I8, 6}}},
    {112, 1, {{Src::P1, Kind::F32, 0}}},
    {114, 1, {{Src::P1, Kind::F32, 0}}},
    {115, 4, {{Src::P1, Kind::F32, 0}, {Src::P2, Kind::F32, 4}, {Src::P3, Kind::I8, 8}, {Src::P4, Kind::U8, 9}}},
    {177, 2, {{Src::P1, Kind::U16, 0}, {Src::P2, Kind::I16, 2}}},
    {178, 3, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::F32, 1}, {Src::P3, Kind::F32, 5}}},
    {181, 2, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::U8, 1}}},
    {182, 3, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::I16, 1}, {Src::P3, Kind::F32, 3}}},
    {183, 2, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::U16, 1}}},
    {184, 4, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::U16, 1}, {Src::P3, Kind::I16, 3}, {Src::P4, Kind::F32, 5}}},
    {202, 7, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::U16, 1}, {Src::P3, Kind::U8, 3}, {Src::P4, Kind::U16, 4},
              {Src::X, Kind::U8, 6}, {Src::Y, Kind::U8, 7}, {Src::Z, Kind::F32, 8}}},
    {203, 6, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::U8, 1}, {Src::P3, Kind::I8, 2}, {Src::P4, Kind::U8, 3},
              {Src::X, Kind::U8, 4}, {Src::Y, Kind::U8, 5}}},
    {205, 3, {{Src::P1, Kind::F32, 0}, {Src::P2, Kind::F32, 4}, {Src::P3, Kind::F32, 8}}},
    {206, 2, {{Src::P1, Kind::F32, 0}, {Src::P3, Kind::U8, 4}}},
    {217, 3, {{Src::P2, Kind::F32, 0}, {Src::P3, Kind::F32, 4}, {Src::P4, Kind::F32, 8}}},
    {222, 3, {{Src::P2, Kind::F32, 0}, {Src::P3, Kind::F32, 4}, {Src::P4, Kind::F32, 8}}},
    {218, 2, {{Src::P1, Kind::U16, 0}, {Src::P2, Kind::U8, 2}}},
    {531, 2, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::F32, 1}}},
    {532, 2, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::F32, 1}}},
    {534, 3, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::U8, 1}, {Src::P3, Kind::U8, 2}}},
    {600, 1, {{Src::P1, Kind::U16, 0}}},
    {601, 2, {{Src::P1, Kind::U16, 0}, {Src::P2, Kind::I16, 2}}},
    {1000, 6, {{Src::P1, Kind::I8, 0}, {Src::P2, Kind::I16, 1}, {Src::P3, Kind::I8, 3}, {Src::P4, Kind::I8, 4},
               {Src::X, Kind::U8, 5}, {Src::Z, Kind::U8, 6}}},
    {2000, 4, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::F32, 1}, {Src::P3, Kind::U16, 5}, {Src::P4, Kind::U16, 7}}},
    {2500, 1, {{Src::P1, Kind::U8, 0}}},
    {2501, 1, {{Src::P1, Kind::U8, 0}}},
    {3000, 1, {{Src::P1, Kind::U8, 0}}},
    {42600, 4, {{Src::P1, Kind::U8, 0}, {Src::P2, Kind::U8, 1}, {Src::P3, Kind::F32, 2}, {Src::P4, Kind::F32, 6}}},
    {42703, 5, {{Src::P1, Kind::U16, 0}, {Src::P2, Kind::I16, 2}, {Src::P3, Kind::I8, 4}, {Src::P4, Kind::I16, 5},
                {Src::X, Kind::I16, 7}}},
};

// Commands whose first parameter is kept as p1 (and the rest, if any, in a location).
const uint16_t p1_commands[] = {16, 22, 30, 82, 92, 179, 193, 194, 201, 207, 208, 210, 212, 215, 216, 2001};
// Commands with nothing but a location, or nothing at all.
const uint16_t bare_commands[] = {20, 84, 189, 191};

// Returns a pointer into the constant table, so the caller has nothing to free. Null is an
// ordinary answer: it sends both converters on to the id lists and then to their switch.
const Packing *find_packing(uint16_t id)
{
    for (const Packing &p : packings) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

// The array length is deduced from the argument, so an id can be added to a list without keeping a
// separate count in step.
template <size_t N>
bool listed(const uint16_t (&list)[N], uint16_t id)
{
    for (uint16_t v : list) {
        if (v == id) {
            return true;
        }
    }
    return false;
}

// Truncates toward zero like a cast, but saturates where a cast would be undefined.
template <typename T>
T saturate(float v)
{
    // NaN fails both range comparisons below and would reach the cast, so it is settled first.
    if (isnan(v)) {
        return 0;
    }
    const float lo = float(std::numeric_limits<T>::min());
    // For int32_t this limit rounds up to 2147483648.0 as a float, which is why the test below is
    // >=: that value must not reach the cast, while the next float down, 2147483520, still fits.
    // For uint8_t, 300 gives 255, -4 gives 0 and 3.9 gives 3.
    const float hi = float(std::numeric_limits<T>::max());
    if (v <= lo) {
        return std::numeric_limits<T>::min();
    }
    if (v >= hi) {
        return std::numeric_limits<T>::max();
    }
    return T(v);
}

float source_value(const mavlink_mission_item_int_t &p, Src src)
{
    switch (src) {
    case Src::P1: return p.param1;
    case Src::P2: return p.param2;
    case Src::P3: return p.param3;
    case Src::P4: return p.param4;
    // An integer beyond 2^24 may be rounded here. The table keeps X and Y in U8 or I16 fields,
    // which saturate long before that, so the rounding cannot show in a packed value.
    case Src::X: return float(p.x);
    case Src::Y: return float(p.y);
    case Src::Z: return p.z;
    }
    return 0.0f;
}

void set_source(mavlink_mission_item_int_t &p, Src src, float v)
{
    switch (src) {
    case Src::P1: p.param1 = v; break;
    case Src::P2: p.param2 = v; break;
    case Src::P3: p.param3 = v; break;
    case Src::P4: p.param4 = v; break;
    // A plain cast is enough because the table's X and Y fields are U8 or I16, and such values
    // always fit int32_t. An F32 field for X or Y would need saturate() here.
    case Src::X: p.x = int32_t(v); break;
    case Src::Y: p.y = int32_t(v); break;
    case Src::Z: p.z = v; break;
    }
}

// Writes just the bytes of this one field, so the fields of a command can be packed in any order.
// Integer kinds lose their fraction and are limited to their range; F32 is stored bit for bit.
void pack_field(uint8_t *c, const Field &f, float v)
{
    switch (f.kind) {
    case Kind::U8: c[f.ofs] = saturate<uint8_t>(v); break;
    case Kind::I8: c[f.ofs] = uint8_t(saturate<int8_t>(v)); break;
    case Kind::U16: {
        const uint16_t u = saturate<uint16_t>(v);
        // Copied rather than assigned through a pointer because offsets may be odd: command 183
        // has its U16 at byte 1.
        memcpy(&c[f.ofs], &u, 2);
        break;
    }
    case Kind::I16: {
        const int16_t i = saturate<int16_t>(v);
        memcpy(&c[f.ofs], &i, 2);
        break;
    }
    case Kind::F32: memcpy(&c[f.ofs], &v, 4); break;
    }
}

float unpack_field(const uint8_t *c, const Field &f)
{
    switch (f.kind) {
    case Kind::U8: return float(c[f.ofs]);
    // The cast to int8_t restores the sign: a stored -5 is the byte 251 and would otherwise come
    // back as 251.
    case Kind::I8: return float(int8_t(c[f.ofs]));
    case Kind::U16: {
        uint16_t u;
        memcpy(&u, &c[f.ofs], 2);
        return float(u);
    }
    case Kind::I16: {
        int16_t i;
        memcpy(&i, &c[f.ofs], 2);
        return float(i);
    }
    case Kind::F32: {
        float v;
        memcpy(&v, &c[f.ofs], 4);
        return v;
    }
    }
    return 0.0f;
}

// NAV_ATTITUDE_TIME's limits: an angle outside its range is stored as 0.
float within_or_zero(float v, float lo, float hi)
{
    // NaN fails both comparisons and therefore also gives 0.
    return (v >= lo && v <= hi) ? v : 0.0f;
}

// Reports the first parameter that fails, in order 1 to 4. Infinity is refused in all four; NaN
// passes just for the commands named below, and code that reads such a parameter has to expect it.
// The position fields are left to item_location().
MAV_MISSION_RESULT check_params(const mavlink_mission_item_int_t &p)
{
    if (!isfinite(p.param1)) {
        return MAV_MISSION_INVALID_PARAM1;
    }
    if (!isfinite(p.param2)) {
        return MAV_MISSION_INVALID_PARAM2;
    }
    const bool nan_p3_ok = p.command == MAV_CMD_NAV_VTOL_LAND;
    if (isinf(p.param3) || (isnan(p.param3) && !nan_p3_ok)) {
        return MAV_MISSION_INVALID_PARAM3;
    }
    const bool nan_p4_ok = p.command == MAV_CMD_NAV_WAYPOINT || p.command == MAV_CMD_NAV_LAND ||
                           p.command == MAV_CMD_NAV_TAKEOFF || p.command == MAV_CMD_NAV_VTOL_TAKEOFF ||
                           p.command == MAV_CMD_NAV_VTOL_LAND;
    if (isinf(p.param4) || (isnan(p.param4) && !nan_p4_ok)) {
        return MAV_MISSION_INVALID_PARAM4;
    }
    return MAV_MISSION_ACCEPTED;
}

// Fills in position, altitude and frame flags and leaves the loiter flags alone, since the caller
// sets those beforehand. On an error loc may already be partly written, so the result must be
// checked before the command is used.
MAV_MISSION_RESULT item_location(const mavlink_mission_item_int_t &p, Location &loc)
{
    if (!check_lat(p.x)) {
        return MAV_MISSION_INVALID_PARAM5_X;
    }
    if (!check_lng(p.y)) {
        return MAV_MISSION_INVALID_PARAM6_Y;
    }
    // NaN needs its own test because it would fail the >= comparison and pass. Infinity is caught
    // by the limit, which also keeps the scaled altitude below 8300000, well inside int32_t.
    if (isnan(p.z) || fabsf(p.z) >= 83000.0f) {
        return MAV_MISSION_INVALID_PARAM7;
    }
    loc.lat = p.x;
    loc.lng = p.y;
    // Altitude is kept in hundredths and cut toward zero: 12.5 becomes 1250.
    loc.alt = int32_t(p.z * 100.0f);
    switch (p.frame) {
    case MAV_FRAME_GLOBAL:
    case MAV_FRAME_MISSION:
    case MAV_FRAME_GLOBAL_INT:
        loc.relative_alt = 0;
        break;
    case MAV_FRAME_GLOBAL_RELATIVE_ALT:
    case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
        loc.relative_alt = 1;
        break;
    case MAV_FRAME_GLOBAL_TERRAIN_ALT:
    case MAV_FRAME_GLOBAL_TERRAIN_ALT_INT:
        // A terrain altitude carries both flags. mission_cmd_to_mavlink_int() relies on this
        // pairing and refuses terrain_alt without relative_alt.
        loc.relative_alt = 1;
        loc.terrain_alt = 1;
        break;
    default:
        return MAV_MISSION_UNSUPPORTED_FRAME;
    }
    return MAV_MISSION_ACCEPTED;
}

} // namespace

// Besides choosing which commands get a location, this list decides how x and y are read: as
// scaled degrees for these ids, as plain numbers for the rest. A command with an entry in packings
// must stay out of it, because its x and y may be packed as ordinary parameters.
bool ZV_Mission::stored_in_location(uint16_t id)
{
    switch (id) {
    case MAV_CMD_NAV_WAYPOINT:
    case MAV_CMD_NAV_LOITER_UNLIM:
    case MAV_CMD_NAV_LOITER_TURNS:
    case MAV_CMD_NAV_LOITER_TIME:
    case MAV_CMD_NAV_LAND:
    case MAV_CMD_NAV_TAKEOFF:
    case MAV_CMD_NAV_CONTINUE_AND_CHANGE_ALT:
    case MAV_CMD_NAV_LOITER_TO_ALT:
    case MAV_CMD_NAV_SPLINE_WAYPOINT:
    case MAV_CMD_NAV_VTOL_TAKEOFF:
    case MAV_CMD_NAV_VTOL_LAND:
    case MAV_CMD_NAV_GUIDED_ENABLE:
    case MAV_CMD_NAV_PAYLOAD_PLACE:
    case MAV_CMD_DO_SET_HOME:
    case MAV_CMD_DO_LAND_START:
    case MAV_CMD_DO_GO_AROUND:
    case MAV_CMD_DO_SET_ROI:
        return true;
    default:
        return false;
    }
}

bool ZV_Mission::is_nav_cmd(const Mission_Command &cmd)
{
    // Tells the commands that end a walk in advance_current_nav_cmd() from those passed on the
    // way. Ids below 96 count as navigation; 213, 42702 and 42703 lie outside that range and are
    // named one by one.
    return cmd.id < 96 || cmd.id == 213 || cmd.id == 42702 || cmd.id == 42703;
}

bool ZV_Mission::is_landing_type_cmd(uint16_t id)
{
    return id == MAV_CMD_NAV_LAND || id == MAV_CMD_NAV_VTOL_LAND || id == MAV_CMD_DO_PARACHUTE;
}

bool ZV_Mission::is_takeoff_type_cmd(uint16_t id)
{
    return id == MAV_CMD_NAV_TAKEOFF || id == MAV_CMD_NAV_VTOL_TAKEOFF;
}

MAV_MISSION_RESULT ZV_Mission::mavlink_int_to_mission_cmd(const mavlink_mission_item_int_t &packet,
                                                          Mission_Command &cmd)
{
    // Starting from a fresh record keeps leftovers of an earlier command out of the fields and
    // bytes that this one does not set. Index and id are filled in before any check, so they are
    // present even when the item is refused.
    cmd = Mission_Command();
    cmd.index = packet.seq;
    cmd.id = packet.command;
    const MAV_MISSION_RESULT params = check_params(packet);
    if (params != MAV_MISSION_ACCEPTED) {
        return params;
    }
    uint8_t *c = cmd.content.bytes;
    Location &loc = cmd.content.location;
    const uint16_t id = packet.command;
    if (id == 0 || id == 1) {
        return MAV_MISSION_INVALID;
    }
    // The lookup goes from the packing table to the p1 list, the bare list and then the switch,
    // and the reverse conversion follows the same order. A table entry serves both directions at
    // once; a case in the switch needs its counterpart there.
    if (const Packing *p = find_packing(id)) {
        for (uint8_t i = 0; i < p->count; i++) {
            const Field &f = p->fields[i];
            float v = source_value(packet, f.src);
            // Range checks come before packing because saturation would keep a wrong angle: a
            // second parameter of 200 becomes 0 here instead of being stored as 200.
            if (id == 42703) {
                switch (f.src) {
                case Src::P2: v = within_or_zero(v, -180.0f, 180.0f); break;
                case Src::P3: v = within_or_zero(v, -90.0f, 90.0f); break;
                case Src::P4: v = within_or_zero(v, -180.0f, 360.0f); break;
                default: break;
                }
            }
            pack_field(c, f, v);
        }
        // The packing of these two commands starts at P2, so the first parameter travels in p1 and
        // is put back from there on the way out.
        if (id == 217 || id == 222) {
            cmd.p1 = saturate<uint16_t>(packet.param1);
        }
    } else if (listed(p1_commands, id)) {
        cmd.p1 = saturate<uint16_t>(packet.param1);
    } else if (listed(bare_commands, id)) {
        // Nothing beyond the location.
    } else {
        switch (id) {
        case MAV_CMD_NAV_LOITER_UNLIM:
            // The sign moves into loiter_ccw because p1 is unsigned: -80 is kept as p1 = 80 with
            // the flag set.
            cmd.p1 = saturate<uint16_t>(fabsf(packet.param3));
            loc.loiter_ccw = packet.param3 < 0.0f;
            break;
        case MAV_CMD_NAV_LOITER_TURNS: {
            uint16_t turns;
            // A fraction of a turn is stored in 256ths and marked with bit 2: 0.5 becomes 128 and
            // reads back as 128 / 256 = 0.5. From 1 upward whole turns are kept, so 2.7 becomes 2.
            if (packet.param1 > 0.0f && packet.param1 < 1.0f) {
                turns = saturate<uint16_t>(packet.param1 * 256.0f);
                cmd.type_specific_bits |= 2U;
            } else {
                turns = saturate<uint16_t>(packet.param1);
            }
            turns = turns > 255 ? 255 : turns;
            float radius = fabsf(packet.param3);
            // The radius has one byte, so larger values are stored in tens and marked with bit 1:
            // 400 becomes 40, and 1234 becomes 123 and reads back as 1230. The largest radius that
            // can be kept is 2550.
            if (radius > 255.0f) {
                radius = radius / 10.0f;
                cmd.type_specific_bits |= 1U;
            }
            const uint16_t r = saturate<uint16_t>(radius);
            // Turns go into the low byte and radius into the high byte, both capped at 255 so
            // neither spills into the other: 3 turns and a stored radius of 40 give 40 * 256 + 3 =
            // 10243.
            cmd.p1 = uint16_t(turns | ((r > 255 ? 255 : r) << 8));
            loc.loiter_ccw = packet.param3 < 0.0f;
            loc.loiter_xtrack = packet.param4 > 0.0f;
            break;
        }
        case MAV_CMD_NAV_LOITER_TIME:
            cmd.p1 = saturate<uint16_t>(packet.param1);
            loc.loiter_ccw = packet.param3 < 0.0f;
            loc.loiter_xtrack = packet.param4 > 0.0f;
            break;
        case MAV_CMD_NAV_LAND:
            cmd.p1 = saturate<uint16_t>(packet.param1);
            // check_params() lets NaN through for this command; the flag then keeps its initial
            // value.
            if (!isnan(packet.param4)) {
                loc.loiter_ccw = packet.param4 <= -FLT_EPSILON;
            }
            break;
        case MAV_CMD_NAV_LOITER_TO_ALT:
            cmd.p1 = saturate<uint16_t>(fabsf(packet.param2));
            loc.loiter_ccw = packet.param2 < 0.0f;
            loc.loiter_xtrack = packet.param4 > 0.0f;
            break;
        case MAV_CMD_NAV_VTOL_LAND:
            // Limited to 8 bits although p1 is wider, so 300 is stored as 255.
            cmd.p1 = saturate<uint8_t>(packet.param1);
            break;
        case MAV_CMD_DO_ENGINE_CONTROL: {
            c[0] = packet.param1 > 0.0f ? 1 : 0;
            c[1] = packet.param2 > 0.0f ? 1 : 0;
            // Kept in hundredths in two bytes: 3.5 becomes 350, a negative value becomes 0 and
            // anything above 655.35 is cut to that.
            const uint16_t height_delay_cs = saturate<uint16_t>(packet.param3 * 100.0f);
            memcpy(&c[2], &height_delay_cs, 2);
            // Just the lowest bit counts: 3 gives 1, but 2 gives 0.
            c[4] = (saturate<uint32_t>(packet.param4) & 1U) ? 1 : 0;
            break;
        }
        default:
            return MAV_MISSION_UNSUPPORTED;
        }
    }
    // Runs last, after the loiter flags are set, and its result becomes the result of the whole
    // conversion.
    if (stored_in_location(id)) {
        return item_location(packet, loc);
    }
    return MAV_MISSION_ACCEPTED;
}

bool ZV_Mission::mission_cmd_to_mavlink_int(const Mission_Command &cmd, mavlink_mission_item_int_t &packet)
{
    // Clearing first means that parameters a command does not use go out as 0. The target ids and
    // the mission type also stay 0 unless the caller fills them in.
    memset(&packet, 0, sizeof(packet));
    packet.seq = cmd.index;
    packet.command = cmd.id;
    packet.frame = MAV_FRAME_GLOBAL;
    packet.current = 0;
    packet.autocontinue = 1;
    const uint8_t *c = cmd.content.bytes;
    const Location &loc = cmd.content.location;
    const uint16_t id = cmd.id;
    if (const Packing *p = find_packing(id)) {
        for (uint8_t i = 0; i < p->count; i++) {
            set_source(packet, p->fields[i].src, unpack_field(c, p->fields[i]));
        }
        if (id == 217 || id == 222) {
            packet.param1 = float(cmd.p1);
        }
    } else if (listed(p1_commands, id) || id == MAV_CMD_NAV_VTOL_LAND) {
        // The VTOL landing is named here because just its import differs, through the 8-bit limit;
        // going out it is p1 like the others.
        packet.param1 = float(cmd.p1);
    } else if (listed(bare_commands, id)) {
        // Nothing beyond the location.
    } else {
        switch (id) {
        case MAV_CMD_NAV_LOITER_UNLIM:
            packet.param3 = loc.loiter_ccw ? -float(cmd.p1) : float(cmd.p1);
            break;
        case MAV_CMD_NAV_LOITER_TURNS: {
            // Undoes the packing of the import: p1 = 10243 splits into 3 turns and a radius of 40,
            // and the marker bits then tell whether to divide the turns by 256 or multiply the
            // radius by 10.
            const float turns = float(cmd.p1 & 0xFF);
            packet.param1 = (cmd.type_specific_bits & 2U) ? turns / 256.0f : turns;
            float radius = float(cmd.p1 >> 8);
            radius = (cmd.type_specific_bits & 1U) ? radius * 10.0f : radius;
            packet.param3 = loc.loiter_ccw ? -radius : radius;
            packet.param4 = loc.loiter_xtrack ? 1.0f : 0.0f;
            break;
        }
        case MAV_CMD_NAV_LOITER_TIME:
            packet.param1 = float(cmd.p1);
            // Only the direction was kept on import, so a radius of -80 comes back as -1.
            packet.param3 = loc.loiter_ccw ? -1.0f : 1.0f;
            packet.param4 = loc.loiter_xtrack ? 1.0f : 0.0f;
            break;
        case MAV_CMD_NAV_LAND:
            packet.param1 = float(cmd.p1);
            packet.param4 = loc.loiter_ccw ? -1.0f : 1.0f;
            break;
        case MAV_CMD_NAV_LOITER_TO_ALT:
            packet.param2 = loc.loiter_ccw ? -float(cmd.p1) : float(cmd.p1);
            packet.param4 = loc.loiter_xtrack ? 1.0f : 0.0f;
            break;
        case MAV_CMD_DO_ENGINE_CONTROL: {
            uint16_t height_delay_cs;
            memcpy(&height_delay_cs, &c[2], 2);
            packet.param1 = c[0] ? 1.0f : 0.0f;
            packet.param2 = c[1] ? 1.0f : 0.0f;
            packet.param3 = float(height_delay_cs) * 0.01f;
            packet.param4 = c[4] ? 1.0f : 0.0f;
            break;
        }
        default:
            // The packet already holds the sequence number and id at this point, so the caller
            // must go by the return value and not by the packet's contents.
            return false;
        }
    }
    if (stored_in_location(id)) {
        packet.x = loc.lat;
        packet.y = loc.lng;
        packet.z = float(loc.alt) * 0.01f;
        if (loc.relative_alt) {
            // The import accepts plain and INT frames alike and does not record which was used, so
            // an item that came in with an INT frame goes out with the plain one.
            packet.frame = loc.terrain_alt ? MAV_FRAME_GLOBAL_TERRAIN_ALT : MAV_FRAME_GLOBAL_RELATIVE_ALT;
        } else if (loc.terrain_alt) {
            // item_location() does not produce terrain without relative, and there is no frame
            // here to express it.
            return false;
        }
    }
    return true;
}

MAV_MISSION_RESULT ZV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(const mavlink_mission_item_t &packet,
                                                                        mavlink_mission_item_int_t &mav_cmd)
{
    mav_cmd.param1 = packet.param1;
    mav_cmd.param2 = packet.param2;
    mav_cmd.param3 = packet.param3;
    mav_cmd.param4 = packet.param4;
    mav_cmd.z = packet.z;
    mav_cmd.seq = packet.seq;
    mav_cmd.command = packet.command;
    mav_cmd.target_system = packet.target_system;
    mav_cmd.target_component = packet.target_component;
    mav_cmd.frame = packet.frame;
    mav_cmd.current = packet.current;
    mav_cmd.autocontinue = packet.autocontinue;
    mav_cmd.mission_type = packet.mission_type;
    if (stored_in_location(packet.command)) {
        // Checked before scaling: a value beyond the range has no integer form.
        if (!check_lat(packet.x)) {
            return MAV_MISSION_INVALID_PARAM5_X;
        }
        if (!check_lng(packet.y)) {
            return MAV_MISSION_INVALID_PARAM6_Y;
        }
        // A float has about seven digits, so precision is limited by the incoming message: near
        // 47.5 degrees the scaled value, 475000000, moves in steps of 32.
        mav_cmd.x = int32_t(packet.x * 1.0e7f);
        mav_cmd.y = int32_t(packet.y * 1.0e7f);
    } else {
        // Here x and y are ordinary numbers without a range check, so they are saturated instead
        // of cast.
        mav_cmd.x = saturate<int32_t>(packet.x);
        mav_cmd.y = saturate<int32_t>(packet.y);
    }
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT ZV_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(const mavlink_mission_item_int_t &item_int,
                                                                        mavlink_mission_item_t &item)
{
    item.param1 = item_int.param1;
    item.param2 = item_int.param2;
    item.param3 = item_int.param3;
    item.param4 = item_int.param4;
    item.z = item_int.z;
    item.seq = item_int.seq;
    item.command = item_int.command;
    item.target_system = item_int.target_system;
    item.target_component = item_int.target_component;
    item.frame = item_int.frame;
    item.current = item_int.current;
    item.autocontinue = item_int.autocontinue;
    item.mission_type = item_int.mission_type;
    if (stored_in_location(item_int.command)) {
        // Scaled first and checked afterwards, the reverse of the other direction, because the
        // check is made in degrees. All other fields of item are already written when an error is
        // returned.
        item.x = float(item_int.x) * 1.0e-7f;
        item.y = float(item_int.y) * 1.0e-7f;
        if (!check_lat(item.x)) {
            return MAV_MISSION_INVALID_PARAM5_X;
        }
        if (!check_lng(item.y)) {
            return MAV_MISSION_INVALID_PARAM6_Y;
        }
    } else {
        // Integers beyond 2^24 can lose their last digits in a float: 16777217 becomes 16777216.
        item.x = float(item_int.x);
        item.y = float(item_int.y);
    }
    return MAV_MISSION_ACCEPTED;
}
