/*
 * Packs vehicle values into the 32-bit data words of passthrough packets, one function per word.
 * Each function scales a quantity, rounds it, limits it to its field and shifts it into place. The
 * limits matter because fields sit side by side: an oversized value would spill into its
 * neighbour. The functions depend only on their arguments.
 */
#include "ZV_Frsky_PassthroughPackets.h"

#include <math.h>

#include "ZV_Frsky_Encoding.h"

using ZV_Frsky_Encoding::prep_number;
using ZV_Frsky_Encoding::saturate_unsigned;
using ZV_Frsky_Encoding::to_int32;

namespace ZV_Frsky_PassthroughPackets {

namespace {

int32_t rounded(float value)
{
    // to_int32 truncates, so rounding comes first: 12.6 gives 13, not 12.
    return to_int32(roundf(value));
}

// A quantity that cannot be negative: negative and NaN give 0.
float non_negative(float value)
{
    // A comparison with NaN is false, so NaN takes the 0 branch.
    return value > 0 ? value : 0;
}

uint32_t flag(bool on, uint8_t bit)
{
    return on ? uint32_t(1) << bit : 0;
}

} // namespace

uint32_t ap_status(const ZV_Frsky_State &state)
{
    // Modes are sent one higher, so mode 0 goes out as 1; the field stops at 31.
    uint32_t v = saturate_unsigned(int32_t(state.mode) + 1, 5);
    // simple and super-simple modes (bits 5, 6) and the fence (bits 13, 14) do not exist here
    v |= flag(state.flying, 7) | flag(state.armed, 8) | flag(state.battery_failsafe, 9) |
         flag(state.estimator_bad, 10) |
         flag(state.battery_failsafe || state.estimator_bad || state.link_failsafe, 12);
    // Full throttle, 100%, becomes 63.
    v |= uint32_t(prep_number(rounded(non_negative(state.throttle_pct) * 0.63f), 2, 0) & 0x7F) << 19;
    // The six-bit field counts degrees above 19, so 19 to 82 maps to 0 to 63 and 45 is sent as 26;
    // NaN is sent as 0.
    const float temp = isnan(state.imu_temp_c) ? 19.0f : fminf(fmaxf(state.imu_temp_c, 19.0f), 82.0f);
    v |= saturate_unsigned(rounded(temp - 19.0f), 6) << 26;
    return v;
}

uint32_t battery(float voltage, float current_amps, float consumed_mah)
{
    uint32_t v = saturate_unsigned(rounded(voltage * 10), 9);
    // 15.0 A is 150 tenths: mantissa 15 in the tens band, encoded as 31. Without a sign it fits
    // the eight bits below the next field.
    v |= uint32_t(prep_number(rounded(non_negative(current_amps) * 10), 2, 1)) << 9;
    v |= saturate_unsigned(rounded(consumed_mah), 15) << 17;
    return v;
}

uint32_t attitude(float roll_deg, float pitch_deg, float range_cm)
{
    // Angles go in steps of 0.2 degrees, offset to stay positive: level roll is 900, and -180 to
    // 180 spans 0 to 1,800.
    uint32_t v = saturate_unsigned(rounded((roll_deg * 100 + 18000) * 0.05f), 11);
    v |= saturate_unsigned(rounded((pitch_deg * 100 + 9000) * 0.05f), 10) << 11;
    v |= uint32_t(prep_number(rounded(non_negative(range_cm)), 3, 1)) << 21;
    return v;
}

uint32_t velocity_and_yaw(float climb_mps, float horizontal_mps, float yaw_deg, bool airspeed)
{
    // The climb keeps its sign in bit 8: -2.5 m/s is encoded as 50 + 256 = 306.
    uint32_t v = prep_number(rounded(climb_mps * 10), 2, 1);
    v |= uint32_t(prep_number(rounded(non_negative(horizontal_mps) * 10), 2, 1)) << 9;
    v |= saturate_unsigned(rounded(yaw_deg * 100 * 0.05f), 11) << 17;
    if (airspeed) {
        v |= uint32_t(1) << 28;
    }
    return v;
}

uint32_t gps_status(uint8_t num_sats, uint8_t fix_status, float hdop, float alt_msl_m)
{
    uint32_t v = num_sats > 15 ? 15 : num_sats;
    v |= uint32_t(fix_status > 3 ? 3 : fix_status) << 4;
    v |= uint32_t(prep_number(rounded(non_negative(hdop) * 10), 2, 1)) << 6;
    // Fixes above 3 are split over two fields: fix 5 sends 3 in bits 4 and 5, and 2 in bits 14 and
    // 15.
    const uint8_t advanced = (fix_status >= 4 && fix_status <= 6) ? uint8_t(fix_status - 3) : 0;
    v |= uint32_t(advanced) << 14;
    v |= uint32_t(prep_number(rounded(alt_msl_m * 10), 2, 2)) << 22;
    return v;
}

uint32_t home(float distance_m, float alt_above_home_m, float bearing_deg, bool home_set)
{
    uint32_t v = uint32_t(prep_number(rounded(alt_above_home_m * 10), 3, 2)) << 12;
    // Without a home only the altitude field is filled.
    if (home_set) {
        v |= prep_number(rounded(non_negative(distance_m)), 3, 2);
        v |= saturate_unsigned(rounded(non_negative(bearing_deg) / 3), 7) << 25;
    }
    return v;
}

uint32_t wind(float direction_deg, float speed_mps)
{
    // Steps of 3 degrees keep a full circle, 120, within seven bits.
    uint32_t v = prep_number(rounded(non_negative(direction_deg) / 3), 2, 0) & 0x7F;
    v |= uint32_t(prep_number(rounded(non_negative(speed_mps) * 10), 2, 1)) << 7;
    return v;
}

} // namespace ZV_Frsky_PassthroughPackets
