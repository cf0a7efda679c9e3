// The bus and the board's bxCAN controller, simulated at the level its driver observes:
// registers, mailboxes, FIFOs, filters, error counters, bus-off and the interrupt lines.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/mcu/can.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/can_sim.h"

namespace mcu {
namespace sim {

namespace {

using namespace mcu::can;

/*
 * The bus.
 */
struct Bus {
    std::vector<CanBusNode *> nodes;
    uint32_t bitrate = 1000000;
    // True from the start of a frame until an arbitration finds nothing to send. It keeps can_kick
    // from starting a second frame over the one on the wire.
    bool busy = false;
    // Null between frames, and also when the sender detaches while its frame is on the wire.
    CanBusNode *sender = nullptr;
    CanWireFrame frame;
    zk::host::Event event;
    uint32_t carried = 0;
    FILE *log = nullptr;
    // While set, no frame is acknowledged, so senders see each one fail.
    bool fault = false;
};

Bus &bus()
{
    static Bus b;
    return b;
}

// The adapter that records the log: a node on the bus that acknowledges and sends nothing.
struct LogListener : CanBusNode {
    bool pending(CanWireFrame &) override { return false; }
    void transmitted(bool) override {}
    void received(const CanWireFrame &) override {}
    // Follows the bus, so the rate check in on_bus_event never leaves the listener out.
    uint32_t bitrate() const override { return bus().bitrate; }
};

LogListener &log_listener()
{
    static LogListener l;
    return l;
}

uint64_t arbitration_key(const CanWireFrame &f)
{
    // Identifier bits in wire order; a standard frame meets the top 11 bits of an extended one
    // and wins a tie; a data frame wins over a remote request.
    const uint32_t base = f.extended ? (f.id >> 18) & 0x7FF : f.id & 0x7FF;
    const uint32_t ext = f.extended ? f.id & 0x3FFFF : 0;
    // The lowest key wins. Standard 0x100 gives 0x20000000, its remote request 0x20000001, and
    // extended 0x04000000, which has the same top 11 bits, gives 0x20100000 and loses to both.
    return (uint64_t(base) << 21) | (uint64_t(f.extended ? 1 : 0) << 20) | (uint64_t(ext) << 1) | (f.remote ? 1 : 0);
}

void write_log(const CanWireFrame &f)
{
    Bus &b = bus();
    if (b.log == nullptr) {
        return;
    }
    const uint64_t t = now_us();
    // Eight hex digits mark an extended identifier and three a standard one, so 0x123 reads
    // 00000123 or 123.
    if (f.extended) {
        fprintf(b.log, "(%010llu.%06llu) can0 %08X#", (unsigned long long)(t / 1000000),
                (unsigned long long)(t % 1000000), (unsigned)f.id);
    } else {
        fprintf(b.log, "(%010llu.%06llu) can0 %03X#", (unsigned long long)(t / 1000000),
                (unsigned long long)(t % 1000000), (unsigned)f.id);
    }
    if (f.remote) {
        fprintf(b.log, "R");
    } else {
        for (uint8_t i = 0; i < f.dlc && i < 8; i++) {
            fprintf(b.log, "%02X", f.data[i]);
        }
    }
    fprintf(b.log, "\n");
    // Flushed after each frame, so the log is complete up to the last one even if the process ends
    // abruptly.
    fflush(b.log);
}

void on_bus_event(void *);

// Gives the bus to the node whose frame has the lowest key and schedules the end of that frame.
// Losers are not told: their frames stay pending and compete again when on_bus_event calls this at
// the end of the frame.
void arbitrate()
{
    Bus &b = bus();
    CanBusNode *winner = nullptr;
    CanWireFrame best;
    for (CanBusNode *n : b.nodes) {
        CanWireFrame f;
        if (n->bitrate() != b.bitrate || !n->pending(f)) {
            continue;
        }
        // A strict comparison, so of two equal keys the node attached first wins.
        if (winner == nullptr || arbitration_key(f) < arbitration_key(best)) {
            winner = n;
            best = f;
        }
    }
    if (winner == nullptr) {
        b.busy = false;
        return;
    }
    b.busy = true;
    b.sender = winner;
    // Called before anything can change the winner's mailboxes, so the mailbox the controller
    // notes as on the wire is the one that pending offered.
    winner->transmitting();
    b.frame = best;
    // Microseconds, rounded up. A standard frame with 8 data bytes has 111 bits: 111 us at 1000000
    // bit/s, and 139 us rather than 138.75 at 800000.
    const uint64_t duration = (uint64_t(can_frame_bits(best)) * 1000000u + b.bitrate - 1) / b.bitrate;
    zk::host::schedule(b.event, now_us() + duration, on_bus_event, nullptr);
}

// Ends the frame on the wire: settles the acknowledgement, delivers to the receivers, tells the
// sender, then arbitrates again. busy stays true until that last step, so a receiver that queues a
// frame cannot start it in the middle of this.
void on_bus_event(void *)
{
    Bus &b = bus();
    CanBusNode *sender = b.sender;
    const CanWireFrame f = b.frame;
    b.sender = nullptr;
    bool acked = false;
    for (CanBusNode *n : b.nodes) {
        // One other node at the bus rate is enough. The sender does not count for its own frame,
        // so a node alone on the bus is never acknowledged.
        if (n != sender && n->bitrate() == b.bitrate && n->acknowledges()) {
            acked = true;
        }
    }
    if (b.fault) {
        acked = false;
    }
    // Without an acknowledgement the frame is neither counted, logged nor delivered. The sender
    // decides in transmitted whether it stays pending for another try.
    if (acked) {
        b.carried++;
        write_log(f);
        // Copy: a receiver may attach or detach nodes.
        std::vector<CanBusNode *> nodes = b.nodes;
        for (CanBusNode *n : nodes) {
            if (n != sender && n->bitrate() == b.bitrate) {
                n->received(f);
            }
        }
    }
    if (sender != nullptr) {
        sender->transmitted(acked);
    }
    arbitrate();
}

/*
 * The controller.
 */
constexpr uint32_t MCR_RESET_VALUE = 0x00010002;
constexpr uint32_t MSR_RESET_VALUE = 0x00000C02;
constexpr uint32_t TSR_RESET_VALUE = 0x1C000000;
constexpr uint32_t BTR_RESET_VALUE = 0x01230000;

// Serves transmit mailboxes and FIFO entries alike, as both keep the identifier and data in the
// same bits. In a FIFO entry dtr also holds the filter match index, from bit 8 up.
struct Mailbox {
    uint32_t ir = 0, dtr = 0, dlr = 0, dhr = 0;
};

// Register state of the controller and the rules that change it. The driver reaches it through
// can::read and can::write, the bus through the CanBusNode overrides. Interrupt handlers are not
// called from these methods but scheduled as kernel events by raise.
struct Controller : CanBusNode {
    uint32_t mcr = MCR_RESET_VALUE, msr = MSR_RESET_VALUE, tsr = TSR_RESET_VALUE, ier = 0, esr = 0,
             btr = BTR_RESET_VALUE;
    uint32_t rfr[2] = {};
    Mailbox tx[3];
    // Entry 0 is the oldest message and the only one the driver can read.
    Mailbox fifo[2][3];
    uint32_t fmr = 0x2A1C0E01, fm1r = 0, fs1r = 0, ffa1r = 0, fa1r = 0;
    uint32_t fr[FILTER_BANKS][2] = {};
    int on_wire = -1;       // mailbox whose frame is on the bus
    // Full counts; the ESR fields show them capped at 255.
    uint32_t tec = 0, rec = 0;
    bool clocked = false;
    zk::host::Event recovery;
    struct Line {
        IrqHandler handler = nullptr;
        void *arg = nullptr;
        zk::host::Event event;
    } lines[4];

