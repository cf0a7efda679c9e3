// The DShot side of the output driver: the groups' burst set-up, the frames the rcout thread
// sends, and the command queue.
#include <math.h>

#include "core/hal/ZV_HAL.h"
#include "platform/board/RCOutput.h"

namespace ChibiOS {

namespace {

constexpr uint32_t FRAME_END_GAP_US = 50;
// The 19 slots of a frame in microseconds, times the bit rate: divided by 600000 it gives 31 us,
// rounded down, which the gap after the frame more than covers.
constexpr uint32_t DSHOT_PULSE_TIME_SCALE = 19000000;
constexpr uint16_t DEFAULT_COMMAND_REPEAT = 10;
constexpr uint16_t MASK_COMMAND_REPEAT = 10;
constexpr uint8_t MAX_MASK_OUTPUTS = 8;
constexpr uint32_t MAX_BIT_WIDTH_MUL = 32;

// The counter clock, a whole division of the timer's input clock, whose ticks best make up
// one protocol tick; its ticks per protocol tick in mul. 0 when none does.
uint32_t match_clock(uint8_t tim, uint32_t tick_hz, uint32_t &mul)
{
    const uint32_t input = mcu::timer::input_clock_hz(tim);
    uint32_t best_clock = 0;
    float best_error = 1.0f;
    for (uint32_t d = 1; d <= mcu::timer::PRESCALER_DIVISION_MAX; d++) {
        if (input % d != 0) {
            continue;
        }
        const uint32_t clock = input / d;
        // Rounded to the nearest whole number. For 4.8 MHz ticks from a 168 MHz input, d = 1 gives
        // 35, over the limit, d = 2 gives 18 with an error near 3 %, and d = 5 gives exactly 7 at
        // 33.6 MHz, which wins.
        const uint32_t m = (clock + tick_hz / 2) / tick_hz;
        if (m == 0) {
            // Larger divisions only make the clock slower, so none after this one can fit.
            break;
        }
        if (m > MAX_BIT_WIDTH_MUL) {
            continue;
        }
        const float error = fabsf(float(clock) / float(m * tick_hz) - 1.0f);
        // Strictly smaller, so among equal errors the first and therefore fastest clock stays.
        if (error < best_error) {
            best_error = error;
            best_clock = clock;
            mul = m;
        }
    }
    return best_clock;
}

} // namespace

// Shared by the DShot, LED and serial set-ups: bitrate times bit_width is the tick rate asked of
// match_clock. The DMA handle is made on the first call and kept through later mode changes; a
// failure after that leaves it in place for the next attempt.
bool RCOutput::setup_group_DMA(Group &g, uint32_t bitrate, uint32_t bit_width, bool active_high)
{
    if (g.dma_handle == nullptr) {
        g.dma_handle = new Shared_DMA(g.def->dma_stream, Shared_DMA::SHARED_DMA_NONE,
                                      FUNCTOR_BIND_MEMBER(&RCOutput::dma_allocate, void, Shared_DMA *),
                                      FUNCTOR_BIND_MEMBER(&RCOutput::dma_deallocate, void, Shared_DMA *));
        if (g.dma_handle == nullptr) {
            group_error(g, "failed to allocate DMA");
            return false;
        }
    }
    const uint8_t tim = g.def->timer;
    uint32_t mul = 1;
    const uint32_t clock = match_clock(tim, bitrate * bit_width, mul);
    if (clock == 0) {
        group_error(g, "failed to match clock speed");
        return false;
    }
    g.clock_hz = clock;
    g.bit_width_mul = mul;
    // Counter ticks of one bit: 8 protocol ticks at a multiplier of 7 make a period of 56. Buffer
    // words must be scaled by the same multiplier, or the duty of every bit is wrong.
    g.period = bit_width * mul;
    g.active_high = active_high;
    mcu::timer::Config cfg;
    cfg.counter_hz = clock;
    cfg.period = g.period;
    for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
        cfg.channels[j].complementary = g.def->channels[j].complementary;
        cfg.channels[j].polarity = active_high ? mcu::timer::Polarity::ACTIVE_HIGH : mcu::timer::Polarity::ACTIVE_LOW;
    }
    if (!mcu::timer::start(tim, cfg)) {
        group_error(g, "failed to start");
        return false;
    }
    for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
        const uint8_t c = g.chan[j];
        if (c != pwm_table::NO_OUTPUT && (g.en_mask & (1u << c)) != 0) {
            mcu::timer::enable_channel(tim, j, 0);
        }
    }
    return true;
}

