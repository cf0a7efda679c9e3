/*
 * Drives one CAN controller through its registers, with three transmit mailboxes and a byte ring
 * of received items. send fills a free mailbox and a matching _pending_tx entry; the transmit
 * interrupt completes that entry and may loop the frame back into the ring. Receive interrupts
 * decode the hardware FIFOs into the same ring, which receive empties. Both interrupts signal the
 * semaphore on which select waits, and select also aborts frames past their deadline. Thread code
 * takes IrqLock around state shared with the interrupts, and init must succeed before traffic can
 * flow.
 */
#include "platform/can/CANIface.h"

#include <string.h>

#include <new>

#include "core/common/ExpandingString.h"
#include "core/hal/HAL.h"
#include "core/hal/Semaphores.h"
#include "core/hal/system.h"
#include "core/can/ZV_CANManager.h"
#include "core/hal/ZV_HAL.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/can.h"

namespace ChibiOS {

namespace {

using namespace mcu::can;

// All three interrupts share this priority, so none preempts another and the handlers can use the
// ring and _pending_tx without a lock.
constexpr uint8_t IRQ_PRIORITY = 3;
constexpr uint32_t ITEM_BYTES = sizeof(ZV_HAL::CANIface::CanRxItem);

// BASEPRI-style lock around everything the interrupts also touch.
class IrqLock {
public:
    // Saves the state found on entry and the destructor puts that same state back, so leaving the
    // scope by an early return also releases the lock.
    IrqLock() : _sts(zk::sys_get_status_and_lock()) {}
    ~IrqLock() { zk::sys_restore_status(_sts); }
    IrqLock(const IrqLock &) = delete;
    IrqLock &operator=(const IrqLock &) = delete;

private:
    zk::syssts_t _sts;
};

CANIface *iface_of(void *arg)
{
    return static_cast<CANIface *>(arg);
}

void tx_irq(void *arg)
{
    iface_of(arg)->handleTxInterrupt(zk::now_us64());
}

void rx0_irq(void *arg)
{
    iface_of(arg)->handleRxInterrupt(0, zk::now_us64());
}

void rx1_irq(void *arg)
{
    iface_of(arg)->handleRxInterrupt(1, zk::now_us64());
}

} // namespace

// One byte more than the items: a ring keeps a byte free, and all 128 must fit.
CANIface::CANIface(uint8_t index) : _index(index), _rx_bytes(RX_QUEUE_ITEMS * ITEM_BYTES + 1)
{
    if (index != 0) {
        ZV_HAL::panic("Bad CANIface index.");
    }
}

CANIface::~CANIface()
{
    ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
    // Clears the slot only while it still points here, so another object registered since is left
    // alone.
    if (_index < ZV_HAL::HAL::NUM_CAN_IFACES && h.can[_index] == this) {
        h.can[_index] = nullptr;
    }
}

// Finds prescaler and segment lengths for a bitrate. With a 42 MHz clock and 1 Mbit/s the ratio is
// 42: 10, 9 and 8 quanta do not divide it, 7 do, so the prescaler is 6. The 6 quanta after the
// sync quantum split into bs1 = 5 and bs2 = 1, sampling at 6/7 = 85.7 %. The results are stored
// less one, as the register expects. out is written only on success.
bool CANIface::computeTimings(uint32_t target_bitrate, Timings &out)
{
    if (target_bitrate == 0) {
        return false;
    }
    const uint32_t clock = PERIPHERAL_CLOCK_HZ;
    const uint32_t max_quanta_per_bit = target_bitrate >= 1000000 ? 10 : 17;
    const uint32_t prescaler_bs = clock / target_bitrate;

    // BS1 + BS2 = quanta - 1, down from the maximum until the quanta divide the clock ratio.
    uint32_t bs1_bs2_sum = max_quanta_per_bit - 1;
    while ((prescaler_bs % (1 + bs1_bs2_sum)) != 0) {
        // Three quanta per bit is the smallest division tried.
        if (bs1_bs2_sum <= 2) {
            return false;
        }
        bs1_bs2_sum--;
    }
    const uint32_t prescaler = prescaler_bs / (1 + bs1_bs2_sum);
    // Also catches a bitrate above the clock, where the ratio is 0 and passes the remainder test.
    if (prescaler < 1 || prescaler > 1024) {
        return false;
    }
    // Sample point near 87.5 %, not past 90 %.
    uint32_t bs1 = ((7 * bs1_bs2_sum - 1) + 4) / 8;
    uint32_t bs2 = bs1_bs2_sum - bs1;
    const uint32_t sample_point_permill = 1000 * (1 + bs1) / (1 + bs1 + bs2);
    // With 10 quanta to split, rounding gives 9 + 1 and a sample point of 90.9 %; rounding down
    // instead gives 8 + 2 and 81.8 %.
    if (sample_point_permill > 900) {
        bs1 = (7 * bs1_bs2_sum - 1) / 8;
        bs2 = bs1_bs2_sum - bs1;
    }
    // The clock ratio was truncated, so the rate is worked out again to reject a bitrate it does
    // not match.
    const bool valid = clock / (prescaler * (1 + bs1 + bs2)) == target_bitrate && bs1 >= 1 && bs1 <= 16 &&
                       bs2 >= 1 && bs2 <= 8;
    if (!valid) {
        return false;
    }
    ZV::can().log_text(ZV_CANManager::LOG_DEBUG, "CANIface", "Timings: quanta/bit: %d, sample point location: %.1f%%",
                       int(1 + bs1 + bs2), double(100.0f * float(1 + bs1) / float(1 + bs1 + bs2)));
    out.prescaler = uint16_t(prescaler - 1);
    out.sjw = 0;
    out.bs1 = uint8_t(bs1 - 1);
    out.bs2 = uint8_t(bs2 - 1);
    return true;
}

bool CANIface::waitMsrINakBitStateChange(bool target_state)
{
    // Polls for about a second at most. It sleeps between reads, so it must be called from a
    // thread and outside IrqLock.
    for (int i = 0; i < 1000; i++) {
        const bool state = (read(MSR) & MSR_INAK) != 0;
        if (state == target_state) {
            return true;
        }
        zk::sleep_us(1000);
    }
    return false;
}

// Takes the controller into initialization mode, resets the queues, programs the timing and
// returns to the bus. The failure paths after the mode request write MCR_RESET, so the controller
// does not stay half configured.
bool CANIface::init(const uint32_t bitrate, const OperatingMode mode)
{
    ZV::can().log_text(ZV_CANManager::LOG_INFO, "CANIface", "Bitrate %lu mode %d", (unsigned long)bitrate, int(mode));
    if (_index >= 2) {
        ZV::can().log_text(ZV_CANManager::LOG_ERROR, "CANIface", "CAN drv init failed");
        return false;
    }
    // Registered before the hardware is tried, so the pointer remains after a failed init until
    // the destructor removes it.
    ZV_HAL::get_HAL_mutable().can[_index] = this;
    _bitrate = bitrate;
    _mode = mode;

    // Clock, peripheral reset and handlers are set up on the first call only; later calls just
    // reconfigure.
    if (!_irq_init) {
        enable_clock_and_reset();
        set_irq_handler(Irq::TX, tx_irq, this, IRQ_PRIORITY);
        set_irq_handler(Irq::RX0, rx0_irq, this, IRQ_PRIORITY);
        set_irq_handler(Irq::RX1, rx1_irq, this, IRQ_PRIORITY);
        _irq_init = true;
    }

    write(MCR, read(MCR) & ~MCR_SLEEP);
    write(MCR, read(MCR) | MCR_INRQ);
    // Interrupt sources go off before the ring and mailbox entries are reset, so old traffic does
    // not refill them.
    write(IER, 0);
    if (!waitMsrINakBitStateChange(true)) {
        ZV::can().log_text(ZV_CANManager::LOG_ERROR, "CANIface", "MSR INAK not set");
        write(MCR, MCR_RESET);
        return false;
    }

    {
        IrqLock lock;
        _rx_bytes.clear();
        for (TxItem &t : _pending_tx) {
            t = TxItem();
        }
    }

    Timings timings;
    if (!computeTimings(bitrate, timings)) {
        write(MCR, MCR_RESET);
        return false;
    }
    ZV::can().log_text(ZV_CANManager::LOG_DEBUG, "CANIface", "Timings: presc=%u sjw=%u bs1=%u bs2=%u",
                       unsigned(timings.prescaler), unsigned(timings.sjw), unsigned(timings.bs1),
                       unsigned(timings.bs2));

    // INRQ stays set because the timing register can be written only in initialization mode. ABOM
    // lets the hardware recover from bus-off by itself.
    write(MCR, MCR_INRQ | MCR_ABOM | MCR_AWUM);
    // Prescaler 6, bs1 5 and bs2 1 arrive here as 5, 4 and 0 and give 0x00040005 in normal mode.
    write(BTR, (uint32_t(timings.sjw & 3) << 24) | (uint32_t(timings.bs1 & 15) << 16) |
                   (uint32_t(timings.bs2 & 7) << 20) | (uint32_t(timings.prescaler) & 0x3FF) |
                   (mode == SilentMode ? BTR_SILM : 0));
    write(IER, IER_TMEIE | IER_FMPIE0 | IER_FMPIE1);
    write(MCR, read(MCR) & ~MCR_INRQ);
    // The hardware leaves initialization mode only after it has seen the bus idle, so a bus stuck
    // dominant ends in this timeout.
    if (!waitMsrINakBitStateChange(false)) {
        ZV::can().log_text(ZV_CANManager::LOG_ERROR, "CANIface", "MSR INAK not cleared");
        write(MCR, MCR_RESET);
        return false;
    }

    if (_index == 0) {
        setupMessageRam();
    }
    _initialized = true;
    return true;
}

// Every bank in 32-bit mask mode to FIFO 0; bank 0 alone active and accepting everything.
void CANIface::setupMessageRam()
{
    // The filter setup may change only while FINIT is set, so it comes first and is cleared last.
    write(FMR, (read(FMR) & ~(0x3Fu << FMR_CAN2SB_SHIFT)) | FMR_FINIT | (14u << FMR_CAN2SB_SHIFT));
    write(FM1R, 0);
    write(FS1R, 0x1FFF);
    write(FFA1R, 0);
    write(FA1R, 0);
    write(FR1(0), 0);
    // A zero mask compares no identifier bits, so every frame matches.
    write(FR2(0), 0);
    write(FA1R, 1);
    write(FMR, read(FMR) & ~FMR_FINIT);
}

bool CANIface::configureFilters(const CanFilterConfig *, uint16_t)
{
    write(FMR, read(FMR) | FMR_FINIT);
    return true;
}

bool CANIface::set_event_handle(ZV_HAL::BinarySemaphore *handle)
{
    _sem = handle;
    return true;
}

// Decides whether queueing the frame now keeps priority order. send does not repeat this test, it
// takes whichever mailbox is free.
bool CANIface::canAcceptNewTxFrame(const ZV_HAL::CANFrame &frame) const
{
    const uint32_t tsr = read(TSR);
    const uint32_t all_empty = TSR_TME(0) | TSR_TME(1) | TSR_TME(2);
    if ((tsr & all_empty) == all_empty) {
        return true;
    }
    if ((tsr & all_empty) == 0) {
        return false;
    }
    // A free mailbox takes the frame only when it outranks every pending one, so a lower
    // priority frame never overtakes a higher one already queued.
    for (const TxItem &t : _pending_tx) {
        // An entry counts as pending while it is set up but neither sent nor being aborted;
        // finished entries keep their old frame and must be skipped.
        if (t.setup && !t.pushed && !t.aborted && !frame.priorityHigherThan(t.frame)) {
            return false;
        }
    }
    return true;
}

// Returns -1 for a frame that cannot be sent, 0 when the three mailboxes are full and 1 once
// queued. A return of 1 does not mean the frame has been on the bus.
int16_t CANIface::send(const ZV_HAL::CANFrame &frame, uint64_t tx_deadline, CanIOFlags flags)
{
    if (frame.isErrorFrame() || frame.dlc > 8) {
        return -1;
    }
    {
        // Finding the mailbox, filling it and recording it form one step, otherwise the transmit
        // interrupt could meet a half-written entry.
        IrqLock lock;
        _stats.tx_requests++;
        const uint32_t tsr = read(TSR);
        uint8_t mb = NUM_TX_MAILBOXES;
        for (uint8_t i = 0; i < NUM_TX_MAILBOXES; i++) {
            if (tsr & TSR_TME(i)) {
                mb = i;
                break;
            }
        }
        if (mb == NUM_TX_MAILBOXES) {
            _stats.tx_overflow++;
            return 0;
        }
        uint32_t ir;
        if (frame.isExtended()) {
            // Extended identifiers start at bit 3 and standard ones at bit 21: standard 0x123
            // becomes 0x24600000.
            ir = ((frame.id & ZV_HAL::CANFrame::MaskExtID) << 3) | IR_IDE;
        } else {
            ir = (frame.id & ZV_HAL::CANFrame::MaskStdID) << 21;
        }
        if (frame.isRemoteTransmissionRequest()) {
            ir |= IR_RTR;
        }
        write(TDTR(mb), frame.dlc);
        write(TDLR(mb), uint32_t(frame.data[0]) | (uint32_t(frame.data[1]) << 8) | (uint32_t(frame.data[2]) << 16) |
                            (uint32_t(frame.data[3]) << 24));
        write(TDHR(mb), uint32_t(frame.data[4]) | (uint32_t(frame.data[5]) << 8) | (uint32_t(frame.data[6]) << 16) |
                            (uint32_t(frame.data[7]) << 24));
        TxItem &t = _pending_tx[mb];
        t.deadline = tx_deadline;
        t.frame = frame;
        t.loopback = (flags & Loopback) != 0;
        t.abort_on_error = (flags & AbortOnError) != 0;
        t.aborted = false;
        t.pushed = false;
        t.setup = true;
        // TXRQ starts the transmission, so it is written last, after the data registers and the
        // pending entry.
        write(TIR(mb), ir | IR_TXRQ);
    }
    ZV_HAL::CANIface::send(frame, tx_deadline, flags);
    return 1;
}

int16_t CANIface::receive(ZV_HAL::CANFrame &out_frame, uint64_t &out_timestamp_us, CanIOFlags &out_flags)
{
    CanRxItem item;
    {
        IrqLock lock;
        // Items are stored whole, so fewer bytes than one item means the ring is empty.
        if (_rx_bytes.available() < ITEM_BYTES) {
            return 0;
        }
        _rx_bytes.read(reinterpret_cast<uint8_t *>(&item), ITEM_BYTES);
    }
    out_frame = item.frame;
    out_timestamp_us = item.timestamp_us;
    out_flags = item.flags;
    ZV_HAL::CANIface::receive(out_frame, out_timestamp_us, out_flags);
    return 1;
}

// Stores an item whole or not at all, since a partial one would shift every later read. The caller
// must be an interrupt handler or hold IrqLock.
bool CANIface::rx_push(const CanRxItem &item)
{
    if (_rx_bytes.space() < ITEM_BYTES) {
        return false;
    }
    _rx_bytes.write(reinterpret_cast<const uint8_t *>(&item), ITEM_BYTES);
    return true;
}

// A second producer beside the interrupts: hold them off while writing.
bool CANIface::add_to_rx_queue(const CanRxItem &rx_item)
{
    IrqLock lock;
    return rx_push(rx_item);
}

void CANIface::clear_rx()
{
    IrqLock lock;
    _rx_bytes.clear();
}

void CANIface::abortMailbox(uint8_t mb)
{
    // Writes only the abort bit: the completion flags in TSR are cleared by writing ones, so a
    // read-modify-write could lose a finished transmission.
    write(TSR, TSR_ABRQ(mb));
    _pending_tx[mb].aborted = true;
}

// Keeps the last bus error for the statistics and aborts pending frames sent with AbortOnError. It
// runs at the end of both interrupts and, under IrqLock, in select.
void CANIface::pollErrorFlags()
{
    const uint32_t esr = read(ESR);
    if ((esr & ESR_LEC_MASK) == 0) {
        return;
    }
    _stats.esr = esr;
    // Resets the error code so that the same error is not handled again on the next poll.
    write(ESR, 0);
    for (uint8_t mb = 0; mb < NUM_TX_MAILBOXES; mb++) {
        TxItem &t = _pending_tx[mb];
        if (t.setup && !t.pushed && t.abort_on_error && !t.aborted && (read(TSR) & TSR_TME(mb)) == 0) {
            abortMailbox(mb);
            _stats.tx_abort++;
        }
    }
}

void CANIface::discardTimedOutTxMailboxes(uint64_t now_us)
{
    for (uint8_t mb = 0; mb < NUM_TX_MAILBOXES; mb++) {
        TxItem &t = _pending_tx[mb];
        // A frame whose deadline equals now is still kept. The aborted mark stops repeated calls
        // from counting the same frame twice.
        if (t.setup && !t.pushed && !t.aborted && t.deadline < now_us) {
            abortMailbox(mb);
            _stats.tx_timedout++;
        }
    }
}

void CANIface::handleTxInterrupt(uint64_t timestamp_us)
{
    for (uint8_t mb = 0; mb < NUM_TX_MAILBOXES; mb++) {
        const uint32_t tsr = read(TSR);
        if ((tsr & TSR_RQCP(mb)) == 0) {
            continue;
        }
        // Clearing RQCP also clears TXOK for this mailbox, so the result is taken from the value
        // read before.
        write(TSR, TSR_RQCP(mb));
        const bool ok = (tsr & TSR_TXOK(mb)) != 0;
        TxItem &t = _pending_tx[mb];
        if (ok) {
            _had_activity = true;
        }
        if (ok && t.loopback && !t.pushed) {
            CanRxItem item = {};
            item.timestamp_us = timestamp_us;
            item.flags = Loopback;
            item.frame = t.frame;
            // The sender's own frame comes back through the receive ring with the Loopback flag
            // and competes for space with bus traffic.
            if (rx_push(item)) {
                _stats.rx_received++;
            } else {
                _stats.rx_overflow++;
            }
        }
        // A frame that went out despite an abort request still counts as sent. An abort that took
        // effect has TXOK clear, so it adds nothing here.
        if (ok && !t.pushed) {
            t.pushed = true;
            _stats.tx_success++;
            _stats.last_transmit_us = timestamp_us;
        }
    }
    _stats.num_events++;
    // Signalled after aborts too, because a freed mailbox may be what select is waiting for.
    if (_sem != nullptr) {
        _sem->signal_ISR();
    }
    pollErrorFlags();
}

void CANIface::handleRxInterrupt(uint8_t fifo_index, uint64_t timestamp_us)
{
    const uint32_t rfr_reg = fifo_index == 0 ? RF0R : RF1R;
    const uint32_t rfr = read(rfr_reg);
    if ((rfr & RFR_FMP_MASK) == 0) {
        return;
    }
    if (rfr & RFR_FOVR) {
        _stats.rx_errors++;
    }
    const uint32_t rir = read(RIR(fifo_index));
    CanRxItem item = {};
    if (rir & IR_IDE) {
        item.frame.id = ((rir >> 3) & ZV_HAL::CANFrame::MaskExtID) | ZV_HAL::CANFrame::FlagEFF;
    } else {
        item.frame.id = (rir >> 21) & ZV_HAL::CANFrame::MaskStdID;
    }
    if (rir & IR_RTR) {
        item.frame.id |= ZV_HAL::CANFrame::FlagRTR;
    }
    item.frame.dlc = uint8_t(read(RDTR(fifo_index)) & 15);
    // The 4-bit length can read up to 15, but a frame holds only 8 data bytes.
    if (item.frame.dlc > 8) {
        item.frame.dlc = 8;
    }
    const uint32_t lo = read(RDLR(fifo_index)), hi = read(RDHR(fifo_index));
    for (int i = 0; i < 4; i++) {
        item.frame.data[i] = uint8_t(lo >> (8 * i));
        item.frame.data[4 + i] = uint8_t(hi >> (8 * i));
    }
    // RFOM releases the FIFO entry, so it must follow the register reads above; the overrun and
    // full flags are cleared in the same write.
    write(rfr_reg, RFR_RFOM | RFR_FOVR | RFR_FULL);
    item.timestamp_us = timestamp_us;
    if (rx_push(item)) {
        _stats.rx_received++;
    } else {
        // The frame has already left the hardware FIFO, so with the ring full it is dropped and
        // counted.
        _stats.rx_overflow++;
    }
    _had_activity = true;
    _stats.num_events++;
    if (_sem != nullptr) {
        _sem->signal_ISR();
    }
    pollErrorFlags();
}

// Looks at state the interrupts change, so select calls it under IrqLock. Without a pending frame,
// writing is reported as not ready.
void CANIface::checkAvailable(bool &read_ready, bool &write_ready, const ZV_HAL::CANFrame *pending_tx) const
{
    write_ready = false;
    read_ready = _rx_bytes.available() >= ITEM_BYTES;
    if (pending_tx != nullptr) {
        write_ready = canAcceptNewTxFrame(*pending_tx);
    }
}

// The flags say on entry what to wait for and on return what is ready. The result is false only
// when neither was asked for; a timeout returns true with both flags false.
bool CANIface::select(bool &read_select, bool &write_select, const ZV_HAL::CANFrame *const pending_tx,
                      uint64_t blocking_deadline)
{
    const bool in_read = read_select, in_write = write_select;
    if (!in_read && !in_write) {
        return false;
    }
    bool r = false, w = false;
    {
        IrqLock lock;
        // Expired frames are aborted before the mailboxes are examined; the interrupt that follows
        // an abort can then wake the wait below.
        discardTimedOutTxMailboxes(ZV_HAL::micros64());
        pollErrorFlags();
        checkAvailable(r, w, pending_tx);
    }
    read_select = in_read && r;
    write_select = in_write && w;
    if (read_select || write_select) {
        return true;
    }
    uint64_t now = ZV_HAL::micros64();
    // A deadline already past, or no semaphore, makes this a plain poll. A wake-up can come from
    // an unrelated event, so readiness is tested again and the remaining time recomputed each
    // round.
    while (now < blocking_deadline && _sem != nullptr) {
        _sem->wait(uint32_t(blocking_deadline - now));
        {
            IrqLock lock;
            checkAvailable(r, w, pending_tx);
        }
        read_select = in_read && r;
        write_select = in_write && w;
        if (read_select || write_select) {
            return true;
        }
        now = ZV_HAL::micros64();
    }
    return true;
}

uint32_t CANIface::getErrorCount() const
{
    // tx_overflow is not in the sum, so sends refused for want of a free mailbox do not raise it.
    return _stats.rx_errors + _stats.num_busoff_err + _stats.rx_overflow + _stats.tx_rejected + _stats.tx_abort +
           _stats.tx_timedout;
}

void CANIface::get_stats(ExpandingString &str)
{
    bus_stats_t s;
    {
        IrqLock lock;
        // Copied under the lock so that the counters belong together; the slow formatting then
        // runs with interrupts enabled.
        s = _stats;
    }
    str.printf("tx_requests:    %lu\n"
               "tx_rejected:    %lu\n"
               "tx_success:     %lu\n"
               "tx_timedout:    %lu\n"
               "tx_abort:       %lu\n"
               "rx_received:    %lu\n"
               "rx_overflow:    %lu\n"
               "rx_errors:      %lu\n"
               "num_busoff_err: %lu\n"
               "num_events:     %lu\n"
               "ESR:            %lx\n",
               (unsigned long)s.tx_requests, (unsigned long)s.tx_rejected, (unsigned long)s.tx_success,
               (unsigned long)s.tx_timedout, (unsigned long)s.tx_abort, (unsigned long)s.rx_received,
               (unsigned long)s.rx_overflow, (unsigned long)s.rx_errors, (unsigned long)s.num_busoff_err,
               (unsigned long)s.num_events, (unsigned long)s.esr);
}

} // namespace ChibiOS

ZV_HAL::CANIface *ZV_HAL::create_can_iface(uint8_t index)
{
    if (index != 0) {
        return nullptr;
    }
    // Created by the first call with index 0 and returned by later ones. The initializer runs
    // once, so a failed allocation keeps returning null.
    static ChibiOS::CANIface *iface = new (std::nothrow) ChibiOS::CANIface(0);
    return iface;
}
