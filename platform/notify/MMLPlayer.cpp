/*
 * Turns tune text into timed tones, one step at a time. play rewinds the parser and runs
 * next_action, which reads commands until one starts a note or a rest; update calls it again once
 * that duration has passed. The gap that articulation leaves after a note is held in
 * _silence_duration and played as a step of its own. Tempo, octave, volume and the other settings
 * carry over from command to command until a new start resets them.
 */
#include "platform/notify/MMLPlayer.h"

#include <ctype.h>
#include <math.h>

#include "core/hal/ZV_HAL.h"
#include "platform/notify/ZV_Notify.h"

namespace {
// Semitones of A..G above C.
constexpr uint8_t NOTE_TABLE[7] = {9, 11, 0, 2, 4, 5, 7};
constexpr float FREQUENCY_MIN_HZ = 10.0f;
constexpr float FREQUENCY_MAX_HZ = 22000.0f;
// A whole note, in seconds at a tempo of one quarter note per minute.
constexpr float WHOLE_NOTE_S = 240.0f;

float clampf(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}
} // namespace

void MMLPlayer::update()
{
    if (_playing && ZV_HAL::micros() - _note_start_us > _note_duration_us) {
        next_action();
    }
}

// Drops the settings of the last tune and leaves the first action due at once, as the duration is
// 0. Repeat is cleared too, so a looping text must pass its MB again on every round.
void MMLPlayer::prepare_to_play_string(const char *text)
{
    stop();
    _string = text;
    _next = 0;
    _tempo = 120;
    _default_note_length = 4;
    _volume = 255;
    _octave = 4;
    _silence_duration = 0.0f;
    _repeat = false;
    _articulation = Articulation::NORMAL;
    _note_duration_us = 0;
    _playing = true;
}

void MMLPlayer::play(const char *text)
{
    prepare_to_play_string(text);
    next_action();
}

void MMLPlayer::stop()
{
    _playing = false;
    hal.util->toneAlarm_set_buzzer_tone(0, 0, 0);
}

void MMLPlayer::start_silence(float duration_s)
{
    _note_start_us = ZV_HAL::micros();
    _note_duration_us = uint32_t(duration_s * 1e6f);
    hal.util->toneAlarm_set_buzzer_tone(0, 0, 0);
}

MMLPlayer::BeepSender MMLPlayer::_beep_sender = nullptr;

void MMLPlayer::start_note(float duration_s, float frequency_hz, float volume)
{
    _note_start_us = ZV_HAL::micros();
    _note_duration_us = uint32_t(duration_s * 1e6f);
    // The tone output gets whole milliseconds, rounded down: 437500 us becomes 437, while update
    // still waits for the full microseconds.
    hal.util->toneAlarm_set_buzzer_tone(frequency_hz, volume, _note_duration_us / 1000U);
    const BeepSender beep = __atomic_load_n(&_beep_sender, __ATOMIC_ACQUIRE);
    const ZV_Notify *notify = ZV_Notify::get_singleton();
    if (beep != nullptr && notify != nullptr && (notify->get_buzz_types() & BUZZ_TYPE_DRONECAN) != 0) {
        beep(frequency_hz, float(_note_duration_us) * 1e-6f);
    }
}

// Looks at the next character without consuming it: white space is skipped, letters come back in
// upper case and the end of the text as 0. Callers advance _next themselves.
char MMLPlayer::next_char()
{
    while (_string[_next] != 0 && isspace(static_cast<unsigned char>(_string[_next]))) {
        _next++;
    }
    return char(toupper(static_cast<unsigned char>(_string[_next])));
}

// Reads digits up to the first other character and gives 0 when there are none, which callers take
// as a missing number. Only the low eight bits are kept, so 300 comes out as 44.
uint8_t MMLPlayer::next_number()
{
    uint8_t n = 0;
    while (isdigit(static_cast<unsigned char>(next_char()))) {
        // next_char has already moved _next past white space, so this index holds the digit it
        // saw.
        n = uint8_t(n * 10 + uint8_t(_string[_next] - '0'));
        _next++;
    }
    return n;
}

uint8_t MMLPlayer::next_dots()
{
    uint8_t dots = 0;
    while (next_char() == '.') {
        dots++;
        _next++;
    }
    return dots;
}

float MMLPlayer::rest_duration(uint8_t length, uint8_t dots) const
{
    // Each dot adds half of what the one before added: at tempo 120, length 4 gives 0.5 s, with
    // one dot 0.75 s and with two 0.875 s.
    const float base = WHOLE_NOTE_S / float(_tempo) / float(length == 0 ? 1 : length);
    float total = base;
    float add = base * 0.5f;
    for (uint8_t i = 0; i < dots; i++) {
        total += add;
        add *= 0.5f;
    }
    return total;
}