// The bit period is fixed here from the ESC type, while dshot_send looks up the high times anew
// for each frame, so a change of type needs this set-up again to keep the two in step.
bool RCOutput::setup_dshot_group(Group &g)
{
    const uint32_t bitrate = dshot::protocol_bitrate(g.current_mode);
    const dshot::BitTiming timing = dshot::bit_timing(_dshot_esc_type);
    g.dshot_bitrate = bitrate;
    g.dshot_pulse_time_us = DSHOT_PULSE_TIME_SCALE / bitrate;
    return setup_group_DMA(g, bitrate, timing.period);
}

RCOutput::Group *RCOutput::group_of_stream(uint8_t stream)
{
    for (Group &g : _groups) {
        if (g.def->dma_stream == stream) {
            return &g;
        }
    }
    return nullptr;
}

void RCOutput::dma_allocate(Shared_DMA *ctx)
{
    if (Group *g = group_of_stream(ctx->stream1())) {
        mcu::dma::allocate(g->def->dma_stream, g);
    }
}

// Another peripheral takes the stream between frames; a frame still going is cut off.
void RCOutput::dma_deallocate(Shared_DMA *ctx)
{
    if (Group *g = group_of_stream(ctx->stream1())) {
        mcu::timer::cancel_burst(g->def->timer);
        g->burst_running = false;
        mcu::dma::release(g->def->dma_stream, g);
    }
}

// Stops the burst but keeps the handle, so the group can be set up again without a new allocation.
void RCOutput::release_group_DMA(Group &g)
{
    if (g.dma_handle != nullptr) {
        mcu::timer::cancel_burst(g.def->timer);
        g.burst_running = false;
    }
}

// Queues a command for the rcout thread and does not wait for it to be sent. While armed, a
// command without priority is dropped. A time-out and a repeat count both become a number of
// frames and the larger counts; the default minimum applies only when no time-out is given.
void RCOutput::send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms, uint16_t repeat_count,
                                  bool priority)
{
    if (hal.util->get_soft_armed() && !priority) {
        return;
    }
    uint32_t cycles = repeat_count;
    if (command_timeout_ms != 0) {
        // 500 ms at a 1000 us period is 500 frames. The product is taken in 64 bits, since in 32
        // it would wrap above 4,294,967 ms.
        const uint32_t timed = uint32_t(uint64_t(command_timeout_ms) * 1000u / _dshot_period_us);
        cycles = timed > cycles ? timed : cycles;
    } else if (cycles < DEFAULT_COMMAND_REPEAT) {
        cycles = DEFAULT_COMMAND_REPEAT;
    }
    _dshot_command_mutex.lock();
    // A priority command makes room by dropping the oldest one; without priority, the push into a
    // full queue fails and the command is lost.
    if (_dshot_commands.full() && priority) {
        _dshot_commands.pop();
    }
    _dshot_commands.push({command, chan, cycles});
    _dshot_command_mutex.unlock();
}

void RCOutput::update_channel_masks()
{
    if (hal.util->get_soft_armed() || _channel_mask_updates_disabled) {
        return;
    }
    const uint8_t type = uint8_t(_dshot_esc_type);
    if (type < 1 || type > 4) {
        return;
    }
    for (uint8_t i = 0; i < MAX_MASK_OUTPUTS; i++) {
        if ((_reversible_mask & (1u << i)) != 0) {
            send_dshot_command(dshot::CMD_3D_MODE_ON, i, 0, MASK_COMMAND_REPEAT, true);
        }
        if ((_reversed_mask & (1u << i)) != 0) {
            send_dshot_command(dshot::CMD_SPIN_DIRECTION_REVERSED, i, 0, MASK_COMMAND_REPEAT, true);
        }
    }
    if (type == 3 || type == 4) {
        send_dshot_command(dshot::CMD_EXTENDED_TELEMETRY_ENABLE, dshot::ALL_CHANNELS, 0, MASK_COMMAND_REPEAT, true);
    }
}

// Hands out a copy, so the mutex is not held while frames are built and sent. The command stays
// queued until command_sent has counted off its frames.
bool RCOutput::next_command(dshot::Command &cmd)
{
    _dshot_command_mutex.lock();
    const dshot::Command *front = _dshot_commands.front();
    const bool have = front != nullptr;
    if (have) {
        cmd = *front;
    }
    _dshot_command_mutex.unlock();
    return have;
}

void RCOutput::command_sent()
{
    _dshot_command_mutex.lock();
    dshot::Command *front = _dshot_commands.front();
    // A count of 10 is popped after its tenth frame; a count of 0 is popped after one, so the
    // decrement below can't wrap.
    if (front != nullptr && (front->cycles <= 1)) {
        _dshot_commands.pop();
    } else if (front != nullptr) {
        front->cycles--;
    }
    _dshot_command_mutex.unlock();
}

