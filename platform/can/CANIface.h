/*
 * Declares a CAN driver that callers use through the ZV_HAL::CANIface base type, with controller
 * state kept private. Bit timing is worked out by a static function, so it needs no instance.
 * Outgoing frames are tracked in an array with one slot per transmit mailbox, while incoming ones
 * go through a byte buffer as CanRxItem records. The two interrupt handlers are public because
 * they are entered from outside the class, and each is handed its timestamp instead of reading a
 * clock.
 */
#pragma once

#include <stdint.h>

#include "core/common/ByteBuffer.h"
#include "core/hal/CANIface.h"

namespace ChibiOS {

/*
 * The first bxCAN controller as CAN interface 0: three transmit mailboxes without priority
 * inversion, both receive FIFOs drained by their interrupts into a software queue.
 */
class CANIface : public ZV_HAL::CANIface {
public:
    static constexpr uint8_t NUM_TX_MAILBOXES = 3;
    static constexpr uint32_t RX_QUEUE_ITEMS = 128;
    static constexpr uint16_t NUM_FILTERS = 14;

    explicit CANIface(uint8_t index);
    ~CANIface() override;

    // Worked example: a 36 MHz peripheral clock and 1 Mbit/s can use a divider of 4 and 1 + 6 + 2
    // = 9 quanta per bit, since 36 MHz / (4 * 9) = 1 MHz. The fields then hold prescaler 3, bs1 5
    // and bs2 1.
    struct Timings {
        uint16_t prescaler = 0;
        uint8_t sjw = 0;
        uint8_t bs1 = 0;
        uint8_t bs2 = 0;
    };
    // Register values (each one less than its quantity) for a bit rate; false when the
    // peripheral clock cannot give it exactly.
    static bool computeTimings(uint32_t target_bitrate, Timings &out_timings);

    bool init(const uint32_t bitrate, const OperatingMode mode) override;
    bool select(bool &read, bool &write, const ZV_HAL::CANFrame *const pending_tx, uint64_t blocking_deadline) override;
    bool set_event_handle(ZV_HAL::BinarySemaphore *handle) override;
    int16_t send(const ZV_HAL::CANFrame &frame, uint64_t tx_deadline, CanIOFlags flags) override;
    int16_t receive(ZV_HAL::CANFrame &out_frame, uint64_t &out_timestamp_us, CanIOFlags &out_flags) override;
    bool configureFilters(const CanFilterConfig *filter_configs, uint16_t num_configs) override;
    uint16_t getNumFilters() const override { return NUM_FILTERS; }
    uint32_t getErrorCount() const override;
    void get_stats(ExpandingString &str) override;
    // Hands out the address of the live counters, not a snapshot, so values can change between two
    // reads.
    const bus_stats_t *get_statistics(void) const override { return &_stats; }
    bool is_busoff() const override { return false; }
    void clear_rx() override;
    bool is_initialized() const override { return _initialized; }
    int8_t get_iface_num() const override { return int8_t(_index); }
    bool add_to_rx_queue(const CanRxItem &rx_item) override;

    // Interrupt handlers.
    void handleTxInterrupt(uint64_t timestamp_us);
    void handleRxInterrupt(uint8_t fifo_index, uint64_t timestamp_us);

    bool canAcceptNewTxFrame(const ZV_HAL::CANFrame &frame) const;

private:
    struct TxItem {
        uint64_t deadline = 0;
        ZV_HAL::CANFrame frame;
        bool loopback = false;
        bool abort_on_error = false;
        bool aborted = false;
        bool pushed = false;
        bool setup = false;
    };

    bool waitMsrINakBitStateChange(bool target_state);
    void pollErrorFlags();
    void checkAvailable(bool &read, bool &write, const ZV_HAL::CANFrame *pending_tx) const;
    void discardTimedOutTxMailboxes(uint64_t now_us);
    void abortMailbox(uint8_t mb);
    void setupMessageRam();
    bool rx_push(const CanRxItem &item);

    uint8_t _index;
    uint32_t _bitrate = 0;
    OperatingMode _mode = NormalMode;
    ByteBuffer _rx_bytes;
    // Indexed by mailbox number, so its length must stay equal to the number of hardware
    // mailboxes.
    TxItem _pending_tx[NUM_TX_MAILBOXES];
    // Starts null, so code that signals it must first check that a handle was set.
    ZV_HAL::BinarySemaphore *_sem = nullptr;
    bool _irq_init = false;
    bool _initialized = false;
    bool _had_activity = false;
    bus_stats_t _stats = {};
};

} // namespace ChibiOS
