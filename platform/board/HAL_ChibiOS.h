#pragma once

#include "core/hal/HAL.h"
#include "platform/kernel/kernel.h"

class HAL_ChibiOS : public ZV_HAL::HAL {
public:
    // The vehicle's name, which the main thread takes once set-up is done.
    static constexpr const char *MAIN_THREAD_NAME = "Vanemast";

    HAL_ChibiOS();
    // Sets the board up, runs callbacks->setup() once and then callbacks->loop() for ever.
    void run(int argc, char *const argv[], Callbacks *callbacks) const override;
};

// Sets the calling (main) thread's priority; an inherited higher priority stays in force
// until the mutex that lent it is released.
void hal_chibios_set_priority(uint8_t priority);
// The thread that runs set-up and the loop; null before run().
zk::Thread *get_main_thread();
// For code that drives the board without run() (tests): the calling thread becomes the main one.
void set_main_thread_to_self();

// Late start-up, once per power-up: captures and clears the reset cause, sets up the heaps.
extern "C" void __late_init(void);
