/*
 * Carries bytes both ways over one signal wire. Incoming timer bursts are checked and decoded by
 * on_burst, which stores the byte and calls the listener. Outgoing bytes are turned by drive into
 * a list of timed level changes, which edge_event plays one at a time, each scheduling the next.
 * There is one such list, so a new answer replaces what is left of the one before.
 */
#include "sim/esc/EscSerialLine.h"

#include <math.h>

#include "platform/board/pwm_table.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/timer_sim.h"

namespace zavik {
namespace esc {

namespace {

constexpr uint8_t WORDS_PER_SLOT = 4;
constexpr uint8_t BITS_PER_BYTE = 10;
constexpr double BIT_TOLERANCE = 0.03;

} // namespace

EscSerialLine::EscSerialLine(uint8_t output, uint32_t baud) : _baud(baud)
{
    for (const auto &g : ChibiOS::pwm_table::groups) {
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            if (g.channels[j].output == uint8_t(output - 1)) {
                _timer = g.timer;
                _channel = j;
                _pad = g.channels[j].pad;
            }
        }
    }
    // The timers have a single burst watcher, so this takes the place of one set earlier.
    mcu::sim::watch_bursts(on_burst, this);
    // The ESC's pull-up: the line idles high.
    mcu::sim::pull_pad(_pad, true);
}

EscSerialLine::~EscSerialLine()
{
    // The event and the watcher both hold a pointer to this line, so both must be gone before it
    // is.
    zk::host::cancel(_event);
    mcu::sim::watch_bursts(nullptr, nullptr);
    mcu::sim::release_pad(_pad);
    mcu::sim::remove_pad_pull(_pad);
}

void EscSerialLine::on_burst(void *arg, uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz,
                             uint32_t period_ticks)
{
    EscSerialLine &l = *static_cast<EscSerialLine *>(arg);
    if (tim != l._timer || counter_hz == 0 || slots < BITS_PER_BYTE) {
        return;
    }
    const double bit_s = double(period_ticks) / double(counter_hz);
    // The signal is active low: a slot with a compare other than zero is a low bit.
    const auto low = [&](uint16_t slot) { return words[slot * WORDS_PER_SLOT + l._channel] != 0; };
    // At 19,200 baud a 1 MHz counter with 52 ticks gives 0.998 and passes; 54 ticks give 1.037 and
    // the frame is bad. The start slot must be low and the stop slot high.
    if (fabs(bit_s * double(l._baud) - 1.0) > BIT_TOLERANCE || !low(0) || low(9)) {
        l._bad_frames++;
        return;
    }
    uint8_t b = 0;
    for (uint8_t i = 0; i < 8; i++) {
        // Slot i + 1 holds bit i, so 0x30 arrives with slots 5 and 6 high.
        b = uint8_t(b | (low(uint16_t(i + 1)) ? 0 : 1u << i));
    }
    l._received.push_back(b);
    if (l._on_byte) {
        l._on_byte(b);
    }
}

void EscSerialLine::answer(const std::vector<uint8_t> &bytes, bool stop_ok)
{
    // A little after the board turned its pin round.
    drive(bytes, stop_ok, zk::now_us64() + 2 * uint64_t(1e6 / double(_baud)));
}

void EscSerialLine::answer_after_frame(const std::vector<uint8_t> &bytes)
{
    // The byte is decoded at the start of its frame, so ten bit times let it finish and four more
    // leave a gap: 14 * 52 = 728 us at 19,200 baud.
    drive(bytes, true, zk::now_us64() + (BITS_PER_BYTE + 4) * uint64_t(1e6 / double(_baud)));
}

void EscSerialLine::drive(const std::vector<uint8_t> &bytes, bool stop_ok, uint64_t t0)
{
    const double bit_us = 1e6 / double(_baud);
    _edges.clear();
    _next_edge = 0;
    for (size_t n = 0; n < bytes.size(); n++) {
        const bool last = n + 1 == bytes.size();
        for (uint8_t i = 0; i < BITS_PER_BYTE; i++) {
            bool level = true;
            if (i == 0) {
                level = false;
            } else if (i <= 8) {
                level = (bytes[n] & (1u << (i - 1))) != 0;
            } else {
                level = stop_ok || !last;
            }
            // Each edge is rounded from t0 rather than from the edge before, so errors do not add
            // up: at 19,200 baud the second byte starts after 521 us, where ten rounded bits would
            // give 520.
            const uint64_t at = t0 + uint64_t(llround(double(n * BITS_PER_BYTE + i) * bit_us));
            _edges.push_back({at, level});
        }
    }
    // Brings the line back to idle, which matters after a low stop bit. With no bytes this is the
    // only edge.
    _edges.push_back({t0 + uint64_t(llround(double(bytes.size() * BITS_PER_BYTE) * bit_us)), true});
    schedule_next();
}

void EscSerialLine::schedule_next()
{
    if (_next_edge < _edges.size()) {
        zk::host::schedule(_event, _edges[_next_edge].at_us, edge_event, this);
    }
}

void EscSerialLine::edge_event(void *arg)
{
    EscSerialLine &l = *static_cast<EscSerialLine *>(arg);
    mcu::sim::drive_pad(l._pad, l._edges[l._next_edge].level);
    l._next_edge++;
    l.schedule_next();
}

} // namespace esc
} // namespace zavik
