/*
 * Turns commanded pulse widths into timer compare values for groups of outputs, each group sharing
 * one timer and one mode. Setup maps outputs to groups and starts the timers; a write then stores
 * a width, and a push loads the enabled channels and marks the groups that need a trigger. OneShot
 * groups are fired by a forced update event, while DShot groups are sent from the rcout thread,
 * which also repeats overdue OneShot pulses. A timer callback polls the safety button, and the
 * resulting state decides whether a stored or loaded width is the command or 0.
 */
#include "platform/board/RCOutput.h"

#include <string.h>

#include "core/common/ExpandingString.h"
#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

namespace {

constexpr uint32_t MHZ = 1000000;
constexpr uint32_t FAST_CLOCK_HZ = 8000000;
constexpr uint16_t MAX_PWM_RATE_HZ = 400;
constexpr uint16_t SLOW_RATE_HZ = 50;
// Caps the width used to space OneShot triggers, so the wait in trigger_groups is at most about
// 2300 + 50 us.
constexpr uint16_t WIDEST_TRIGGER_PULSE_US = 2300;
constexpr uint32_t TRIGGER_GAP_US = 50;
constexpr uint32_t RETRIGGER_OVERDUE_US = 4000;
constexpr uint32_t SAFETY_CHECK_MS = 100;
// One bit per 100 ms step, lowest bit first: 0x5500 is dark for eight steps, then flashes four
// times, repeating every 1.6 s.
constexpr uint16_t SAFETY_LED_PATTERN_ON = 0x5500;
constexpr uint16_t SAFETY_LED_PATTERN_OFF = 0xFFFF;
constexpr uint16_t DSHOT_MIN_FRAME_HZ = 800;
constexpr uint16_t DSHOT_MAX_FRAME_HZ = 4000;
constexpr uint16_t DSHOT_MIN_LOOP_HZ = 100;
constexpr uint32_t DSHOT_DEFAULT_PERIOD_US = 1000;
constexpr zk::eventmask_t EVT_PWM_SEND = 1u << 0;
// Servo functions that make an output's whole group the tone alarm's.
constexpr int16_t FUNCTION_ALARM = 138;
constexpr int16_t FUNCTION_ALARM_INVERTED = 139;

} // namespace

// Fills a provisional output map straight from the board table, so lookups work before init
// rebuilds it from the servo functions.
RCOutput::RCOutput()
{
    for (uint8_t i = 0; i < pwm_table::NUM_GROUPS; i++) {
        Group &g = _groups[i];
        g.def = &pwm_table::groups[i];
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            g.chan[j] = g.def->channels[j].output;
            if (g.chan[j] != pwm_table::NO_OUTPUT) {
                g.ch_mask |= 1u << g.chan[j];
            }
        }
    }
}

// Searches the slots as init left them, so an output given up to GPIO or the tone alarm is not
// found. timer_channel is written only on a match.
RCOutput::Group *RCOutput::find_group(uint8_t chan, uint8_t &timer_channel)
{
    for (Group &g : _groups) {
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            if (g.chan[j] == chan) {
                timer_channel = j;
                return &g;
            }
        }
    }
    return nullptr;
}

const RCOutput::Group *RCOutput::find_group(uint8_t chan) const
{
    for (const Group &g : _groups) {
        // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
        if (chan < 32 && (g.ch_mask & (1u << chan)) != 0) {
            return &g;
        }
    }
    return nullptr;
}

void RCOutput::group_error(const Group &g, const char *text) const
{
    hal.console->printf("RCOut: TIM%u %s\n", unsigned(g.def->timer), text);
}