// Building the frame uses up the channel's telemetry request, so call this once for each frame
// meant to go out. A disarmed or not live output gets the value 0.
uint16_t RCOutput::dshot_channel_frame(uint8_t chan)
{
    uint16_t value = 0;
    if (hal.util->get_soft_armed() && output_live(chan)) {
        value = dshot::throttle_value(_safe_pwm[chan], (_reversible_mask & (1u << chan)) != 0);
    }
    const bool telem = (_telem_request_mask & (1u << chan)) != 0;
    if (telem) {
        _telem_request_mask &= ~(1u << chan);
    }
    return dshot::create_frame(value, telem);
}

// Completion callback of the bursts, also used by the LED and serial sides; arg is the group given
// to start_burst.
void RCOutput::dshot_burst_done(void *arg)
{
    static_cast<Group *>(arg)->burst_running = false;
}

// Builds one slot column for each timer channel and starts the burst. True means a burst is
// running; in that case, and also when the start fails, the stream stays locked until
// dshot_unlock_groups.
bool RCOutput::dshot_send(Group &g, const dshot::Command *cmd)
{
    const uint64_t now = zk::now_us64();
    // The buffer is rewritten below, so the burst before must have finished reading it, and the
    // line needs its gap between frames.
    if (g.burst_running || now - g.last_dmar_send_us < g.dshot_pulse_time_us + FRAME_END_GAP_US) {
        return false;
    }
    const dshot::BitTiming timing = dshot::bit_timing(_dshot_esc_type);
    bool any = false;
    for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
        const uint8_t c = g.chan[j];
        uint16_t frame = 0;
        if (c == pwm_table::NO_OUTPUT || (g.en_mask & (1u << c)) == 0) {
            frame = 0;
        } else if (cmd != nullptr) {
            // A waiting command takes the place of throttle on the whole group: outputs it does
            // not address get no frame in this pass. Commands carry the telemetry bit, so command
            // 10 becomes 0x0154.
            frame = (cmd->chan == dshot::ALL_CHANNELS || cmd->chan == c) ? dshot::create_frame(cmd->command, true) : 0;
        } else if (_safe_pwm[c] != 0) {
            frame = dshot_channel_frame(c);
        }
        any |= frame != 0;
        dshot::fill_buffer(g.dma_buffer, j, frame, g.bit_width_mul, timing);
        // fill_buffer turns sixteen 0 bits into sixteen short pulses, so the column has to be
        // cleared again to keep the line quiet.
        if (frame == 0) {
            // No frame at all: the line stays low.
            for (uint8_t k = 0; k < dshot::FRAME_SLOTS; k++) {
                g.dma_buffer[k * dshot::CHANNELS_PER_SLOT + j] = 0;
            }
        }
    }
    if (!any) {
        return false;
    }
    // dma_locked is set before the start is tried, so that the unlock pass also gives the stream
    // back when the start fails.
    g.dma_handle->lock();
    g.dma_locked = true;
    g.burst_running = true;
    g.last_dmar_send_us = now;
    if (!mcu::timer::start_burst(g.def->timer, g.dma_buffer, dshot::FRAME_SLOTS, dshot_burst_done, &g)) {
        g.burst_running = false;
        return false;
    }
    return true;
}

// The groups' bursts run side by side, so one sleep for the slowest covers them all. The locks are
// held through it, which keeps other users of the streams from cutting the frames off.
void RCOutput::dshot_unlock_groups()
{
    uint32_t wait_us = 0;
    for (const Group &g : _groups) {
        if (g.dma_locked && g.dshot_pulse_time_us + FRAME_END_GAP_US > wait_us) {
            wait_us = g.dshot_pulse_time_us + FRAME_END_GAP_US;
        }
    }
    if (wait_us == 0) {
        return;
    }
    // Every frame is out within its pulse time; one that is not by then is abandoned.
    zk::sleep_us(wait_us);
    for (Group &g : _groups) {
        if (!g.dma_locked) {
            continue;
        }
        // The burst is stopped before the unlock, as the stream may have a new owner right after
        // it.
        if (g.burst_running) {
            mcu::timer::cancel_burst(g.def->timer);
            g.burst_running = false;
        }
        g.dma_locked = false;
        g.dma_handle->unlock();
    }
}

// One pass of the sender: take the front command, start every ready DShot group, wait and unlock,
// then count the command down once, however many groups sent it.
void RCOutput::dshot_send_groups()
{
    if (_serial_group_active) {
        return;
    }
    dshot::Command cmd;
    const bool have_command = next_command(cmd);
    bool command_went = false;
    for (Group &g : _groups) {
        if (!g.pwm_started || !is_dshot_protocol(g.current_mode) || g.dma_handle == nullptr) {
            continue;
        }
        // dshot_send must stay the left operand: with have_command first, the && would skip the
        // throttle frames whenever no command waits.
        command_went |= dshot_send(g, have_command ? &cmd : nullptr) && have_command;
    }
    dshot_unlock_groups();
    if (command_went) {
        command_sent();
    }
}

} // namespace ChibiOS
