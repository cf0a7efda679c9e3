// The converter, simulated: one kernel event each time the circular buffer is full, at the
// pace of the group's conversion times, filled from the inputs the world set.
#include "platform/mcu/adc.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/bus_internal.h"
#include "platform/mcu/sim/bus_sim.h"

namespace mcu {
namespace sim {

namespace {

// Cycles of one conversion besides its sample time.
constexpr uint32_t CONVERSION_CYCLES = 12;

struct Adc {
    bool started = false;
    bool converting = false;
    adc::Group group;
    uint8_t channels[adc::MAX_GROUP_CHANNELS] = {};
    uint16_t *buffer = nullptr;
    // In rows; a row holds one sample of each channel of the group.
    size_t depth = 0;
    uint64_t buffer_ns = 0;
    // End of the buffer now being filled, in nanoseconds, so that fractions of a microsecond are
    // not lost from one buffer to the next.
    uint64_t next_ns = 0;
    float volts[adc::CHANNEL_COUNT] = {};
    uint32_t filled = 0;
    zk::host::Event event;
};

Adc &adc_state()
{
    static Adc a;
    return a;
}

uint16_t counts(float volts)
{
    // Written as a negated comparison so that NaN also gives 0.
    if (!(volts > 0.0f)) {
        return 0;
    }
    const float c = volts * float(adc::FULL_SCALE) / adc::VREF;
    // Clamped while still a float, because converting a value too large for uint16_t is undefined.
    return c >= float(adc::FULL_SCALE - 1) ? uint16_t(adc::FULL_SCALE - 1) : uint16_t(c);
}

void on_buffer_full(void *)
{
    Adc &a = adc_state();
    if (!a.converting) {
        return;
    }
    for (size_t row = 0; row < a.depth; row++) {
        for (uint8_t c = 0; c < a.group.num_channels; c++) {
            const uint8_t ch = a.channels[c];
            a.buffer[row * a.group.num_channels + c] = counts(ch < adc::CHANNEL_COUNT ? a.volts[ch] : 0.0f);
        }
    }
    a.filled++;
    a.next_ns += a.buffer_ns;
    // Rounded up to whole microseconds, so the event never comes before the buffer's end: 1500 ns
    // becomes 2 us. It is scheduled before the callback runs, so a callback that calls
    // stop_conversion cancels it.
    zk::host::schedule(a.event, (a.next_ns + 999) / 1000, on_buffer_full, nullptr);
    if (a.group.callback != nullptr) {
        a.group.callback(a.group.arg, a.buffer, a.depth);
    }
}

} // namespace

void adc_power_up()
{
    Adc &a = adc_state();
    cancel_pending(a.event);
    a.started = false;
    a.converting = false;
    a.buffer = nullptr;
    a.depth = 0;
    a.filled = 0;
    for (float &v : a.volts) {
        v = 0.0f;
    }
}

void set_adc_input(uint8_t channel, float volts)
{
    if (channel < adc::CHANNEL_COUNT) {
        adc_state().volts[channel] = volts;
    }
}

float adc_input(uint8_t channel)
{
    return channel < adc::CHANNEL_COUNT ? adc_state().volts[channel] : 0.0f;
}

uint32_t adc_buffers_filled()
{
    return adc_state().filled;
}

} // namespace sim

namespace adc {

uint32_t sample_cycles(uint8_t code)
{
    static const uint16_t cycles[8] = {3, 15, 28, 56, 84, 112, 144, 480};
    return cycles[code & 7u];
}

void start()
{
    sim::adc_state().started = true;
}

void stop()
{
    // The conversion ends first, so no buffer event is left pending on a stopped converter.
    stop_conversion();
    sim::adc_state().started = false;
}

void start_conversion(const Group &group, uint16_t *buffer, size_t depth)
{
    sim::Adc &a = sim::adc_state();
    if (!a.started || buffer == nullptr || depth == 0 || group.num_channels == 0 ||
        group.num_channels > MAX_GROUP_CHANNELS) {
        return;
    }
    sim::Critical lock;
    a.group = group;
    for (uint8_t c = 0; c < group.num_channels; c++) {
        a.channels[c] = group.channels[c];
    }
    // The copied group still points at the caller's channel list; it is redirected to the copy
    // made above, so that list need not outlive this call.
    a.group.channels = a.channels;
    a.buffer = buffer;
    a.depth = depth;
    // Cycles for the whole buffer. With sample time code 0, two channels and a depth of 10, that
    // is (3 + 12) * 2 * 10 = 300 cycles.
    const uint64_t cycles = uint64_t(sample_cycles(group.sample_time) + sim::CONVERSION_CYCLES) *
                            group.num_channels * depth;
    a.buffer_ns = cycles * 1000000000u / CLOCK_HZ;
    a.next_ns = sim::now_us() * 1000u + a.buffer_ns;
    a.converting = true;
    zk::host::schedule(a.event, (a.next_ns + 999) / 1000, sim::on_buffer_full, nullptr);
}

void stop_conversion()
{
    sim::Adc &a = sim::adc_state();
    sim::Critical lock;
    a.converting = false;
    sim::cancel_pending(a.event);
}

} // namespace adc
} // namespace mcu