// Runs once: a second pass would restart the timers and register the safety callback again. The
// servo functions must be known by now, since they decide which outputs the groups keep.
void RCOutput::init()
{
    if (_initialised) {
        return;
    }
    _initialised = true;
    uint8_t highest = 0;
    for (uint8_t i = 0; i < pwm_table::NUM_GROUPS; i++) {
        Group &g = _groups[i];
        // The constructor already set bits here; outputs dropped below must not keep theirs.
        g.ch_mask = 0;
        bool alarm = false;
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            const uint8_t out = g.def->channels[j].output;
            g.chan[j] = out;
            if (out == pwm_table::NO_OUTPUT) {
                continue;
            }
            const int16_t function = SRV_Channels::channel_function(out);
            if (function == FUNCTION_ALARM || function == FUNCTION_ALARM_INVERTED) {
                alarm = true;
            }
            if (SRV_Channels::is_GPIO(out)) {
                // A GPIO output gives up just its own slot; the group's other outputs stay servo
                // outputs.
                g.chan[j] = pwm_table::NO_OUTPUT;
            }
        }
        if (alarm) {
            // The tone alarm takes the timer: none of its outputs are servo outputs.
            for (uint8_t &c : g.chan) {
                c = pwm_table::NO_OUTPUT;
            }
        }
        for (uint8_t c : g.chan) {
            if (c != pwm_table::NO_OUTPUT) {
                g.ch_mask |= 1u << c;
                // Tracks one past the highest output number, not a count: outputs 0, 1 and 5 give
                // 6.
                if (c + 1 > highest) {
                    highest = uint8_t(c + 1);
                }
            }
        }
        g.current_mode = MODE_PWM_NORMAL;
        if (g.ch_mask != 0) {
            start_group(g);
        }
    }
    _num_fmu_channels = highest;
    set_freq(0xFF, SLOW_RATE_HZ);
    _safety_state = SAFETY_ON;
    mcu::gpio::set_mode(pwm_table::SAFETY_BUTTON, mcu::gpio::INPUT_PULLDOWN);
    mcu::gpio::set_mode(pwm_table::SAFETY_LED, mcu::gpio::OUTPUT_PUSHPULL);
    // The LED lights when its pin is low, so this starts it dark.
    mcu::gpio::set(pwm_table::SAFETY_LED);
    hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&RCOutput::safety_update, void));
}

void RCOutput::start_group(Group &g)
{
    for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
        if (g.chan[j] != pwm_table::NO_OUTPUT) {
            mcu::gpio::set_mode(g.def->channels[j].pad, mcu::gpio::alternate(g.def->alternate) | mcu::gpio::OSPEED_HIGHEST);
        }
    }
    // Must be set before any mode change or push, which both skip groups whose pins are not yet
    // routed to the timer.
    g.pwm_started = true;
    set_freq_group(g, true);
}

// Derives the counter clock and period from the group's rate and restarts the timer if they
// changed. DShot and LED groups have their timers set up elsewhere, and a group in mode NONE stays
// stopped.
void RCOutput::set_freq_group(Group &g, bool force_restart)
{
    if (is_dshot_protocol(g.current_mode) || is_led_mode(g.current_mode) || !is_running_mode(g.current_mode)) {
        return;
    }
    const uint8_t tim = g.def->timer;
    const uint32_t rate = g.frequency_hz == 0 ? SLOW_RATE_HZ : g.frequency_hz;
    uint32_t clock = (rate > MAX_PWM_RATE_HZ || g.current_mode == MODE_PWM_ONESHOT125) ? FAST_CLOCK_HZ : MHZ;
    // Halves the fast clock from 8 MHz towards 1 MHz until the timer can produce it.
    while (clock > MHZ && !mcu::timer::clock_reachable(tim, clock)) {
        clock /= 2;
    }
    // OneShot has no repeating period; its pulses start from the update events in trigger_groups.
    uint32_t period = is_oneshot(g.current_mode) ? 0 : clock / rate;
    // A slow rate on a 16-bit counter: a slower clock, so that the period does not wrap.
    while (period > mcu::timer::counter_max(tim) && clock % 2 == 0 && mcu::timer::clock_reachable(tim, clock / 2)) {
        clock /= 2;
        period = clock / rate;
    }
    if (period > mcu::timer::counter_max(tim)) {
        period = mcu::timer::counter_max(tim);
    }
    // A group left active-low by another mode has to restart even when its clock and period are
    // unchanged.
    const bool corrected = !g.active_high;
    g.active_high = true;
    // Setting the same rate again must not interrupt pulses on a running timer.
    if (!force_restart && !corrected && clock == g.clock_hz && period == g.period && mcu::timer::running(tim)) {
        return;
    }
    g.clock_hz = clock;
    g.period = period;
    mcu::timer::Config cfg;
    cfg.counter_hz = clock;
    cfg.period = period;
    for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
        cfg.channels[j].polarity = mcu::timer::Polarity::ACTIVE_HIGH;
        cfg.channels[j].complementary = g.def->channels[j].complementary;
    }
    if (!mcu::timer::start(tim, cfg)) {
        group_error(g, "failed to start");
    }
}

