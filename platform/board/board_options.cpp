/*
 * Holds one optional callback that supplies the option bits, called afresh on each query and read
 * as 0 while null.
 */
#include "platform/board/board_options.h"

namespace {
ChibiOS::BoardOptionsSource options_source;
}

void ChibiOS::set_board_options_source(BoardOptionsSource source)
{
    options_source = source;
}

bool ChibiOS::board_config_present()
{
    return options_source != nullptr;
}

uint32_t ChibiOS::board_options()
{
    return options_source != nullptr ? options_source() : 0;
}
