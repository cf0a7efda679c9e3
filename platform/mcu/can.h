/*
 * bxCAN controller CAN1 (register block at 0x40006400): three transmit mailboxes, two
 * three-deep receive FIFOs, 28 filter banks (shared with CAN2 from CAN2SB), error counters
 * with bus-off. The driver programs it through its registers, as the reference manual lays
 * them out; the interrupt lines call the handlers installed here.
 *
 * Register reads and writes may come from thread or interrupt context.
 */
#pragma once

#include <stdint.h>

namespace mcu {
namespace can {

constexpr uint32_t PERIPHERAL_CLOCK_HZ = 42000000;

// Register offsets.
constexpr uint32_t MCR = 0x000, MSR = 0x004, TSR = 0x008, RF0R = 0x00C, RF1R = 0x010, IER = 0x014, ESR = 0x018,
                   BTR = 0x01C;
constexpr uint32_t TIR(unsigned mb) { return 0x180 + 0x10 * mb; }
constexpr uint32_t TDTR(unsigned mb) { return 0x184 + 0x10 * mb; }
constexpr uint32_t TDLR(unsigned mb) { return 0x188 + 0x10 * mb; }
constexpr uint32_t TDHR(unsigned mb) { return 0x18C + 0x10 * mb; }
constexpr uint32_t RIR(unsigned fifo) { return 0x1B0 + 0x10 * fifo; }
constexpr uint32_t RDTR(unsigned fifo) { return 0x1B4 + 0x10 * fifo; }
constexpr uint32_t RDLR(unsigned fifo) { return 0x1B8 + 0x10 * fifo; }
constexpr uint32_t RDHR(unsigned fifo) { return 0x1BC + 0x10 * fifo; }
constexpr uint32_t FMR = 0x200, FM1R = 0x204, FS1R = 0x20C, FFA1R = 0x214, FA1R = 0x21C;
constexpr uint32_t FR1(unsigned bank) { return 0x240 + 8 * bank; }
constexpr uint32_t FR2(unsigned bank) { return 0x244 + 8 * bank; }
constexpr unsigned FILTER_BANKS = 28;

// MCR
constexpr uint32_t MCR_INRQ = 1u << 0, MCR_SLEEP = 1u << 1, MCR_TXFP = 1u << 2, MCR_NART = 1u << 4,
                   MCR_AWUM = 1u << 5, MCR_ABOM = 1u << 6, MCR_RESET = 1u << 15;
// MSR
constexpr uint32_t MSR_INAK = 1u << 0, MSR_SLAK = 1u << 1;
// TSR: per mailbox RQCP, TXOK, ALST, TERR, ABRQ at 8 * mailbox; TME at 26 + mailbox.
constexpr uint32_t TSR_RQCP(unsigned mb) { return 1u << (8 * mb); }
constexpr uint32_t TSR_TXOK(unsigned mb) { return 2u << (8 * mb); }
constexpr uint32_t TSR_TERR(unsigned mb) { return 8u << (8 * mb); }
constexpr uint32_t TSR_ABRQ(unsigned mb) { return 0x80u << (8 * mb); }
constexpr uint32_t TSR_TME(unsigned mb) { return 1u << (26 + mb); }
// RFxR
constexpr uint32_t RFR_FMP_MASK = 3u, RFR_FULL = 1u << 3, RFR_FOVR = 1u << 4, RFR_RFOM = 1u << 5;
// IER
constexpr uint32_t IER_TMEIE = 1u << 0, IER_FMPIE0 = 1u << 1, IER_FMPIE1 = 1u << 4, IER_ERRIE = 1u << 15;
// ESR
constexpr uint32_t ESR_EWGF = 1u << 0, ESR_EPVF = 1u << 1, ESR_BOFF = 1u << 2, ESR_LEC_MASK = 7u << 4;
constexpr unsigned ESR_LEC_SHIFT = 4, ESR_TEC_SHIFT = 16, ESR_REC_SHIFT = 24;
// Last error codes.
constexpr uint32_t LEC_STUFF = 1, LEC_FORM = 2, LEC_ACK = 3, LEC_BIT_RECESSIVE = 4, LEC_BIT_DOMINANT = 5,
                   LEC_CRC = 6;
// BTR
constexpr uint32_t BTR_LBKM = 1u << 30, BTR_SILM = 1u << 31;
// TIxR / RIxR
constexpr uint32_t IR_TXRQ = 1u << 0, IR_RTR = 1u << 1, IR_IDE = 1u << 2;
// FMR
constexpr uint32_t FMR_FINIT = 1u << 0;
constexpr unsigned FMR_CAN2SB_SHIFT = 8;

uint32_t read(uint32_t offset);
void write(uint32_t offset, uint32_t value);

// Peripheral clock on, and the reset line pulsed (every register to its reset value).
void enable_clock_and_reset();

enum class Irq : uint8_t { TX = 19, RX0 = 20, RX1 = 21, SCE = 22 };
using IrqHandler = void (*)(void *arg);
// Installs and enables an interrupt line's handler at a priority (lower numbers preempt).
void set_irq_handler(Irq irq, IrqHandler handler, void *arg, uint8_t priority);

} // namespace can
} // namespace mcu