    // Puts the registers back to their reset values but keeps the clock state and the installed
    // handlers. on_wire returns to -1, so a frame still on the wire ends without touching a
    // mailbox. The events are cancelled first because the assignment below overwrites the event
    // objects themselves.
    void reset()
    {
        for (Line &l : lines) {
            cancel_pending(l.event);
        }
        cancel_pending(recovery);
        const bool c = clocked;
        Line saved[4];
        for (int i = 0; i < 4; i++) {
            saved[i].handler = lines[i].handler;
            saved[i].arg = lines[i].arg;
        }
        *this = Controller();
        clocked = c;
        for (int i = 0; i < 4; i++) {
            lines[i].handler = saved[i].handler;
            lines[i].arg = saved[i].arg;
        }
    }

    // Running on the bus: out of initialisation and sleep, not bus-off.
    bool active() const { return clocked && (msr & (MSR_INAK | MSR_SLAK)) == 0 && (esr & ESR_BOFF) == 0; }
    // A silent controller neither acknowledges nor sends, but received still accepts frames.
    bool silent() const { return (btr & BTR_SILM) != 0; }

    uint32_t bitrate() const override
    {
        // The fields hold each value less one. The reset value 0x01230000 gives brp 1, ts1 4 and
        // ts2 3, so a bit lasts 1 * (1 + 4 + 3) = 8 peripheral clocks. An inactive controller
        // reports 0, which keeps it from matching a running bus.
        const uint32_t brp = (btr & 0x3FF) + 1;
        const uint32_t ts1 = ((btr >> 16) & 0xF) + 1;
        const uint32_t ts2 = ((btr >> 20) & 0x7) + 1;
        return active() ? PERIPHERAL_CLOCK_HZ / (brp * (1 + ts1 + ts2)) : 0;
    }
    bool acknowledges() const override { return active() && !silent(); }

