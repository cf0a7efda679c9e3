#pragma once

// A board for the notification tests: a clock the test moves, GPIO pins that keep every
// level written to them, a tone output that keeps every tone set, and the 1 kHz timer
// callbacks, which run as the test moves the clock.

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "core/param/ZV_Param.h"

namespace notify_test {

void reset();
uint32_t now_ms();
uint64_t now_us();
// Moves the clock in 1 ms steps, running the timer callbacks after each.
void advance_ms(uint32_t ms);

// toneAlarm_set_buzzer_tone calls: frequency 0 is silence.
struct ToneCall {
    uint64_t at_us;
    float frequency, volume;
    uint32_t duration_ms;
};
std::vector<ToneCall> &tone_calls();
// What toneAlarm_init answers, and the types it was given (-1 before a call).
void set_tone_alarm_present(bool present);
int tone_alarm_types();
size_t timer_process_count();

// What the output driver was asked for LED strings and DShot commands, as text lines:
// "num <chan> <n> <mode> <clock mask>", "rgb <chan> <led> <r> <g> <b>", "send <chan>",
// "dshot <command> <chan> <timeout> <repeat>".
std::vector<std::string> &output_log();
void set_dshot_esc_type(uint8_t type);
void set_soft_armed(bool armed);

void set_usb_connected(bool connected);
// 0 none, 1 safety on, 2 safety off.
void set_safety_state(uint8_t state);

// (time ms, level) of every write to pin, and its current mode.
std::vector<std::pair<uint32_t, uint8_t>> &pin_writes(uint8_t pin);
uint8_t pin_mode(uint8_t pin);

// Sets a parameter of an object through its own table, by the name without the group prefix.
bool set_param(void *object, const ZV_Param::GroupInfo *table, const char *name, float value);

} // namespace notify_test
