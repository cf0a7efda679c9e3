#pragma once

#include <stddef.h>
#include <stdint.h>

class ZV_Notify;

/*
 * Plays a tune written in the music macro language note by note on the board's tone output.
 * update runs from a 1 kHz timer callback; the caller serialises it with play and stop. The
 * text is not copied: it must stay put while it plays.
 *
 * Commands: A..G note (# or + sharp, - flat, length, dots), N n note number (0 a rest),
 * P or R rest, L default length, O octave, < and > octave down and up, T tempo, V volume,
 * MB/MF repeat on/off, ML/MN/MS legato/normal/staccato. Numbers are taken modulo 256. Any
 * other character, or a value out of range, stops the tune with the output silenced.
 */
class MMLPlayer {
public:
    void set_notify(const ZV_Notify *notify) { _notify = notify; }

    void play(const char *text);
    void stop();
    void update();

    bool playing() const { return _playing; }
    uint8_t tempo() const { return _tempo; }
    uint8_t octave() const { return _octave; }
    uint8_t volume() const { return _volume; }

    // Seconds of a rest of length (0 counts as 1) with dots at the current tempo.
    float rest_duration(uint8_t length, uint8_t dots) const;

    static constexpr uint8_t OCTAVE_MAX = 6;
    static constexpr uint8_t NOTE_MAX = 84;
    static constexpr uint8_t TEMPO_MIN = 32;

    // Beeps of the nodes on the CAN bus, installed by the unit's DroneCAN node: each note is
    // sent as one beep when NTF_BUZZ_TYPES asks for them.
    using BeepSender = bool (*)(float frequency_hz, float duration_s);
    static void set_beep_sender(BeepSender sender) { __atomic_store_n(&_beep_sender, sender, __ATOMIC_RELEASE); }
    static constexpr int8_t BUZZ_TYPE_DRONECAN = 1 << 2;

private:
    enum class Articulation : uint8_t { NORMAL, LEGATO, STACCATO };
    static BeepSender _beep_sender;

    void prepare_to_play_string(const char *text);
    void next_action();
    char next_char();
    uint8_t next_number();
    uint8_t next_dots();
    void start_note(float duration_s, float frequency_hz, float volume);
    void start_silence(float duration_s);
    void play_note(uint8_t note, uint8_t length, uint8_t dots);

    const ZV_Notify *_notify = nullptr;
    bool _playing = false;
    uint32_t _note_duration_us = 0;
    uint32_t _note_start_us = 0;
    uint8_t _tempo = 120;
    uint8_t _default_note_length = 4;
    uint8_t _volume = 255;
    uint8_t _octave = 4;
    size_t _next = 0;
    float _silence_duration = 0.0f;
    bool _repeat = false;
    Articulation _articulation = Articulation::NORMAL;
    const char *_string = nullptr;
};