// Applies a current_mode the caller has already stored. The timer stops before the DMA is released
// or the group is set up again, so it cannot run with half of the old settings.
void RCOutput::set_group_mode(Group &g)
{
    const uint8_t tim = g.def->timer;
    mcu::timer::stop(tim);
    if (!is_dshot_protocol(g.current_mode)) {
        release_group_DMA(g);
    }
    switch (g.current_mode) {
    case MODE_PWM_ONESHOT:
    case MODE_PWM_ONESHOT125:
        g.frequency_hz = 1;
        break;
    case MODE_PWM_BRUSHED:
        for (uint8_t c : g.chan) {
            if (c != pwm_table::NO_OUTPUT) {
                // An old servo width such as 1500 would otherwise be read as a motor duty; 0 lies
                // at the bottom of the range and gives no drive.
                _period[c] = 0;
                _safe_pwm[c] = 0;
            }
        }
        break;
    default:
        break;
    }
    if (!is_running_mode(g.current_mode) || !g.pwm_started) {
        return;
    }
    if (is_led_mode(g.current_mode)) {
        if (setup_led_group(g)) {
            return;
        }
        // A failed LED setup leaves the group silent rather than sending servo pulses into an LED
        // string.
        release_group_DMA(g);
        g.current_mode = MODE_PWM_NONE;
        return;
    }
    if (is_dshot_protocol(g.current_mode)) {
        if (setup_dshot_group(g)) {
            return;
        }
        // A failed DShot setup falls back to plain PWM and carries on into the normal timer start
        // below.
        release_group_DMA(g);
        g.current_mode = MODE_PWM_NORMAL;
    }
    set_freq_group(g, true);
    for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
        const uint8_t c = g.chan[j];
        if (c != pwm_table::NO_OUTPUT && (g.en_mask & (1u << c)) != 0) {
            // Restarted channels hold a compare value of 0 until the next push loads real widths.
            mcu::timer::enable_channel(tim, j, 0);
        }
    }
}

// The rate belongs to the timer, so naming one output changes its whole group. Rates above 400 Hz
// are cut to 400 unless the group is brushed.
void RCOutput::set_freq(uint32_t chmask, uint16_t freq_hz)
{
    // A rate of 0 has no period.
    if (freq_hz == 0) {
        return;
    }
    for (Group &g : _groups) {
        if ((g.ch_mask & chmask) == 0) {
            continue;
        }
        uint16_t rate = freq_hz;
        if (rate > MAX_PWM_RATE_HZ && g.current_mode != MODE_PWM_BRUSHED) {
            rate = MAX_PWM_RATE_HZ;
        }
        g.frequency_hz = rate;
        set_freq_group(g, false);
        if (rate > SLOW_RATE_HZ) {
            // Marks the group as having a rate of its own, so that set_default_rate leaves it
            // alone.
            _fast_channel_mask |= g.ch_mask;
        }
    }
}

void RCOutput::set_default_rate(uint16_t rate_hz)
{
    if (rate_hz == 0) {
        return;
    }
    for (Group &g : _groups) {
        if ((g.ch_mask & _fast_channel_mask) != 0 || g.ch_mask == 0) {
            continue;
        }
        uint16_t rate = rate_hz;
        if (rate > MAX_PWM_RATE_HZ && g.current_mode != MODE_PWM_BRUSHED) {
            rate = MAX_PWM_RATE_HZ;
        }
        if (rate != g.frequency_hz) {
            g.frequency_hz = rate;
            set_freq_group(g, false);
        }
    }
}

