#pragma once

#include <stdint.h>

// The board clock as the controller code reads it, stepped by the test.
extern uint32_t test_clock_ms;
