/*
 * The board configuration's BRD_OPTIONS as the board code reads it. Until a board
 * configuration is present (a source is set) no option is on.
 */
#pragma once

#include <stdint.h>

namespace ChibiOS {

// BRD_OPTIONS bit 0: run the independent watchdog.
constexpr uint32_t BOARD_OPTION_WATCHDOG = 1u << 0;

using BoardOptionsSource = uint32_t (*)();
void set_board_options_source(BoardOptionsSource source);
bool board_config_present();
uint32_t board_options();

inline bool board_option_watchdog()
{
    return (board_options() & BOARD_OPTION_WATCHDOG) != 0;
}

} // namespace ChibiOS