uint16_t RCOutput::get_freq(uint8_t chan)
{
    const Group *g = find_group(chan);
    return g != nullptr ? g->frequency_hz : SLOW_RATE_HZ;
}

// Only sets the permission bit; the timer channel itself starts at the next push. Disabling, by
// contrast, stops the channel at once.
void RCOutput::enable_ch(uint8_t chan)
{
    uint8_t j = 0;
    Group *g = find_group(chan, j);
    if (g != nullptr) {
        g->en_mask |= 1u << chan;
    }
}

void RCOutput::disable_ch(uint8_t chan)
{
    uint8_t j = 0;
    Group *g = find_group(chan, j);
    if (g != nullptr) {
        g->en_mask &= ~(1u << chan);
        mcu::timer::disable_channel(g->def->timer, j);
    }
}

bool RCOutput::output_live(uint8_t chan) const
{
    return _safety_state != SAFETY_ON || (_safety_mask & (1u << chan)) != 0;
}

void RCOutput::write(uint8_t chan, uint16_t period_us)
{
    if (chan >= pwm_table::MAX_CHANNELS) {
        return;
    }
    // _period keeps what was asked for, _safe_pwm what safety allows; the two read families return
    // one each.
    _period[chan] = period_us;
    _safe_pwm[chan] = output_live(chan) ? period_us : 0;
    if (chan >= _active_fmu_channels) {
        // High-water mark: push_local skips outputs above the highest one written so far.
        _active_fmu_channels = uint8_t(chan + 1);
    }
    if (!_corked) {
        push_local();
    }
}

void RCOutput::push()
{
    _corked = false;
    push_local();
}

// Converts a width in microseconds to timer ticks for the group's mode. The products are formed in
// 64 bits because width times clock can exceed 32.
uint32_t RCOutput::compare_value(const Group &g, uint16_t width) const
{
    switch (g.current_mode) {
    case MODE_PWM_BRUSHED:
        if (width <= _esc_pwm_min) {
            return 0;
        }
        if (width >= _esc_pwm_max) {
            return g.period;
        }
        // Example: limits 1000 and 2000, width 1250 and a period of 1000 ticks give 250. The two
        // tests above also ensure the divisor is above zero.
        return uint32_t(uint64_t(g.period) * (width - _esc_pwm_min) / (_esc_pwm_max - _esc_pwm_min));
    case MODE_PWM_ONESHOT125:
        // OneShot125 pulses last an eighth of the width: 1000 us at 8 MHz becomes 1000 ticks, or
        // 125 us.
        return uint32_t(uint64_t(width) * g.clock_hz / MHZ / 8);
    default:
        // Clocks below 1 MHz (slow rates on 16-bit counters) keep their scale this way.
        return uint32_t(uint64_t(width) * g.clock_hz / MHZ);
    }
}

void RCOutput::push_local()
{
    uint16_t widest = 0;
    for (uint8_t i = 0; i < pwm_table::NUM_GROUPS; i++) {
        Group &g = _groups[i];
        // LED strings carry colours, not widths.
        if (!g.pwm_started || !is_running_mode(g.current_mode) || is_led_mode(g.current_mode)) {
            continue;
        }
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            const uint8_t c = g.chan[j];
            if (c == pwm_table::NO_OUTPUT || c >= _active_fmu_channels || (g.en_mask & (1u << c)) == 0) {
                continue;
            }
            // Safety is tested again because it may have come on since the write. A width stored
            // as 0 under safety stays 0 until the output is written again.
            const uint16_t width = output_live(c) ? _safe_pwm[c] : 0;
            // DShot frames are built by the rcout thread.
            if (!is_dshot_protocol(g.current_mode)) {
                mcu::timer::enable_channel(g.def->timer, j, compare_value(g, width));
            }
            if (width > widest) {
                widest = width;
            }
        }
        if (is_oneshot(g.current_mode) || is_dshot_protocol(g.current_mode)) {
            _need_trigger |= uint8_t(1u << i);
        }
    }
    _trigger_widest_pulse = widest > WIDEST_TRIGGER_PULSE_US ? WIDEST_TRIGGER_PULSE_US : widest;
    if (_need_trigger != 0) {
        trigger_groups();
    }
}