    static CanWireFrame frame_of(const Mailbox &m)
    {
        CanWireFrame f;
        f.extended = (m.ir & IR_IDE) != 0;
        f.remote = (m.ir & IR_RTR) != 0;
        f.id = f.extended ? m.ir >> 3 : m.ir >> 21;
        f.dlc = uint8_t(m.dtr & 0xF);
        // The four-bit field can hold 9 to 15, but a frame has at most eight data bytes.
        if (f.dlc > 8) {
            f.dlc = 8;
        }
        for (int i = 0; i < 4; i++) {
            f.data[i] = uint8_t(m.dlr >> (8 * i));
            f.data[4 + i] = uint8_t(m.dhr >> (8 * i));
        }
        return f;
    }

    int next_mailbox() const
    {
        int best = -1;
        for (int mb = 0; mb < 3; mb++) {
            if ((tx[mb].ir & IR_TXRQ) == 0) {
                continue;
            }
            // With TXFP set, the lowest-numbered requested mailbox is kept; otherwise the lowest
            // arbitration key wins, and a tie goes to the lower number.
            if (best < 0) {
                best = mb;
            } else if ((mcr & MCR_TXFP) == 0 &&
                       arbitration_key(frame_of(tx[mb])) < arbitration_key(frame_of(tx[best]))) {
                best = mb;
            }
        }
        return best;
    }

    bool pending(CanWireFrame &f) override
    {
        if (!active() || silent()) {
            return false;
        }
        const int mb = next_mailbox();
        if (mb < 0) {
            return false;
        }
        f = frame_of(tx[mb]);
        return true;
    }

    void transmitting() override { on_wire = next_mailbox(); }

    void raise(Irq irq)
    {
        Line &l = lines[unsigned(irq) - unsigned(Irq::TX)];
        // One event per line: a raise while it is pending merges with it, so a handler must look
        // in the registers for everything there is to do. Without a handler the interrupt is
        // dropped, not remembered.
        if (l.handler != nullptr && !l.event.pending) {
            zk::host::schedule(l.event, now_us(), l.handler, l.arg);
        }
    }

    void set_lec(uint32_t lec) { esr = (esr & ~ESR_LEC_MASK) | (lec << ESR_LEC_SHIFT); }

