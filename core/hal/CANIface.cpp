/*
 * Builds, compares and ranks CAN frames, converts between byte counts and CAN FD length codes, and
 * passes traffic to the registered frame callback. The base send() and receive() touch no
 * hardware: they only show the frame to the callback, or put a forwarded one in the receive queue.
 * Without a callback both just return 1.
 */
#include "core/hal/CANIface.h"

#include <string.h>

#include "core/hal/system.h"

ZV_HAL::CANFrame::CANFrame(uint32_t can_id, const uint8_t *can_data, uint8_t data_len, bool canfd_frame)
    : id(can_id), data(), dlc(0), canfd(canfd_frame ? 1 : 0)
{
    // A rejected payload still leaves a frame with its id and canfd flag set, but with dlc 0 and
    // zeroed data.
    if (can_data == nullptr || data_len == 0 || data_len > MaxDataLen) {
        return;
    }
    memcpy(data, can_data, data_len);
    dlc = data_len;
}

bool ZV_HAL::CANFrame::operator==(const CANFrame &rhs) const
{
    // Bytes beyond dlc do not count. The cap matters because dlc is a public field and may exceed
    // the 8 bytes that data holds.
    return id == rhs.id && dlc == rhs.dlc && canfd == rhs.canfd &&
           memcmp(data, rhs.data, dlc <= MaxDataLen ? dlc : MaxDataLen) == 0;
}

bool ZV_HAL::CANFrame::priorityHigherThan(const CANFrame &rhs) const
{
    // The flag bits sit above the identifier and would swamp the comparison, so they are masked
    // off. The lower identifier wins.
    const uint32_t clean_id = id & MaskExtID;
    const uint32_t rhs_clean_id = rhs.id & MaskExtID;

    if (isExtended() == rhs.isExtended()) {
        // Same identifier: a data frame wins over a remote request.
        if (clean_id == rhs_clean_id && isRemoteTransmissionRequest() != rhs.isRemoteTransmissionRequest()) {
            return !isRemoteTransmissionRequest();
        }
        return clean_id < rhs_clean_id;
    }

    // Standard against extended: the standard identifier meets the top 11 bits of the extended
    // one, and wins a tie.
    if (isExtended()) {
        // Extended id 0x12345678 has top bits 0x48D. Against standard id 0x48D this strict test
        // gives false, and the mirrored case below gives true, so exactly one side wins.
        const uint32_t top = clean_id >> 18;
        return top < rhs_clean_id;
    }
    const uint32_t rhs_top = rhs_clean_id >> 18;
    return clean_id <= rhs_top;
}

uint8_t ZV_HAL::CANFrame::dataLengthToDlc(uint8_t data_length)
{
    // Lengths between two steps round up: 13 gives code 10, which dlcToDataLength() turns back
    // into 16. Anything above 48 gives 15.
    if (data_length <= 8) {
        return data_length;
    } else if (data_length <= 12) {
        return 9;
    } else if (data_length <= 16) {
        return 10;
    } else if (data_length <= 20) {
        return 11;
    } else if (data_length <= 24) {
        return 12;
    } else if (data_length <= 32) {
        return 13;
    } else if (data_length <= 48) {
        return 14;
    }
    return 15;
}

uint8_t ZV_HAL::CANFrame::dlcToDataLength(uint8_t dlc)
{
    static const uint8_t lengths[] = {12, 16, 20, 24, 32, 48};
    if (dlc <= 8) {
        return dlc;
    } else if (dlc <= 14) {
        // Codes 9 to 14 index the table from 0, so code 13 reads entry 4, which is 32.
        return lengths[dlc - 9];
    }
    return 64;
}

int16_t ZV_HAL::CANIface::send(const CANFrame &frame, uint64_t tx_deadline, CanIOFlags flags)
{
    if (!_frame_callback) {
        return 1;
    }
    if ((flags & IsForwardedFrame) == 0) {
        _frame_callback(uint8_t(get_iface_num()), frame);
    } else {
        // A frame injected by a ground station is seen by local consumers as received.
        CanRxItem rx_item;
        rx_item.timestamp_us = ZV_HAL::micros64();
        rx_item.flags = IsForwardedFrame;
        rx_item.frame = frame;
        add_to_rx_queue(rx_item);
    }
    return 1;
}

int16_t ZV_HAL::CANIface::receive(CANFrame &out_frame, uint64_t &out_ts_monotonic, CanIOFlags &out_flags)
{
    // out_flags is read here as well as being an output, so it has to describe this frame before
    // the base is called. Forwarded frames are skipped, which keeps an injected frame from being
    // reported to the callback on its way out of the queue.
    if (_frame_callback && (out_flags & IsForwardedFrame) == 0) {
        _frame_callback(uint8_t(get_iface_num()), out_frame);
    }
    return 1;
}