// Reached from pushes and from the rcout thread; whichever finds the mutex taken returns instead
// of waiting.
void RCOutput::trigger_groups()
{
    if (!_trigger_mutex.try_lock()) {
        return;
    }
    bool oneshot = false;
    bool dshot = false;
    for (uint8_t i = 0; i < pwm_table::NUM_GROUPS; i++) {
        if ((_need_trigger & (1u << i)) != 0) {
            oneshot |= is_oneshot(_groups[i].current_mode);
            dshot |= is_dshot_protocol(_groups[i].current_mode);
        }
    }
    const uint64_t now = zk::now_us64();
    // Only an update event can cut a OneShot pulse short. DShot frames are paced by the rcout
    // thread itself: waiting here for them would stall the main loop a pulse time per write.
    if (oneshot && now < _min_pulse_trigger_us) {
        // Example: a trigger at 10000 us with a widest pulse of 2000 allows the next one at 12050.
        zk::sleep_us(uint32_t(_min_pulse_trigger_us - now));
    }
    // The lock keeps the update events close together, so OneShot groups start their pulses nearly
    // in step.
    const zk::syssts_t sts = zk::sys_get_status_and_lock();
    for (uint8_t i = 0; i < pwm_table::NUM_GROUPS; i++) {
        if ((_need_trigger & (1u << i)) != 0 && is_oneshot(_groups[i].current_mode)) {
            mcu::timer::generate_update(_groups[i].def->timer);
        }
    }
    _need_trigger = 0;
    zk::sys_restore_status(sts);
    // Only the main thread wakes the rcout thread; for other callers the frame goes out when that
    // thread's wait times out. The pointer is null until the thread has started.
    if (dshot && _rcout_thread_ctx != nullptr && hal.scheduler->in_main_thread()) {
        zk::event_signal(_rcout_thread_ctx, EVT_PWM_SEND);
    }
    if (oneshot) {
        // Reads the clock afresh, since the sleep above may have made now stale.
        _min_pulse_trigger_us = zk::now_us64() + _trigger_widest_pulse + TRIGGER_GAP_US;
    }
    _trigger_mutex.unlock();
}

void RCOutput::timer_tick()
{
    uint8_t oneshot = 0;
    for (uint8_t i = 0; i < pwm_table::NUM_GROUPS; i++) {
        if (_groups[i].pwm_started && is_oneshot(_groups[i].current_mode)) {
            oneshot |= uint8_t(1u << i);
        }
    }
    // OneShot ESCs stop without pulses: keep them fed when the main loop is late.
    if (oneshot != 0 && _min_pulse_trigger_us != 0 && zk::now_us64() > _min_pulse_trigger_us + RETRIGGER_OVERDUE_US) {
        _need_trigger |= oneshot;
        trigger_groups();
    }
}

// Each pass starts on a signal from trigger_groups or after one DShot period, so frames continue
// when the main loop stalls. The OneShot check runs at the same pace.
void RCOutput::rcout_thread()
{
    _rcout_thread_ctx = zk::self();
    for (;;) {
        zk::event_wait_any(EVT_PWM_SEND, _dshot_period_us);
        dshot_send_groups();
        timer_tick();
    }
}

uint16_t RCOutput::read(uint8_t chan)
{
    return chan < pwm_table::MAX_CHANNELS ? _safe_pwm[chan] : 0;
}

void RCOutput::read(uint16_t *period_us, uint8_t len)
{
    // Entries of the caller's array beyond the board's outputs are left untouched.
    const uint8_t n = len > pwm_table::MAX_CHANNELS ? pwm_table::MAX_CHANNELS : len;
    memcpy(period_us, _safe_pwm, n * sizeof(uint16_t));
}

uint16_t RCOutput::read_last_sent(uint8_t chan)
{
    return chan < pwm_table::MAX_CHANNELS ? _period[chan] : 0;
}