    void update_error_state()
    {
        // The warning and passive flags and both counter fields are rebuilt from tec and rec.
        // ESR_BOFF is left alone, since it has to outlast the count that caused it until recovery.
        esr &= ~(ESR_EWGF | ESR_EPVF | (0xFFu << ESR_TEC_SHIFT) | (0xFFu << ESR_REC_SHIFT));
        if (tec >= 96 || rec >= 96) {
            esr |= ESR_EWGF;
        }
        if (tec >= 128 || rec >= 128) {
            esr |= ESR_EPVF;
        }
        esr |= (std::min(tec, 255u) << ESR_TEC_SHIFT) | (std::min(rec, 255u) << ESR_REC_SHIFT);
    }

    void complete(int mb, bool ok)
    {
        tx[mb].ir &= ~IR_TXRQ;
        // Each mailbox has eight status bits in tsr. Clearing all of them also ends an abort
        // request and removes the result of the previous frame.
        tsr &= ~(0xFFu << (8 * mb));
        tsr |= TSR_RQCP(unsigned(mb)) | TSR_TME(unsigned(mb)) | (ok ? TSR_TXOK(unsigned(mb)) : TSR_TERR(unsigned(mb)));
        if (ier & IER_TMEIE) {
            raise(Irq::TX);
        }
    }

    void transmitted(bool acknowledged) override
    {
        const int mb = on_wire;
        on_wire = -1;
        // The controller was reset while its frame was on the wire.
        if (mb < 0) {
            return;
        }
        if (acknowledged) {
            if (tec > 0) {
                tec--;
            }
            update_error_state();
            complete(mb, true);
            return;
        }
        // A damaged frame counts against its sender; a missing acknowledgement stops counting
        // once the sender is error-passive, so a node alone on the bus never goes bus-off.
        if (bus().fault) {
            set_lec(LEC_BIT_DOMINANT);
            // From 0, the 32nd damaged frame in a row brings the count to 256 and the controller
            // goes bus-off. Missing acknowledgements alone stop at 128, after 16 frames.
            tec += 8;
        } else {
            set_lec(LEC_ACK);
            if (tec < 128) {
                tec += 8;
            }
        }
        if (tec > 255) {
            go_bus_off();
        }
        update_error_state();
        // Otherwise TXRQ stays set and the arbitration that follows offers the mailbox again,
        // which is how a failed frame is retransmitted.
        if ((tsr & TSR_ABRQ(unsigned(mb))) != 0 || (mcr & MCR_NART) != 0) {
            complete(mb, false);
        }
        if (ier & IER_ERRIE) {
            raise(Irq::SCE);
        }
    }

    void go_bus_off()
    {
        esr |= ESR_BOFF;
        if (mcr & MCR_ABOM) {
            // 128 occurrences of 11 recessive bits.
            const uint32_t rate = bus().bitrate;
            // 1408 bit times, which is 1408 us at 1000000 bit/s.
            zk::host::schedule(recovery, now_us() + uint64_t(128 * 11) * 1000000u / rate, on_recovery, this);
        }
    }

    static void on_recovery(void *arg)
    {
        Controller *c = static_cast<Controller *>(arg);
        if (bus().fault) {
            // Recovery needs the bus to be quiet.
            zk::host::schedule(c->recovery, now_us() + uint64_t(128 * 11) * 1000000u / bus().bitrate, on_recovery, c);
            return;
        }
        c->esr &= ~ESR_BOFF;
        c->tec = 0;
        c->rec = 0;
        c->update_error_state();
        // Mailboxes requested before or during bus-off are still pending and can go out now.
        can_kick();
    }

