/*
 * The board's microSD card: start, stop and retry of the card and its FAT volume, and the
 * disk functions the FAT library reads and writes the card through (drive 0 only). The MMC
 * driver's bus operations run on the "sdcard" SPI device, so the card shares the bus lock,
 * the DMA streams and the speed handling of every other device on SPI3.
 */
#pragma once

#include <stdint.h>

#include "lib/fat/fat.h"
#include "platform/board/Scheduler.h"
#include "platform/board/mmc_spi.h"

// Starts the card and mounts its volume at "/": three attempts. Under its own lock.
bool sdcard_init();
// Unmounts the volume and stops the card.
void sdcard_stop();
// When the card is not running: sdcard_init, then "/ZVK" is made. True while it runs.
bool sdcard_retry();

// The FAT library's disk functions.
uint8_t disk_initialize(uint8_t drive);
uint8_t disk_status(uint8_t drive);
uint8_t disk_read(uint8_t drive, uint8_t *buffer, fat_lba_t sector, uint32_t count);
uint8_t disk_write(uint8_t drive, const uint8_t *buffer, fat_lba_t sector, uint32_t count);
uint8_t disk_ioctl(uint8_t drive, uint8_t command, void *buffer);

namespace ChibiOS {

// Hands the card to the file-system layer (which then mounts it at board configuration's
// start-up) and fills the io thread's remount and the reboot's unmount.
void sdcard_attach_filesystem(ServiceHooks &hooks);

constexpr uint8_t SDCARD_INIT_ATTEMPTS = 3;
constexpr uint8_t SDCARD_BLOCK_ATTEMPTS = 5;

bool sdcard_running();
MMCDriver &sdcard_mmc();

} // namespace ChibiOS
