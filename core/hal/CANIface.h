#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

// One CAN frame. Id word: bits 0-28 identifier, bit 29 error, bit 30 remote, bit 31 extended.
class ZV_HAL::CANFrame {
public:
    static constexpr uint32_t MaskStdID = 0x000007FFU;
    static constexpr uint32_t MaskExtID = 0x1FFFFFFFU;
    static constexpr uint32_t FlagEFF = 1U << 31;
    static constexpr uint32_t FlagRTR = 1U << 30;
    static constexpr uint32_t FlagERR = 1U << 29;
    static constexpr uint8_t NonFDCANMaxDataLen = 8;
    static constexpr uint8_t MaxDataLen = 8;

    uint32_t id;
    uint8_t data[MaxDataLen];
    uint8_t dlc;
    uint8_t canfd;

    CANFrame() : id(0), data(), dlc(0), canfd(0) {}
    // Data of 1..8 bytes is copied; any other length (or null data) gives an empty frame.
    CANFrame(uint32_t can_id, const uint8_t *can_data, uint8_t data_len, bool canfd_frame = false);

    bool operator!=(const CANFrame &rhs) const { return !operator==(rhs); }
    bool operator==(const CANFrame &rhs) const;

    bool isExtended() const { return id & FlagEFF; }
    bool isRemoteTransmissionRequest() const { return id & FlagRTR; }
    bool isErrorFrame() const { return id & FlagERR; }
    bool isCanFDFrame() const { return canfd != 0; }

    static uint8_t dataLengthToDlc(uint8_t data_length);
    static uint8_t dlcToDataLength(uint8_t dlc);

    // Bus arbitration order: true when this frame wins over rhs.
    bool priorityHigherThan(const CANFrame &rhs) const;
    bool priorityLowerThan(const CANFrame &rhs) const { return !operator==(rhs) && !priorityHigherThan(rhs); }
};

class ZV_HAL::CANIface {
public:
    enum OperatingMode : uint8_t {
        NormalMode = 0,
        LoopBackMode = 1,
        SilentMode = 2,
        FilteredMode = 3,
    };

    typedef uint16_t CanIOFlags;
    static constexpr CanIOFlags Loopback = 1;
    static constexpr CanIOFlags AbortOnError = 2;
    // The frame came from a ground station through MAVLink forwarding.
    static constexpr CanIOFlags IsForwardedFrame = 4;

    struct CanRxItem {
        uint64_t timestamp_us;
        CanIOFlags flags;
        CANFrame frame;
    };

    struct CanFilterConfig {
        uint32_t id;
        uint32_t mask;
    };

    struct bus_stats_t {
        uint32_t tx_requests;
        uint32_t tx_rejected;
        uint32_t tx_overflow;
        uint32_t tx_success;
        uint32_t tx_timedout;
        uint32_t tx_abort;
        uint32_t rx_received;
        uint32_t rx_overflow;
        uint32_t rx_errors;
        uint32_t num_busoff_err;
        uint32_t num_events;
        uint32_t esr;
        uint64_t last_transmit_us;
    };

    // Frame callback: interface number, frame.
    FUNCTOR_TYPEDEF(FrameCb, void, uint8_t, const ZV_HAL::CANFrame &);

    virtual ~CANIface() {}

    virtual bool init(const uint32_t bitrate, const uint32_t fdbitrate, const OperatingMode mode)
    {
        return init(bitrate, mode);
    }
    virtual bool init(const uint32_t bitrate, const OperatingMode mode) = 0;
    // Waits until an asked event is possible or the deadline (us) passes.
    virtual bool select(bool &read_select, bool &write_select, const CANFrame *const pending_tx,
                        uint64_t blocking_deadline) = 0;
    virtual bool set_event_handle(ZV_HAL::BinarySemaphore *sem_handle) = 0;
    // -1 error, 0 no room, 1 queued. The board calls the base after its own work.
    virtual int16_t send(const CANFrame &frame, uint64_t tx_deadline, CanIOFlags flags);
    // -1 error, 0 nothing, 1 a frame. The board calls the base after its own work.
    virtual int16_t receive(CANFrame &out_frame, uint64_t &out_ts_monotonic, CanIOFlags &out_flags);
    virtual bool configureFilters(const CanFilterConfig *filter_configs, uint16_t num_configs) = 0;
    virtual uint16_t getNumFilters() const = 0;
    virtual uint32_t getErrorCount() const = 0;
    virtual void get_stats(ExpandingString &str) = 0;
    virtual const bus_stats_t *get_statistics(void) const = 0;
    virtual bool is_busoff() const = 0;
    virtual void flush_tx() {}
    virtual void clear_rx() = 0;
    virtual bool is_initialized() const = 0;
    virtual bool register_frame_callback(FrameCb cb)
    {
        _frame_callback = cb;
        return true;
    }
    virtual int8_t get_iface_num() const = 0;
    // Queues an item as if it had been received; false when there is no room.
    virtual bool add_to_rx_queue(const CanRxItem &rx_item) = 0;

protected:
    FrameCb _frame_callback;
};

static_assert(sizeof(ZV_HAL::CANIface::CanRxItem) == 32, "receive rings hold 32-byte items");

namespace ZV_HAL {
// The board's CAN interface of this index, created on first use; null where there is none.
CANIface *create_can_iface(uint8_t index);
} // namespace ZV_HAL
