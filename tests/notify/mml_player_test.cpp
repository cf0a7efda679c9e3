#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notify/MMLPlayer.h"
#include "tests/notify/notify_test_hal.h"

namespace {

// Plays text for at most max_ms, updating the player every millisecond as the 1 kHz timer
// does, and renders what reached the tone output after the silencing start of every play:
// a note as "frequency/volume/duration_ms", a silence as "-".
struct Played {
    std::string events;
    bool stopped;
    uint32_t stopped_ms;  // when the player stopped
};

Played play(const char *text, uint32_t max_ms = 10000, size_t max_events = 100)
{
    notify_test::reset();
    MMLPlayer player;
    player.play(text);
    const uint64_t start = notify_test::now_us();
    Played out{"", false, 0};
    uint32_t t = 0;
    while (player.playing() && t < max_ms && notify_test::tone_calls().size() <= max_events) {
        notify_test::advance_ms(1);
        player.update();
        t++;
    }
    if (!player.playing()) {
        out.stopped = true;
        out.stopped_ms = uint32_t((notify_test::now_us() - start) / 1000);
    }
    const std::vector<notify_test::ToneCall> &calls = notify_test::tone_calls();
    for (size_t i = 1; i < calls.size() && i <= max_events; i++) {
        const notify_test::ToneCall &c = calls[i];
        char buf[48];
        if (c.frequency == 0.0f) {
            snprintf(buf, sizeof(buf), "-");
        } else {
            snprintf(buf, sizeof(buf), "%.1f/%.2f/%u", double(c.frequency), double(c.volume), unsigned(c.duration_ms));
        }
        out.events += (out.events.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

TEST(MMLPlayer, TunesGiveTheirNotesAndDurations)
{
    struct Row {
        const char *text;
        const char *events;
    };
    const Row rows[] = {
        // Octave 2 G at tempo 75, a whole note: 2.8 s sounding, then the silence, then the end.
        {"MNT75L1O2G", "392.0/1.00/2800 - -"},
        // A dotted quarter at the defaults: 0.4375 + 0.21875 s.
        {"C.", "1046.5/1.00/656 - -"},
        {"C..", "1046.5/1.00/765 - -"},
        {"C8", "1046.5/1.00/218 - -"},
        {"MSC", "1046.5/1.00/375 - -"},
        // Legato leaves no gap after the note.
        {"MLC", "1046.5/1.00/500 -"},
        // Sharps, flats, note numbers and octaves.
        {"C#", "1108.7/1.00/437 - -"},
        {"C+", "1108.7/1.00/437 - -"},
        {"D-", "1108.7/1.00/437 - -"},
        {"N50", "1108.7/1.00/437 - -"},
        {"O2A>A<<A", "440.0/1.00/437 - 880.0/1.00/437 - 220.0/1.00/437 - -"},
        // Octave 9 is octave 6; B sharp there stays note 84; above and below the ends nothing moves.
        {"O9B#", "7902.1/1.00/437 - -"},
        {"O6>B", "7902.1/1.00/437 - -"},
        {"O0<C-", "65.4/1.00/437 - -"},
        // Numbers wrap at 256: tempo 300 is 44 and length 260 is 4.
        {"T300C", "1046.5/1.00/1193 - -"},
        {"L260C", "1046.5/1.00/437 - -"},
        {"V128C", "1046.5/0.50/437 - -"},
        // Spaces are skipped and letters may be lower case.
        {"t200 l8 c d", "1046.5/1.00/131 - 1174.7/1.00/131 - -"},
        // Rests: a dotted quarter, and note number 0 as a whole rest.
        {"P4.", "- -"},
        {"N0", "- -"},
        // Errors stop the tune at once, silenced; what played before stands.
        {"T31C", "-"},
        {"N85", "-"},
        {"L0C", "-"},
        {"MXC", "-"},
        {"M", "-"},
        {"C!D", "1046.5/1.00/437 - -"},
        {"C$", "1046.5/1.00/437 - -"},
        {"", "-"},
    };
    for (const Row &r : rows) {
        const Played p = play(r.text);
        EXPECT_EQ(p.events, r.events) << '"' << r.text << '"';
        EXPECT_TRUE(p.stopped) << '"' << r.text << "\" should end";
    }
}

TEST(MMLPlayer, NotesAndSilencesLastTheirTime)
{
    struct Row {
        const char *text;
        uint32_t stopped_ms;
    };
    const Row rows[] = {
        {"MNT75L1O2G", 3200}, {"C.", 718}, {"P4.", 750}, {"N0", 2000}, {"MLC", 500}, {"T31C", 0}, {"", 0},
    };
    for (const Row &r : rows) {
        const Played p = play(r.text);
        // The timer polls once a millisecond: each note or silence ends within 1 ms after its time.
        EXPECT_GE(p.stopped_ms, r.stopped_ms) << r.text;
        EXPECT_LE(p.stopped_ms, r.stopped_ms + 3) << r.text;
    }
}

TEST(MMLPlayer, RepeatModeStartsTheTextAgain)
{
    const Played p = play("MBT200C", 1000, 6);
    EXPECT_FALSE(p.stopped);
    // Each pass ends by silencing the output before it starts again.
    EXPECT_EQ(p.events, "1046.5/1.00/262 - - 1046.5/1.00/262 - -");
    EXPECT_EQ(play("MBMFC").events, "1046.5/1.00/437 - -");
}

TEST(MMLPlayer, RestDurationsFollowTempoAndDots)
{
    notify_test::reset();
    MMLPlayer player;
    struct Row {
        uint8_t length, dots;
        float seconds;
    };
    const Row rows[] = {{1, 0, 2.0f}, {0, 0, 2.0f}, {4, 0, 0.5f}, {4, 1, 0.75f}, {4, 2, 0.875f}, {8, 3, 0.46875f}};
    for (const Row &r : rows) {
        EXPECT_FLOAT_EQ(player.rest_duration(r.length, r.dots), r.seconds) << int(r.length) << " " << int(r.dots);
    }
}

} // namespace
