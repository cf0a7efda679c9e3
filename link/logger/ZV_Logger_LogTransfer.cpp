// Log download: the stored logs listed and sent on a ground station's request, read through
// the first backend.
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "link/logger/ZV_Logger.h"
#include "link/logger/ZV_Logger_Backend.h"

namespace {

constexpr uint8_t LOG_DATA_BYTES = 90;

} // namespace

void ZV_Logger::handle_log_message(ZV_Logger_TransferLink &link, const mavlink_message_t &msg)
{
    if (!writes_enabled()) {
        return;
    }
    // handle_log_request_data() calls handle_log_send(), which takes this semaphore again, so it
    // has to be one that the same thread can take twice.
    WITH_SEMAPHORE(_transfer_sem);
    if (hal.util->get_soft_armed()) {
        // One warning for a run of requests while armed; a message handled while disarmed clears
        // the flag.
        if (!_warned_disarm_for_download) {
            _warned_disarm_for_download = true;
            link.log_transfer_text(MAV_SEVERITY_ERROR, "Disarm for log download");
        }
        return;
    }
    _warned_disarm_for_download = false;
    _last_transfer_message_ms.store(ZV_HAL::millis());
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
        handle_log_request_list(link, msg);
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
        handle_log_request_data(link, msg);
        break;
    case MAVLINK_MSG_ID_LOG_ERASE:
        // A transfer in progress would read from logs that are going away.
        end_log_transfer();
        EraseAll();
        break;
    case MAVLINK_MSG_ID_LOG_REQUEST_END:
        end_log_transfer();
        break;
    default:
        break;
    }
}

// A link pointer that is not null marks a transfer as in progress, so it is cleared together with
// the activity.
void ZV_Logger::end_log_transfer()
{
    set_transfer_activity(TransferActivity::IDLE);
    _transfer_link = nullptr;
}

void ZV_Logger::handle_log_request_list(ZV_Logger_TransferLink &link, const mavlink_message_t &msg)
{
    if (_transfer_link != nullptr) {
        link.log_transfer_text(MAV_SEVERITY_INFO, "Log download in progress");
        return;
    }
    mavlink_log_request_list_t packet;
    mavlink_msg_log_request_list_decode(&msg, &packet);
    _transfer_num_logs = get_num_logs();
    // With no logs the listing is a single entry with id 0 and zero counts, which tells the
    // station that there is nothing to fetch.
    if (_transfer_num_logs == 0) {
        _transfer_next_entry = 0;
        _transfer_last_entry = 0;
    } else {
        // Log ids count from 1. With 5 logs, a request from 0 to 65535 lists 1 to 5.
        _transfer_next_entry = packet.start == 0 ? 1 : packet.start;
        _transfer_last_entry = packet.end < _transfer_num_logs ? packet.end : _transfer_num_logs;
    }
    set_transfer_activity(TransferActivity::LISTING);
    // Set before the call, because the listing step reads the link from here. The first entry is
    // tried at once and the rest follow from handle_log_send().
    _transfer_link = &link;
    handle_log_send_listing();
}

void ZV_Logger::handle_log_request_data(ZV_Logger_TransferLink &link, const mavlink_message_t &msg)
{
    if (_transfer_link != nullptr) {
        // A repeated request from the link being served is ignored in silence; another link is
        // told why it gets nothing.
        if (_transfer_link != &link) {
            link.log_transfer_text(MAV_SEVERITY_INFO, "Log download in progress");
        }
        return;
    }
    mavlink_log_request_data_t packet;
    mavlink_msg_log_request_data_decode(&msg, &packet);
    if (transfer_activity() != TransferActivity::SENDING || _transfer_log_id != packet.id) {
        const uint16_t num_logs = get_num_logs();
        if (packet.id == 0 || packet.id > num_logs) {
            end_log_transfer();
            return;
        }
        uint32_t time_utc, end_page;
        get_log_info(packet.id, _transfer_log_size, time_utc);
        get_log_boundaries(packet.id, _transfer_start_page, end_page);
        _transfer_log_id = packet.id;
    }
    _transfer_offset = packet.ofs;
    // Clamps the request to the log's end. For a log of 1000 bytes, 200 asked for at 950 become
    // 50. An offset at or past the end gives 0 instead of a wrapped difference.
    const uint32_t left = packet.ofs < _transfer_log_size ? _transfer_log_size - packet.ofs : 0;
    _transfer_remaining = packet.count < left ? packet.count : left;
    set_transfer_activity(TransferActivity::SENDING);
    _transfer_link = &link;
    handle_log_send();
}

// One step of the running transfer: a single list entry, or as many data packets as the link
// allows. Arming pauses it without clearing its state, so it goes on from the same place after
// disarming.
void ZV_Logger::handle_log_send()
{
    WITH_SEMAPHORE(_transfer_sem);
    if (_transfer_link == nullptr || hal.util->get_soft_armed()) {
        return;
    }
    if (transfer_activity() == TransferActivity::LISTING) {
        handle_log_send_listing();
        return;
    }
    if (transfer_activity() != TransferActivity::SENDING) {
        return;
    }
    const uint16_t packets = _transfer_link->log_transfer_packets_per_step();
    // The activity is checked before each packet because the last one ends the transfer and clears
    // the link that handle_log_send_data() would dereference.
    for (uint16_t i = 0; i < packets && transfer_activity() == TransferActivity::SENDING; i++) {
        if (!handle_log_send_data()) {
            break;
        }
    }
}

void ZV_Logger::handle_log_send_listing()
{
    ZV_Logger_TransferLink &link = *_transfer_link;
    // Nothing has moved on yet, so the same entry is tried in the next step.
    if (!link.log_transfer_ready(MAVLINK_MSG_ID_LOG_ENTRY_LEN)) {
        return;
    }
    uint32_t size = 0, time_utc = 0;
    if (_transfer_next_entry != 0) {
        get_log_info(_transfer_next_entry, size, time_utc);
    }
    link.send_log_entry(_transfer_next_entry, _transfer_num_logs, _transfer_last_entry,
                               time_utc, size);
    // A start past the last log ends at once rather than listing ids that do not exist.
    if (_transfer_next_entry >= _transfer_last_entry) {
        end_log_transfer();
    } else {
        _transfer_next_entry++;
    }
}

bool ZV_Logger::handle_log_send_data()
{
    ZV_Logger_TransferLink &link = *_transfer_link;
    if (!link.log_transfer_ready(MAVLINK_MSG_ID_LOG_DATA_LEN)) {
        return false;
    }
    uint8_t data[LOG_DATA_BYTES] = {};
    const uint16_t want = _transfer_remaining < LOG_DATA_BYTES ? uint16_t(_transfer_remaining) : LOG_DATA_BYTES;
    int16_t got = get_log_data(_transfer_log_id, uint16_t(_transfer_start_page), _transfer_offset, want, data);
    // A read error goes out as a packet with a count of 0, and the short count then ends the
    // transfer.
    if (got < 0) {
        memset(data, 0, sizeof(data));
        got = 0;
    }
    link.send_log_data(_transfer_log_id, _transfer_offset, uint8_t(got), data);
    _transfer_offset += uint32_t(got);
    _transfer_remaining -= uint32_t(got) < _transfer_remaining ? uint32_t(got) : _transfer_remaining;
    // A short packet is the last one. With 200 bytes remaining the packets carry 90, 90 and 20.
    if (got < LOG_DATA_BYTES || _transfer_remaining == 0) {
        end_log_transfer();
    }
    return true;
}
