/*
 * Supplies the default set-up error hook, which panics with the message.
 */
#include "sensors/baro/ZV_Baro_Hooks.h"

#include "core/hal/ZV_HAL.h"

void ZV_Baro_Hooks::config_error(const char *msg)
{
    ZV_HAL::panic("%s", msg);
}