void RCOutput::read_last_sent(uint16_t *period_us, uint8_t len)
{
    const uint8_t n = len > pwm_table::MAX_CHANNELS ? pwm_table::MAX_CHANNELS : len;
    memcpy(period_us, _period, n * sizeof(uint16_t));
}

bool RCOutput::force_safety_on(void)
{
    // Changes the state alone; running outputs drop to 0 when the next push reads it.
    _safety_state = SAFETY_ON;
    return true;
}

void RCOutput::force_safety_off(void)
{
    _safety_state = SAFETY_OFF;
}

uint8_t RCOutput::_safety_switch_state()
{
    // Copies the volatile state once, so the value saved and the value returned agree.
    const uint8_t state = _safety_state;
    if (!hal.util->was_watchdog_reset()) {
        hal.util->persistent_data.safety_state = state;
    }
    return state;
}

void RCOutput::safety_update()
{
    const uint32_t now = ZV_HAL::millis();
    // Unsigned subtraction keeps the interval right when the millisecond counter wraps.
    if (now - _last_safety_check_ms < SAFETY_CHECK_MS) {
        return;
    }
    _last_safety_check_ms = now;
    _safety_mask = _safety_mask_fn != nullptr ? _safety_mask_fn() : 0;
    if (mcu::gpio::read(pwm_table::SAFETY_BUTTON)) {
        // Stops at 255 so that a long hold does not wrap to 0 and look like a new press.
        if (_safety_press_count < 255) {
            _safety_press_count++;
        }
        // Asked at every check while the button is held, with counts 1, 2, 3 and so on; a count of
        // 10 is about one second.
        if (_safety_press_fn != nullptr && _safety_press_fn(_safety_press_count)) {
            _safety_state = _safety_state == SAFETY_ON ? SAFETY_OFF : SAFETY_ON;
        }
    } else {
        _safety_press_count = 0;
    }
    update_safety_led();
}

void RCOutput::update_safety_led()
{
    _led_counter = uint8_t((_led_counter + 1) & 15);
    const uint16_t pattern = _safety_state == SAFETY_ON ? SAFETY_LED_PATTERN_ON : SAFETY_LED_PATTERN_OFF;
    const bool lit = (pattern & (1u << _led_counter)) != 0;
    mcu::gpio::write(pwm_table::SAFETY_LED, !lit);
}

// Switches every group that has an output in the mask, including its outputs outside the mask,
// because they share a timer.
void RCOutput::set_output_mode(uint32_t mask, enum output_mode mode)
{
    for (Group &g : _groups) {
        if ((g.ch_mask & mask) == 0) {
            continue;
        }
        output_mode m = mode;
        if ((is_dshot_protocol(m) || is_led_mode(m)) && !mcu::dma::stream_valid(g.def->dma_stream)) {
            group_error(g, "failed, no DMA");
            m = MODE_PWM_NORMAL;
        }
        // Keeps set_default_rate away from groups whose mode dictates their own timing.
        if (m != MODE_PWM_NONE && m != MODE_PWM_NORMAL) {
            _fast_channel_mask |= g.ch_mask;
        }
        // Repeating the current mode must not stop a running timer.
        if (m != g.current_mode) {
            g.current_mode = m;
            set_group_mode(g);
        }
    }
}

// When groups differ, the last one above plain PWM supplies the mode, while the mask gathers the
// outputs of all such groups.
ZV_HAL::RCOutput::output_mode RCOutput::get_output_mode(uint32_t &mask)
{
    output_mode mode = MODE_PWM_NORMAL;
    mask = 0;
    for (const Group &g : _groups) {
        if (g.current_mode > MODE_PWM_NORMAL) {
            mode = g.current_mode;
            mask |= g.ch_mask;
        }
    }
    return mode;
}