    // Filter match of the received identifier register value; the bank's FIFO or -1.
    int filter_match(uint32_t rir, unsigned &fmi) const
    {
        const unsigned can2_start = (fmr >> FMR_CAN2SB_SHIFT) & 0x3F;
        // TXRQ is no part of a received identifier, so it is kept out of the comparison; the list
        // values below lose the same bit.
        const uint32_t id32 = rir & ~IR_TXRQ;
        const uint32_t ext_high = (rir >> 3) & 0x1FFFFFFF;
        // The 16-bit filter form: the top 11 identifier bits, then RTR, IDE and the next three
        // bits of an extended identifier. A standard data frame with identifier 0x123 gives
        // 0x2460.
        const uint16_t id16 = uint16_t(((rir >> 21) << 5) | ((rir & IR_RTR) ? 0x10 : 0) | ((rir & IR_IDE) ? 0x08 : 0) |
                                       ((ext_high >> 15) & 0x7));
        unsigned index = 0;
        // Banks from can2_start on do not belong to this controller.
        for (unsigned bank = 0; bank < can2_start && bank < FILTER_BANKS; bank++) {
            const bool enabled = (fa1r >> bank) & 1u;
            const bool list = (fm1r >> bank) & 1u;
            const bool wide = (fs1r >> bank) & 1u;
            const int fifo_no = int((ffa1r >> bank) & 1u);
            const uint32_t r1 = fr[bank][0], r2 = fr[bank][1];
            if (wide) {
                if (enabled) {
                    // Only bits set in the mask r2 are compared, so a mask of 0 accepts every
                    // frame.
                    if (!list && (id32 & r2) == (r1 & r2)) {
                        fmi = index;
                        return fifo_no;
                    }
                    if (list && (id32 == (r1 & ~1u) || id32 == (r2 & ~1u))) {
                        fmi = index + (id32 == (r1 & ~1u) ? 0 : 1);
                        return fifo_no;
                    }
                }
                // The index moves on for an inactive bank too, so switching a bank off does not
                // renumber the filters after it. A 32-bit bank holds one mask filter or two list
                // entries, a 16-bit bank two or four.
                index += list ? 2 : 1;
            } else {
                const uint16_t v[4] = {uint16_t(r1), uint16_t(r1 >> 16), uint16_t(r2), uint16_t(r2 >> 16)};
                if (enabled) {
                    if (list) {
                        for (unsigned i = 0; i < 4; i++) {
                            if (id16 == v[i]) {
                                fmi = index + i;
                                return fifo_no;
                            }
                        }
                    } else {
                        // (id, mask) pairs in the low and high halves of each register.
                        if ((id16 & v[1]) == (v[0] & v[1])) {
                            fmi = index;
                            return fifo_no;
                        }
                        if ((id16 & v[3]) == (v[2] & v[3])) {
                            fmi = index + 1;
                            return fifo_no;
                        }
                    }
                }
                index += list ? 4 : 2;
            }
        }
        return -1;
    }

    void received(const CanWireFrame &f) override
    {
        if (!active()) {
            return;
        }
        if (rec > 0) {
            rec--;
            update_error_state();
        }
        Mailbox m;
        // The reverse of frame_of: standard identifier 0x123 becomes 0x24600000.
        m.ir = (f.extended ? (f.id << 3) | IR_IDE : f.id << 21) | (f.remote ? IR_RTR : 0);
        unsigned fmi = 0;
        const int n = filter_match(m.ir, fmi);
        // No filter wants the frame. It was acknowledged all the same, since on_bus_event settles
        // that before delivery.
        if (n < 0) {
            return;
        }
        m.dtr = f.dlc | (fmi << 8);
        for (int i = 0; i < 4; i++) {
            m.dlr |= uint32_t(f.data[i]) << (8 * i);
            m.dhr |= uint32_t(f.data[4 + i]) << (8 * i);
        }
        uint32_t &r = rfr[n];
        const uint32_t count = r & RFR_FMP_MASK;
        if (count == 3) {
            // Overrun; with the FIFO not locked the newest message is overwritten.
            r |= RFR_FOVR;
            fifo[n][2] = m;
        } else {
            fifo[n][count] = m;
            r = (r & ~RFR_FMP_MASK) | (count + 1);
            if (count + 1 == 3) {
                r |= RFR_FULL;
            }
        }
        if (ier & (n == 0 ? IER_FMPIE0 : IER_FMPIE1)) {
            raise(n == 0 ? Irq::RX0 : Irq::RX1);
        }
    }