void MMLPlayer::play_note(uint8_t note, uint8_t length, uint8_t dots)
{
    if (_tempo == 0 || length == 0) {
        stop();
        return;
    }
    // At tempo 120 a quarter note takes 0.5 s; with normal articulation 0.0625 s of it becomes the
    // gap and 0.4375 s sounds. Dots lengthen only the sounding part.
    const float note_s = WHOLE_NOTE_S / float(_tempo) / float(length);
    switch (_articulation) {
    case Articulation::LEGATO:
        _silence_duration = 0.0f;
        break;
    case Articulation::STACCATO:
        _silence_duration = note_s / 4.0f;
        break;
    case Articulation::NORMAL:
    default:
        _silence_duration = note_s / 8.0f;
        break;
    }
    float sounding = note_s - _silence_duration;
    float add = sounding * 0.5f;
    for (uint8_t i = 0; i < dots; i++) {
        sounding += add;
        add *= 0.5f;
    }
    // Note 46 is 880 Hz and 12 notes up double it: an A in octave 4 is 9 + 48 + 1 = 58, so 1760
    // Hz.
    const float frequency = clampf(880.0f * powf(2.0f, (float(note) - 46.0f) / 12.0f), FREQUENCY_MIN_HZ,
                                   FREQUENCY_MAX_HZ);
    const float percent = _notify != nullptr ? float(_notify->get_buzz_volume()) : 100.0f;
    const float volume = clampf(percent * 0.01f * (float(_volume) / 255.0f), 0.0f, 1.0f);
    start_note(sounding, frequency, volume);
}

void MMLPlayer::next_action()
{
    // The gap after the last note comes before any more text is read; clearing it keeps it from
    // playing twice.
    if (_silence_duration > 0.0f) {
        start_silence(_silence_duration);
        _silence_duration = 0.0f;
        return;
    }
    for (;;) {
        const char c = next_char();
        if (c == 0) {
            if (_repeat) {
                // The next update starts the text again.
                prepare_to_play_string(_string);
            } else {
                stop();
            }
            return;
        }
        _next++;
        switch (c) {
        case '<':
            if (_octave > 0) {
                _octave--;
            }
            break;
        case '>':
            if (_octave < OCTAVE_MAX) {
                _octave++;
            }
            break;
        case 'A':
        case 'B':
        case 'C':
        case 'D':
        case 'E':
        case 'F':
        case 'G': {
            // C in octave 0 gives 1 and B in octave 6 gives 84, which is NOTE_MAX; 0 stays free as
            // the rest of the N command.
            uint8_t note = uint8_t(NOTE_TABLE[c - 'A'] + 12 * _octave + 1);
            const char modifier = next_char();
            if (modifier == '#' || modifier == '+') {
                _next++;
                if (note < NOTE_MAX) {
                    note++;
                }
            } else if (modifier == '-') {
                _next++;
                if (note > 1) {
                    note--;
                }
            }
            uint8_t length = next_number();
            if (length == 0) {
                length = _default_note_length;
            }
            play_note(note, length, next_dots());
            return;
        }
        case 'L': {
            const uint8_t length = next_number();
            if (length == 0) {
                stop();
                return;
            }
            _default_note_length = length;
            break;
        }
        case 'M': {
            const char mode = next_char();
            if (mode != 0) {
                _next++;
            }
            switch (mode) {
            case 'B':
                _repeat = true;
                break;
            case 'F':
                _repeat = false;
                break;
            case 'L':
                _articulation = Articulation::LEGATO;
                break;
            case 'N':
                _articulation = Articulation::NORMAL;
                break;
            case 'S':
                _articulation = Articulation::STACCATO;
                break;
            default:
                stop();
                return;
            }
            break;
        }
        case 'N': {
            const uint8_t note = next_number();
            if (note > NOTE_MAX) {
                stop();
                return;
            }
            if (note == 0) {
                const uint8_t length = next_number();
                start_silence(rest_duration(length == 0 ? 1 : length, next_dots()));
                return;
            }
            play_note(note, _default_note_length, next_dots());
            return;
        }
        case 'O': {
            const uint8_t octave = next_number();
            // An octave above the range is clamped, whereas a bad note number or tempo stops the
            // tune.
            _octave = octave > OCTAVE_MAX ? OCTAVE_MAX : octave;
            break;
        }
        case 'P':
        case 'R': {
            const uint8_t length = next_number();
            // A rest without a length lasts a whole note, not the default note length: 2 s at
            // tempo 120.
            start_silence(rest_duration(length, next_dots()));
            return;
        }
        case 'T': {
            const uint8_t tempo = next_number();
            if (tempo < TEMPO_MIN) {
                stop();
                return;
            }
            _tempo = tempo;
            break;
        }
        case 'V':
            _volume = next_number();
            break;
        default:
            stop();
            return;
        }
    }
}