bool RCOutput::get_output_mode_banner(char banner_msg[], uint8_t banner_msg_len) const
{
    if (banner_msg_len == 0) {
        return false;
    }
    if (!hal.scheduler->is_system_initialized()) {
        ZV_HAL::Util::snprintf(banner_msg, banner_msg_len, "RCOut: Initialising");
        return true;
    }
    ZV_HAL::Util::snprintf(banner_msg, banner_msg_len, "RCOut:");
    bool any = false;
    int16_t run_first = -1;
    output_mode run_mode = MODE_PWM_NONE;
    // Runs one step past the last output so that the final run is also written. Example: outputs
    // 0-3 in one mode and 4-7 in another are reported as 1-4 and 5-8; an output without a group
    // ends a run.
    for (uint8_t c = 0; c <= _num_fmu_channels; c++) {
        const Group *g = c < _num_fmu_channels ? find_group(c) : nullptr;
        const bool in_run = g != nullptr && run_first >= 0 && g->current_mode == run_mode;
        if (run_first >= 0 && !in_run) {
            append_to_banner(banner_msg, banner_msg_len, run_mode, uint8_t(run_first + 1), c);
            any = true;
            run_first = -1;
        }
        if (g != nullptr && run_first < 0) {
            run_first = c;
            run_mode = g->current_mode;
        }
    }
    if (!any) {
        ZV_HAL::Util::snprintf(banner_msg, banner_msg_len, "RCOut: None");
    }
    return true;
}

uint32_t RCOutput::get_disabled_channels(uint32_t digital_mask)
{
    uint32_t disabled = 0;
    for (const Group &g : _groups) {
        if ((g.ch_mask & digital_mask) != 0) {
            // Example: a group of outputs 0x0F with digital outputs 0x03 reports 0x0C, the ones
            // that cannot carry PWM beside them.
            disabled |= g.ch_mask & ~digital_mask;
        }
    }
    return disabled;
}

void RCOutput::set_dshot_rate(uint8_t dshot_rate, uint16_t loop_rate_hz)
{
    bool pulse_modes = false;
    for (const Group &g : _groups) {
        pulse_modes |= is_oneshot(g.current_mode) || g.current_mode == MODE_PWM_BRUSHED;
    }
    // Rate 0 means frames are not tied to the loop; the rcout thread then wakes at least every
    // 1000 us.
    if (loop_rate_hz <= DSHOT_MIN_LOOP_HZ || dshot_rate == 0 || pulse_modes) {
        _dshot_rate = 0;
        _dshot_period_us = DSHOT_DEFAULT_PERIOD_US;
        return;
    }
    uint32_t rate = dshot_rate;
    // Example: a 300 Hz loop at rate 1 is raised to 3, giving 900 frames a second and a period of
    // 1111 us.
    while (uint32_t(loop_rate_hz) * rate < DSHOT_MIN_FRAME_HZ) {
        rate++;
    }
    if (uint32_t(loop_rate_hz) * rate > DSHOT_MAX_FRAME_HZ) {
        // Example: a 400 Hz loop at rate 20 would need 8000 frames a second, so the rate drops to
        // 10 and the period is 250 us.
        rate = DSHOT_MAX_FRAME_HZ / loop_rate_hz;
    }
    _dshot_rate = uint8_t(rate);
    _dshot_period_us = 1000000u / (uint32_t(loop_rate_hz) * rate);
}

void RCOutput::timer_info(ExpandingString &str)
{
    str.printf("TIMERV1\n");
    for (const Group &g : _groups) {
        const uint8_t tim = g.def->timer;
        // Pulse modes have a bit rate of 1: the target is one eight-tick frame.
        const uint32_t bitrate = dshot::protocol_bitrate(g.current_mode);
        // The counter clock the mode calls for, printed beside the group's actual clock for
        // comparison. For DShot it is the bit rate times the ticks per bit, which depend on the
        // ESC type.
        const uint32_t target =
            bitrate * (is_dshot_protocol(g.current_mode) ? dshot::bit_timing(_dshot_esc_type).period : 8u);
        str.printf("TIM%-2u CLK=%4uMhz MODE=%5s FREQ=%8u TGT=%8u\n", unsigned(tim),
                   unsigned(mcu::timer::input_clock_hz(tim) / MHZ), get_output_mode_string(g.current_mode),
                   unsigned(g.clock_hz), unsigned(target));
    }
}

} // namespace ChibiOS