    void release_fifo(unsigned n)
    {
        uint32_t &r = rfr[n];
        const uint32_t count = r & RFR_FMP_MASK;
        if (count == 0) {
            return;
        }
        // The next message moves into entry 0, where read looks for it.
        fifo[n][0] = fifo[n][1];
        fifo[n][1] = fifo[n][2];
        r = (r & ~(RFR_FMP_MASK | RFR_FULL)) | (count - 1);
        // Raised again while messages remain. Several arrivals may have merged into one event, so
        // a handler that releases one message per call would otherwise leave the rest waiting.
        if (count - 1 > 0 && (ier & (n == 0 ? IER_FMPIE0 : IER_FMPIE1))) {
            raise(n == 0 ? Irq::RX0 : Irq::RX1);
        }
    }

    void write_mcr(uint32_t v)
    {
        if (v & MCR_RESET) {
            const bool c = clocked;
            reset();
            clocked = c;
            return;
        }
        mcr = v & 0x000100FF;
        // INAK and SLAK follow their request bits at once, so a driver that polls for them sees
        // the change on its next read.
        if (v & MCR_INRQ) {
            msr |= MSR_INAK;
        } else {
            msr &= ~MSR_INAK;
        }
        if (v & MCR_SLEEP) {
            msr |= MSR_SLAK;
        } else {
            msr &= ~MSR_SLAK;
        }
        // Leaving initialisation or sleep can make a mailbox that was requested earlier ready to
        // send.
        can_kick();
    }

    void write_tsr(uint32_t v)
    {
        for (unsigned mb = 0; mb < 3; mb++) {
            if (v & TSR_RQCP(mb)) {
                // Writing a one to RQCP clears the mailbox's result bits.
                tsr &= ~(0x0Fu << (8 * mb));  // RQCP, TXOK, ALST, TERR
            }
            if ((v & TSR_ABRQ(mb)) && (tx[mb].ir & IR_TXRQ)) {
                if (on_wire == int(mb)) {
                    tsr |= TSR_ABRQ(mb);  // ends when the frame on the wire ends
                } else {
                    complete(int(mb), false);
                    // complete marks a failure as a transmit error, but this frame was never sent,
                    // so the driver should find the request completed with neither TXOK nor TERR.
                    tsr &= ~TSR_TERR(mb);
                }
            }
        }
    }

