#pragma once

// A board for the notification tests: a clock the test moves and GPIO pins that keep every
// level written to them.

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "core/param/ZV_Param.h"

namespace notify_test {

void reset();
uint32_t now_ms();
void advance_ms(uint32_t ms);

// (time ms, level) of every write to pin, and its current mode.
std::vector<std::pair<uint32_t, uint8_t>> &pin_writes(uint8_t pin);
uint8_t pin_mode(uint8_t pin);

// Sets a parameter of an object through its own table, by the name without the group prefix.
bool set_param(void *object, const ZV_Param::GroupInfo *table, const char *name, float value);

} // namespace notify_test
