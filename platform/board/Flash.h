#pragma once

#include "core/hal/Flash.h"
#include "platform/board/Semaphores.h"

namespace ChibiOS {

// The internal flash, one operation at a time.
class Flash : public ZV_HAL::Flash {
public:
    uint32_t getpageaddr(uint32_t page) override;
    uint32_t getpagesize(uint32_t page) override;
    uint32_t getnumpages(void) override;
    bool erasepage(uint32_t page) override;
    bool write(uint32_t addr, const void *buf, uint32_t count) override;
    void keep_unlocked(bool set) override;
    bool ispageerased(uint32_t page) override;

    // Serves the whole flash as "@SYS/flash.bin", with the storage pages blanked: their
    // lines carry the signing key.
    static void attach_filesystem();

    // A page erase started or ended within the last 3 s: the stall monitor leaves it alone.
    bool recent_erase();

private:
    Semaphore _sem;
};

} // namespace ChibiOS
