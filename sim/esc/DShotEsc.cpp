/*
 * Reads DShot frames out of the compare words of timer bursts and turns them into throttle,
 * commands and motor speed. The ESCs share one list, and dispatch offers a burst to each of them;
 * on_burst drops those of other timers, has decode read its own channel, then checks bit timing
 * and checksum. Only a frame that passes both changes _last_value, from which rpm follows. The
 * list holds bare pointers, so an ESC enters it in its constructor and leaves it in its
 * destructor.
 */
#include "sim/esc/DShotEsc.h"

#include <math.h>

#include <algorithm>

#include "platform/board/pwm_table.h"
#include "platform/mcu/sim/timer_sim.h"

namespace zavik {
namespace esc {

namespace {

constexpr uint8_t FRAME_BITS = 16;
constexpr uint8_t WORDS_PER_SLOT = 4;
// ESCs accept a bit period within a few percent of their rate.
constexpr double BIT_PERIOD_TOLERANCE = 0.05;

// Every ESC on the board; the timers have one burst watcher.
std::vector<DShotEsc *> &escs()
{
    // A static local is built on first use, so ESCs with static lifetime can register whatever the
    // order of initialisation.
    static std::vector<DShotEsc *> all;
    return all;
}

void dispatch(void *, uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz, uint32_t period_ticks)
{
    // The list must not change during this loop, so an ESC may not be created or destroyed from
    // within on_burst.
    for (DShotEsc *e : escs()) {
        e->on_burst(tim, words, slots, counter_hz, period_ticks);
    }
}

uint8_t checksum_of(uint16_t frame)
{
    // XOR of the three nibbles above the checksum: value 1046 without telemetry gives 0x82C, 8 ^ 2
    // ^ 0xC is 6, and the frame is 0x82C6.
    const uint16_t v = uint16_t(frame >> 4);
    return uint8_t((v ^ (v >> 4) ^ (v >> 8)) & 0xF);
}

} // namespace

DShotEsc::DShotEsc(uint8_t output, uint32_t bitrate) : _output(output), _bitrate(bitrate)
{
    for (const auto &g : ChibiOS::pwm_table::groups) {
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            // Outputs count from 1 here and from 0 in the table.
            if (g.channels[j].output == uint8_t(output - 1)) {
                _timer = g.timer;
                _channel = j;
            }
        }
    }
    escs().push_back(this);
    mcu::sim::watch_bursts(dispatch, nullptr);
}

DShotEsc::~DShotEsc()
{
    auto &all = escs();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    // The watcher serves the remaining ESCs too, so it goes only with the last one.
    if (all.empty()) {
        mcu::sim::watch_bursts(nullptr, nullptr);
    }
}

bool DShotEsc::decode(const uint32_t *words, uint16_t slots, uint32_t period_ticks, uint16_t &frame) const
{
    frame = 0;
    bool any_high = false;
    for (uint16_t s = 0; s < slots; s++) {
        // The channels are interleaved: slot 2 of channel 1 is words[9]. Finding a pulse here also
        // guarantees that the search for the first one below ends.
        any_high |= words[s * WORDS_PER_SLOT + _channel] != 0;
    }
    if (!any_high || slots < FRAME_BITS + 1) {
        return false;
    }
    // The first pulse starts the frame; sixteen bit periods follow from it.
    uint16_t first = 0;
    while (words[first * WORDS_PER_SLOT + _channel] == 0) {
        first++;
    }
    if (first + FRAME_BITS > slots) {
        return false;
    }
    for (uint8_t i = 0; i < FRAME_BITS; i++) {
        const uint32_t high = words[(first + i) * WORDS_PER_SLOT + _channel];
        // A pulse longer than half the period is a 1: of 100 ticks, 75 reads as 1 and 37 as 0.
        frame = uint16_t((frame << 1) | (2 * high > period_ticks ? 1 : 0));
    }
    return true;
}

void DShotEsc::on_burst(uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz,
                        uint32_t period_ticks)
{
    if (tim != _timer || counter_hz == 0 || period_ticks == 0) {
        return;
    }
    uint16_t frame = 0;
    if (!decode(words, slots, period_ticks, frame)) {
        return;
    }
    // At 600,000 bit/s a 12 MHz counter with 20 ticks gives a ratio of 1.0; 22 ticks give 1.1 and
    // count as bad timing.
    const double bit_s = double(period_ticks) / double(counter_hz);
    if (fabs(bit_s * double(_bitrate) - 1.0) > BIT_PERIOD_TOLERANCE) {
        _bad_timing++;
        return;
    }
    if (checksum_of(frame) != (frame & 0xF)) {
        _bad_checksums++;
        return;
    }
    _frames++;
    // From the top: eleven bits of value, the telemetry bit, four bits of checksum.
    const uint16_t value = uint16_t(frame >> 5);
    const bool telem = (frame & 0x10) != 0;
    _last_value = value;
    if (value >= MIN_THROTTLE) {
        _throttles.push_back(value);
    } else if (value > 0 && telem) {
        // Without the telemetry bit a command value is not recorded, though it has already
        // replaced _last_value and so stops the motor.
        _commands.push_back(uint8_t(value));
    }
    // In a command the bit belongs to the command itself, so it does not ask for telemetry.
    if (telem && (value == 0 || value >= MIN_THROTTLE)) {
        _telemetry_requests++;
        if (_telem_wire != nullptr) {
            // Seven pole pairs: 20,000 rpm is 140,000 electrical rpm, sent as 1400.
            const double erpm = rpm() * POLES / 2;
            const std::vector<uint8_t> p = telemetry_packet(_telem, uint16_t(erpm / 100));
            _telem_wire->send(p.data(), p.size());
        }
    }
}

std::vector<uint8_t> DShotEsc::telemetry_packet(const Telemetry &t, uint16_t erpm_hundreds)
{
    std::vector<uint8_t> p = {t.temperature_deg,
                              uint8_t(t.voltage_cv >> 8),
                              uint8_t(t.voltage_cv),
                              uint8_t(t.current_ca >> 8),
                              uint8_t(t.current_ca),
                              uint8_t(t.consumption_mah >> 8),
                              uint8_t(t.consumption_mah),
                              uint8_t(erpm_hundreds >> 8),
                              uint8_t(erpm_hundreds)};
    // CRC-8 with polynomial 0x07, high bit first, starting from zero.
    uint8_t crc = 0;
    for (uint8_t b : p) {
        crc ^= b;
        for (uint8_t i = 0; i < 8; i++) {
            crc = uint8_t((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    p.push_back(crc);
    return p;
}

double DShotEsc::rpm() const
{
    if (_last_value < MIN_THROTTLE) {
        return 0;
    }
    // The added 1 makes the lowest throttle turn the motor: 48 gives 10 rpm and 2047 gives 20,000.
    return MAX_RPM * double(_last_value - MIN_THROTTLE + 1) / double(MAX_VALUE - MIN_THROTTLE + 1);
}

} // namespace esc
} // namespace zavik
