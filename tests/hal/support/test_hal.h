#pragma once

// A hardware record for unit tests: just enough board behind the abstract classes to run the
// common code, with knobs for the tests (heap limit, clock, captured console and texts).

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"

namespace test_hal {

// Console that keeps what is written.
class CaptureUART : public Empty::UARTDriver {
public:
    std::string text;
    uint32_t txspace() override { return 1024; }

protected:
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        text.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }
};

struct State {
    uint64_t now_us = 0;
    // Largest block std_realloc hands out (0: no limit).
    size_t heap_limit = 0;
    size_t realloc_calls = 0;
    std::vector<size_t> realloc_sizes;
    bool watchdog_reset = false;
    std::vector<uint16_t> sem_lines;
    std::vector<std::string> status_texts;
    // Interrupt handlers attached through the test GPIO, by pin.
    ZV_HAL::GPIO::irq_handler_fn_t handlers[32];
    bool refuse_attach = false;
    int interrupts_disabled = 0;
};

State &state();
CaptureUART &console();
// Back to a fresh state, console emptied.
void reset();

} // namespace test_hal
