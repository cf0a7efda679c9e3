#include "platform/board/Util.h"

#include <stdlib.h>
#include <string.h>

#include "platform/board/malloc.h"
#include "platform/board/system.h"
#include "platform/board/watchdog.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/chip.h"

namespace ChibiOS {

bool Util::was_watchdog_reset() const
{
    return stm32_was_watchdog_reset();
}

void Util::set_hw_rtc(uint64_t time_utc_usec)
{
    stm32_set_utc_usec(time_utc_usec);
}

uint64_t Util::get_hw_rtc() const
{
    return stm32_get_utc_usec();
}

bool Util::get_system_id(char buf[50])
{
    uint8_t id[mcu::chip::UNIQUE_ID_BYTES];
    mcu::chip::unique_id(id);
    char board[24];
    strncpy(board, BOARD_NAME, sizeof(board) - 1);
    board[sizeof(board) - 1] = 0;
    // Each 32-bit word of the id is printed as a number.
    snprintf(buf, 50, "%s %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X", board, unsigned(id[3]),
             unsigned(id[2]), unsigned(id[1]), unsigned(id[0]), unsigned(id[7]), unsigned(id[6]), unsigned(id[5]),
             unsigned(id[4]), unsigned(id[11]), unsigned(id[10]), unsigned(id[9]), unsigned(id[8]));
    buf[49] = 0;
    return true;
}

bool Util::get_system_id_unformatted(uint8_t buf[], uint8_t &len)
{
    uint8_t id[mcu::chip::UNIQUE_ID_BYTES];
    mcu::chip::unique_id(id);
    if (len > sizeof(id)) {
        len = sizeof(id);
    }
    memcpy(buf, id, len);
    return true;
}

void *Util::malloc_type(size_t size, Memory_Type mem_type)
{
    switch (mem_type) {
    case MEM_DMA_SAFE:
    case MEM_FILESYSTEM:
        return malloc_dma(size);
    case MEM_FAST:
        return malloc_fastmem(size);
    }
    return ChibiOS::calloc(1, size);
}

void Util::free_type(void *ptr, size_t size, Memory_Type mem_type)
{
    if (ptr != nullptr) {
        ChibiOS::free(ptr);
    }
}

void *Util::allocate_heap_memory(size_t size)
{
    return ChibiOS::allocate_heap_memory(size);
}

void *Util::heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size)
{
    return ChibiOS::heap_realloc(static_cast<zk::Heap *>(heap), ptr, new_size);
}

void *Util::std_realloc(void *ptr, size_t new_size)
{
    return ChibiOS::std_realloc(ptr, new_size);
}

uint32_t Util::available_memory(void)
{
    return uint32_t(mem_available());
}

} // namespace ChibiOS
