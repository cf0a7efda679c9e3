/*
 * Turns changes of the alarm timer's output into a timeline in _tones, then plays that timeline
 * back as notes or as audio samples. The constructor registers on_change with the simulated timer,
 * and each call ends in record, which reads the channel's present settings and appends to the
 * timeline or amends its last entry. notes and write_wav only read the timeline, so they can be
 * called repeatedly with different end times. The timer holds a bare pointer to the recorder,
 * which is why the destructor takes the watch away.
 */
#include "sim/chips/tone/ToneRecorder.h"

#include <math.h>
#include <stdio.h>

#include "platform/board/hwdef.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/timer_sim.h"

namespace zavik {
namespace chips {

namespace {
constexpr uint32_t WAV_RATE_HZ = 22050;
constexpr float WAV_AMPLITUDE = 12000.0f;

void put_u32(FILE *f, uint32_t v)
{
    // Split by shifts so that the low byte goes first, as RIFF needs, whatever the host's byte
    // order.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fwrite(b, 1, 4, f);
}

void put_u16(FILE *f, uint16_t v)
{
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    fwrite(b, 1, 2, f);
}
} // namespace

ToneRecorder::ToneRecorder()
{
    mcu::sim::set_timer_watch(ChibiOS::hwdef::TONE_ALARM_TIMER, on_change, this);
}

ToneRecorder::~ToneRecorder()
{
    mcu::sim::set_timer_watch(ChibiOS::hwdef::TONE_ALARM_TIMER, nullptr, nullptr);
}

void ToneRecorder::on_change(uint8_t tim, void *arg)
{
    static_cast<ToneRecorder *>(arg)->record();
}

void ToneRecorder::record()
{
    const mcu::sim::PulseOutput o =
        mcu::sim::timer_output(ChibiOS::hwdef::TONE_ALARM_TIMER, ChibiOS::hwdef::TONE_ALARM_CHANNEL);
    Tone t{mcu::sim::now_us(), 0.0f, 0.0f};
    // A channel with a zero compare never leaves its idle level: no sound.
    if (o.enabled && o.period_ticks != 0 && o.width_ticks != 0) {
        // A 1 MHz counter with a period of 250 ticks and a width of 125 gives 4000 Hz at a duty of
        // 0.5.
        t.frequency_hz = float(o.counter_hz) / float(o.period_ticks);
        t.duty = float(o.width_ticks) / float(o.period_ticks);
    }
    // An empty list counts as silence, so a first change that makes no sound is dropped by the
    // comparison below.
    const Tone last = _tones.empty() ? Tone{0, 0.0f, 0.0f} : _tones.back();
    if (t.frequency_hz == last.frequency_hz && t.duty == last.duty) {
        return;
    }
    // Steps of one change (restart, load, update) collapse into the last one.
    if (!_tones.empty() && last.at_us == t.at_us) {
        _tones.back() = t;
        return;
    }
    _tones.push_back(t);
}

std::vector<ToneRecorder::Note> ToneRecorder::notes(uint64_t until_us) const
{
    std::vector<Note> out;
    for (size_t i = 0; i < _tones.size(); i++) {
        const Tone &t = _tones[i];
        if (t.frequency_hz <= 0.0f || t.at_us >= until_us) {
            continue;
        }
        // With 440 Hz from 1000 us and silence from 3000 us, until_us 2500 gives a length of 1500
        // and until_us 5000 gives 2000.
        const uint64_t end = i + 1 < _tones.size() && _tones[i + 1].at_us < until_us ? _tones[i + 1].at_us : until_us;
        out.push_back({t.at_us, uint32_t(end - t.at_us), t.frequency_hz});
    }
    return out;
}

bool ToneRecorder::write_wav(const std::string &path, uint64_t until_us) const
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const uint32_t samples = uint32_t(until_us * WAV_RATE_HZ / 1000000u);
    fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out the first eight bytes: 36 bytes of header remain, plus two for each
    // sample.
    put_u32(f, 36 + samples * 2);
    fwrite("WAVEfmt ", 1, 8, f);
    put_u32(f, 16);
    put_u16(f, 1);
    put_u16(f, 1);
    put_u32(f, WAV_RATE_HZ);
    put_u32(f, WAV_RATE_HZ * 2);
    put_u16(f, 2);
    put_u16(f, 16);
    fwrite("data", 1, 4, f);
    put_u32(f, samples * 2);
    size_t next = 0;
    Tone current{0, 0.0f, 0.0f};
    double phase = 0.0;
    for (uint32_t i = 0; i < samples; i++) {
        const uint64_t t_us = uint64_t(i) * 1000000u / WAV_RATE_HZ;
        // Samples are about 45 us apart, so several changes can fall between two of them; the
        // latest one wins.
        while (next < _tones.size() && _tones[next].at_us <= t_us) {
            current = _tones[next++];
        }
        int16_t v = 0;
        if (current.frequency_hz > 0.0f) {
            // The pad's square wave: high for the duty share of each period.
            phase += double(current.frequency_hz) / WAV_RATE_HZ;
            // Keeping the fraction holds the phase within 0 to 1. It carries over from one tone to
            // the next, so a change of pitch does not restart the wave.
            phase -= floor(phase);
            v = int16_t(phase < double(current.duty) ? WAV_AMPLITUDE : -WAV_AMPLITUDE);
        }
        put_u16(f, uint16_t(v));
    }
    return fclose(f) == 0;
}

} // namespace chips
} // namespace zavik