    void write_tir(unsigned mb, uint32_t v)
    {
        if (tx[mb].ir & IR_TXRQ) {
            return;  // a pending mailbox is write-protected
        }
        tx[mb].ir = v;
        // Length and data must be written before TXRQ: can_kick may put the frame on the bus at
        // once, and from here on the mailbox ignores writes.
        if (v & IR_TXRQ) {
            tsr &= ~TSR_TME(mb);
            can_kick();
        }
    }
};

Controller &controller()
{
    static Controller c;
    return c;
}

} // namespace

uint32_t can_frame_bits(const CanWireFrame &f)
{
    // A remote request carries no data, whatever its dlc says. Bit stuffing is not counted, so the
    // duration does not depend on the contents.
    const uint32_t data_bits = f.remote ? 0 : 8u * f.dlc;
    return (f.extended ? 67u : 47u) + data_bits;
}

// Attaching a node twice has no effect, which can_power_up relies on. The bus keeps only the
// pointer, so a node must be detached before it is destroyed.
void can_attach(CanBusNode *node)
{
    Critical lock;
    Bus &b = bus();
    if (std::find(b.nodes.begin(), b.nodes.end(), node) == b.nodes.end()) {
        b.nodes.push_back(node);
    }
}

void can_detach(CanBusNode *node)
{
    Critical lock;
    Bus &b = bus();
    b.nodes.erase(std::remove(b.nodes.begin(), b.nodes.end(), node), b.nodes.end());
    // The frame still runs to its end, but on_bus_event then has no sender to report to.
    if (b.sender == node) {
        b.sender = nullptr;
    }
}

void can_kick()
{
    Bus &b = bus();
    // A busy bus arbitrates by itself when its frame ends. Outside a kernel run nothing starts,
    // and the frame waits for a later kick.
    if (!b.busy && zk::host::running()) {
        arbitrate();
    }
}

void can_set_bus_bitrate(uint32_t bitrate)
{
    bus().bitrate = bitrate;
}

uint32_t can_bus_bitrate()
{
    return bus().bitrate;
}

void can_set_bus_fault(bool fault)
{
    // Looked at when a frame ends, so a fault set in the middle of a frame spoils that frame too.
    bus().fault = fault;
    can_kick();
}

uint32_t can_frames_carried()
{
    return bus().carried;
}

bool can_set_log(const std::string &path, std::string &error)
{
    Bus &b = bus();
    if (b.log != nullptr) {
        fclose(b.log);
        b.log = nullptr;
    }
    // The listener acknowledges frames, so it may be attached only while a log is open. Otherwise
    // a controller alone on the bus would go on seeing its frames succeed.
    can_detach(&log_listener());
    if (path.empty()) {
        return true;
    }
    b.log = fopen(path.c_str(), "a");
    if (b.log == nullptr) {
        error = "cannot open CAN log " + path;
        return false;
    }
    can_attach(&log_listener());
    return true;
}

CanBusNode &can_controller()
{
    return controller();
}

void can_power_up()
{
    Controller &c = controller();
    // Cleared before the reset, which would otherwise carry the handlers over. Bitrate, fault, log
    // and attached nodes all stay as they are.
    for (auto &l : c.lines) {
        l.handler = nullptr;
        l.arg = nullptr;
    }
    c.reset();
    c.clocked = false;
    Bus &b = bus();
    cancel_pending(b.event);
    b.busy = false;
    b.sender = nullptr;
    b.carried = 0;
    can_attach(&c);
}

void CanTestNode::attach()
{
    can_attach(this);
    _attached = true;
}

void CanTestNode::detach()
{
    if (_attached) {
        can_detach(this);
        _attached = false;
    }
}

void CanTestNode::send(const CanWireFrame &frame)
{
    {
        Critical lock;
        _tx.push_back(frame);
    }
    can_kick();
}

bool CanTestNode::pending(CanWireFrame &frame)
{
    if (_tx.empty()) {
        return false;
    }
    // The frame stays in the queue, because it may lose the arbitration; only transmitted removes
    // it.
    frame = _tx.front();
    return true;
}

void CanTestNode::transmitted(bool acknowledged)
{
    // Retransmitted until acknowledged, as a controller does.
    if (acknowledged && !_tx.empty()) {
        _tx.pop_front();
        _sent++;
    }
}

void CanTestNode::received(const CanWireFrame &frame)
{
    if (_cb) {
        _cb(frame);
    }
}

} // namespace sim

namespace can {

uint32_t read(uint32_t offset)
{
    sim::Critical lock;
    sim::Controller &c = sim::controller();
    if (!c.clocked) {
        return 0;
    }
    switch (offset) {
    case MCR:
        return c.mcr;
    case MSR:
        return c.msr;
    case TSR:
        return c.tsr;
    case RF0R:
        return c.rfr[0];
    case RF1R:
        return c.rfr[1];
    case IER:
        return c.ier;
    case ESR:
        return c.esr;
    case BTR:
        return c.btr;
    case FMR:
        return c.fmr;
    case FM1R:
        return c.fm1r;
    case FS1R:
        return c.fs1r;
    case FFA1R:
        return c.ffa1r;
    case FA1R:
        return c.fa1r;
    default:
        break;
    }
    if (offset >= TIR(0) && offset < TIR(3)) {
        // Mailboxes lie 0x10 apart with four registers each: TIR(0) + 0x18 is dlr of mailbox 1.
        const sim::Mailbox &m = c.tx[(offset - TIR(0)) / 0x10];
        const uint32_t reg = (offset - TIR(0)) % 0x10;
        return reg == 0 ? m.ir : reg == 4 ? m.dtr : reg == 8 ? m.dlr : m.dhr;
    }
    if (offset >= RIR(0) && offset < RIR(2)) {
        const sim::Mailbox &m = c.fifo[(offset - RIR(0)) / 0x10][0];
        const uint32_t reg = (offset - RIR(0)) % 0x10;
        return reg == 0 ? m.ir : reg == 4 ? m.dtr : reg == 8 ? m.dlr : m.dhr;
    }
    if (offset >= FR1(0) && offset < FR1(FILTER_BANKS)) {
        return c.fr[(offset - FR1(0)) / 8][((offset - FR1(0)) % 8) / 4];
    }
    return 0;
}

void write(uint32_t offset, uint32_t value)
{
    sim::Critical lock;
    sim::Controller &c = sim::controller();
    if (!c.clocked) {
        return;
    }
    // Bit timing can be written only during initialisation, and filter mode, scale and FIFO
    // assignment only while FINIT is set. Other writes to them are ignored without a sign.
    const bool init = (c.msr & MSR_INAK) != 0;
    const bool filter_init = (c.fmr & FMR_FINIT) != 0;
    switch (offset) {
    case MCR:
        c.write_mcr(value);
        return;
    case TSR:
        c.write_tsr(value);
        return;
    case RF0R:
    case RF1R: {
        const unsigned n = offset == RF0R ? 0 : 1;
        if (value & RFR_FULL) {
            c.rfr[n] &= ~RFR_FULL;
        }
        if (value & RFR_FOVR) {
            c.rfr[n] &= ~RFR_FOVR;
        }
        if (value & RFR_RFOM) {
            c.release_fifo(n);
        }
        return;
    }
    case IER:
        c.ier = value;
        return;
    case ESR:
        // Only the last error code is writable.
        c.esr = (c.esr & ~ESR_LEC_MASK) | (value & ESR_LEC_MASK);
        return;
    case BTR:
        if (init) {
            c.btr = value;
        }
        return;
    case FMR:
        c.fmr = value & 0x3F01;
        return;
    case FM1R:
        if (filter_init) {
            c.fm1r = value & 0x0FFFFFFF;
        }
        return;
    case FS1R:
        if (filter_init) {
            c.fs1r = value & 0x0FFFFFFF;
        }
        return;
    case FFA1R:
        if (filter_init) {
            c.ffa1r = value & 0x0FFFFFFF;
        }
        return;
    case FA1R:
        c.fa1r = value & 0x0FFFFFFF;
        return;
    default:
        break;
    }
    if (offset >= TIR(0) && offset < TIR(3)) {
        const unsigned mb = (offset - TIR(0)) / 0x10;
        sim::Mailbox &m = c.tx[mb];
        const uint32_t reg = (offset - TIR(0)) % 0x10;
        if (reg == 0) {
            c.write_tir(mb, value);
        } else if ((m.ir & IR_TXRQ) == 0) {
            (reg == 4 ? m.dtr : reg == 8 ? m.dlr : m.dhr) = value;
        }
        return;
    }
    if (offset >= FR1(0) && offset < FR1(FILTER_BANKS)) {
        const unsigned bank = (offset - FR1(0)) / 8;
        // A bank is writable while filters initialise or while the bank is inactive.
        if (filter_init || ((c.fa1r >> bank) & 1u) == 0) {
            c.fr[bank][((offset - FR1(0)) % 8) / 4] = value;
        }
    }
}

void enable_clock_and_reset()
{
    sim::Critical lock;
    sim::Controller &c = sim::controller();
    c.reset();
    // Set after the reset, which keeps the previous clock state. Handlers installed earlier stay
    // in place.
    c.clocked = true;
}

void set_irq_handler(Irq irq, IrqHandler handler, void *arg, uint8_t)
{
    sim::Critical lock;
    // Takes the Irq values to run on from TX, one for each of the four lines. An event already
    // scheduled was given the old handler and argument.
    sim::Controller::Line &l = sim::controller().lines[unsigned(irq) - unsigned(Irq::TX)];
    l.handler = handler;
    l.arg = arg;
}

} // namespace can
} // namespace mcu
