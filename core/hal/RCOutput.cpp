/*
 * Implements the helpers shared by all output drivers: mode names and banner text, the DShot test,
 * the timer prescaler and ESC scaling. Only the scaling reads object state, the pulse range set
 * through set_esc_scaling.
 */
#include "core/hal/RCOutput.h"

#include <math.h>
#include <stddef.h>

#include "core/hal/Util.h"

const char *ZV_HAL::RCOutput::get_output_mode_string(enum output_mode out_mode)
{
    // Indexed by the numeric mode, so the order must match output_mode. Both NeoPixel modes share
    // one name.
    static const char *const names[] = {
        "None", "PWM", "OneS", "OS125", "Brush", "DS150", "DS300", "DS600", "DS1200", "NeoP", "ProfiLED", "NeoP",
    };
    const uint8_t i = uint8_t(out_mode);
    return i < sizeof(names) / sizeof(names[0]) ? names[i] : "Unknown";
}

void ZV_HAL::RCOutput::append_to_banner(char banner_msg[], uint8_t banner_msg_len, output_mode out_mode,
                                        uint8_t low_ch, uint8_t high_ch) const
{
    if (banner_msg_len == 0) {
        return;
    }
    // Appending in place gives the same text as reprinting the old one, without
    // formatting a buffer into itself.
    size_t used = 0;
    // Stopping at the last byte leaves at least one byte for snprintf, even when the old text has
    // no terminator within the buffer.
    while (used < size_t(banner_msg_len - 1) && banner_msg[used] != 0) {
        used++;
    }
    const char *name = get_output_mode_string(out_mode);
    if (low_ch == high_ch) {
        ZV_HAL::Util::snprintf(banner_msg + used, banner_msg_len - used, " %s:%u", name, unsigned(low_ch));
    } else {
        ZV_HAL::Util::snprintf(banner_msg + used, banner_msg_len - used, " %s:%u-%u", name, unsigned(low_ch),
                               unsigned(high_ch));
    }
}

bool ZV_HAL::RCOutput::is_dshot_protocol(const enum output_mode mode)
{
    // Relies on the four DShot modes having consecutive values, 5 to 8.
    return mode >= MODE_PWM_DSHOT150 && mode <= MODE_PWM_DSHOT1200;
}

uint32_t ZV_HAL::RCOutput::calculate_bitrate_prescaler(uint32_t timer_clock, uint32_t target_frequency,
                                                       bool floor_it)
{
    // A ratio below 1 could floor to 0, and the subtraction at the end would then wrap to a huge
    // value.
    if (target_frequency > timer_clock) {
        return 0;
    }
    // The small offset keeps an exact ratio from rounding down through float error.
    const float q = float(timer_clock) / float(target_frequency) + 0.01f;
    const float n = floor_it ? floorf(q) : roundf(q);
    // The result is the divider minus one. A clock of 200 and a target of 80 give 2.51: flooring
    // returns 1 (divide by 2, rate 100), rounding returns 2 (divide by 3, rate about 67).
    return uint32_t(n) - 1;
}

float ZV_HAL::RCOutput::scale_esc_to_unity(uint16_t pwm) const
{
    // With a range of 1000 to 2000, 1000 gives -1, 1500 gives 0 and 2000 gives 1. Nothing is
    // clamped, so 2100 gives 1.2.
    return 2.0f * (float(pwm) - float(_esc_pwm_min)) / (float(_esc_pwm_max) - float(_esc_pwm_min)) - 1.0f;
}
