/*
 * What the board's tone pad plays: a piezo on the tone alarm's timer channel, recorded as a
 * list of tones (frequency and duty, 0 Hz for silence) with the kernel time each began. The
 * list can be written as a WAV file for a person to listen to.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zavik {
namespace chips {

struct Tone {
    uint64_t at_us;
    float frequency_hz;  // 0: silent
    float duty;          // share of each period the pad is high
};

class ToneRecorder {
public:
    // Listens to the tone alarm's timer from now on; one recorder at a time.
    ToneRecorder();
    ~ToneRecorder();
    ToneRecorder(const ToneRecorder &) = delete;
    ToneRecorder &operator=(const ToneRecorder &) = delete;

    // Every change, oldest first (the silent start is not listed).
    const std::vector<Tone> &tones() const { return _tones; }
    // The sounding tones only, each with its length (to the next change, or to until_us).
    struct Note {
        uint64_t at_us;
        uint32_t length_us;
        float frequency_hz;
    };
    std::vector<Note> notes(uint64_t until_us) const;

    // A mono 16-bit WAV of everything recorded up to until_us; false when it cannot be written.
    bool write_wav(const std::string &path, uint64_t until_us) const;

private:
    static void on_change(uint8_t tim, void *arg);
    void record();

    std::vector<Tone> _tones;
};

} // namespace chips
} // namespace zavik
