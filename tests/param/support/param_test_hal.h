#pragma once

// A hardware record for the parameter and storage tests: a console that keeps its text, a
// scheduler whose IO callbacks the test runs, the soft-arm flag, and a storage that forwards
// to a flash image bound to a NOR flash model.

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "core/storage/ZV_FlashImage.h"
#include "tests/param/support/nor_flash.h"

namespace param_test {

// The storage image on a model flash, rebuilt from that flash on restart().
struct Board {
    NorFlash flash;
    std::unique_ptr<ZV_FlashImage> image;

    Board();
    // A new image object, as after a reset: false when its init failed.
    bool restart();
    // Writes every pending line to flash.
    void drain();
};

// Routes hal.storage to this board (null: the built-in RAM-only image).
void use_board(Board *board);

std::string &console();
void set_soft_armed(bool armed);
void set_system_initialized(bool initialized);
// Runs the registered IO callbacks once, in the calling thread.
void run_io();
size_t io_process_count();
// Forgets registered IO callbacks.
void clear_io();
// Delays asked for by the code under test, in microseconds.
uint64_t delayed_us();

// Announcements made through the parameter store.
struct Sent {
    std::string name;
    zv_var_type type;
    float value;
};
std::vector<Sent> &sent();
void clear_sent();

} // namespace param_test
