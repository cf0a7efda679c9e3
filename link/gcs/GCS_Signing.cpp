// Message signing: the key and timestamp in storage, their installation on the links, and
// which unsigned packets a signing link still takes.
#include <string.h>

#include "core/storage/StorageManager.h"
#include "link/gcs/GCS.h"

// Keeps one signing key in storage and carries it to the links. A setup message stores a new key,
// then each link reloads it from storage, so what is installed is what a restart would find. While
// running, timestamps flow the other way: the newest one among the channels is written back, at
// intervals or at once after a clock update. Channel state is changed under that channel's lock,
// because senders read it while framing packets.
mavlink_signing_streams_t GCS_MAVLINK::signing_streams;
// Static, so the save interval is shared by all links and not counted for each one.
uint32_t GCS_MAVLINK::last_signing_save_ms;

namespace {

// Timestamps run in 10 us units from 2015-01-01 00:00:00 UTC.
constexpr uint64_t SIGNING_EPOCH_UNIX_S = 1420070400ULL;
constexpr uint64_t SIGNING_UNITS_PER_S = 100000ULL;
// A restart never reuses a timestamp: loading moves it a minute on.
constexpr uint64_t SIGNING_LOAD_ADVANCE = 6000000ULL;
// Shorter than the minute that loading adds, so a restart still lands ahead of timestamps used
// since the last periodic save.
constexpr uint32_t SIGNING_SAVE_INTERVAL_MS = 30000;
constexpr uint8_t SIGNED_OVERHEAD = MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_SIGNATURE_BLOCK_LEN;
constexpr uint8_t PARAM_REPLY_RESERVE = 100;
constexpr uint32_t PARAM_REPLY_RESERVE_MS = 2000;

} // namespace

// Writes the whole record at offset 0, where signing_key_load() reads it. Returns false if the
// storage area is too small or the write fails.
bool GCS_MAVLINK::signing_key_save(const SigningKey &key)
{
    const StorageAccess storage(StorageManager::StorageKeys);
    if (storage.size() < sizeof(key)) {
        return false;
    }
    return storage.write_block(0, &key, sizeof(key));
}

bool GCS_MAVLINK::signing_key_load(SigningKey &key)
{
    const StorageAccess storage(StorageManager::StorageKeys);
    if (storage.size() < sizeof(key)) {
        return false;
    }
    if (!storage.read_block(&key, 0, sizeof(key))) {
        return false;
    }
    // The magic tells a stored key from storage that never held one.
    return key.magic == SIGNING_KEY_MAGIC;
}

// Called by the MAVLink library for unsigned packets on a signing link; true lets the packet
// through. The radio status messages pass on every channel, since a telemetry radio makes them
// itself and has no key.
bool GCS_MAVLINK::accept_unsigned_callback(const mavlink_status_t *status, uint32_t msgid)
{
    // Channel 0 is normally the USB console.
    if (status == mavlink_get_channel_status(MAVLINK_COMM_0)) {
        return true;
    }
    return msgid == MAVLINK_MSG_ID_RADIO_STATUS || msgid == MAVLINK_MSG_ID_RADIO;
}

void GCS_MAVLINK::load_signing_key()
{
    // A MAVLink 1 port neither signs nor checks: its unsigned input would all be refused.
    if (_uart_state == nullptr || !_uart_state->is_mavlink2()) {
        return;
    }
    SigningKey key;
    if (!signing_key_load(key)) {
        return;
    }
    bool all_zero = key.timestamp == 0;
    for (uint8_t b : key.secret_key) {
        all_zero = all_zero && b == 0;
    }

    // Held until the status points at the filled-in state, so a sender on this channel does not
    // sign with a half-copied key.
    WITH_SEMAPHORE(comm_chan_lock(chan));
    memcpy(_signing.secret_key, key.secret_key, sizeof(_signing.secret_key));
    _signing.link_id = uint8_t(chan);
    _signing.timestamp = key.timestamp + SIGNING_LOAD_ADVANCE;
    _signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    _signing.accept_unsigned_callback = accept_unsigned_callback;

    mavlink_status_t *status = mavlink_get_channel_status(chan);
    if (all_zero) {
        status->signing = nullptr;
        status->signing_streams = nullptr;
    } else {
        status->signing = &_signing;
        status->signing_streams = &signing_streams;
    }
}

bool GCS_MAVLINK::signing_enabled() const
{
    const mavlink_status_t *status = mavlink_get_channel_status(chan);
    return status->signing != nullptr && (status->signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING);
}

// Bytes to allow for around a payload on this channel. Signing adds the signature block, and for 2
// s after a parameter reserve starts another 100 bytes are counted, so ordinary messages find less
// room and leave space for parameter replies.
uint8_t GCS_MAVLINK::packet_overhead_chan(mavlink_channel_t c)
{
    const mavlink_status_t *status = mavlink_get_channel_status(c);
    const bool signs = status->signing != nullptr && (status->signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING);
    uint8_t ret = signs ? SIGNED_OVERHEAD : MAVLINK_NUM_NON_PAYLOAD_BYTES;
    const uint32_t reserve_start = __atomic_load_n(&reserve_param_space_start_ms, __ATOMIC_RELAXED);
    if (reserve_start != 0 && ZV_HAL::millis() - reserve_start < PARAM_REPLY_RESERVE_MS) {
        ret = uint8_t(ret + PARAM_REPLY_RESERVE);
    }
    return ret;
}

void GCS_MAVLINK::handle_setup_signing(const mavlink_message_t &msg) const
{
    // Refused while armed, before anything is decoded or stored.
    if (hal.util->get_soft_armed()) {
        send_text(MAV_SEVERITY_WARNING, "ERROR: Won't setup signing when armed");
        return;
    }
    mavlink_setup_signing_t packet;
    mavlink_msg_setup_signing_decode(&msg, &packet);

    SigningKey key{};
    key.magic = SIGNING_KEY_MAGIC;
    key.timestamp = packet.initial_timestamp;
    memcpy(key.secret_key, packet.secret_key, sizeof(key.secret_key));
    if (!signing_key_save(key)) {
        send_text(MAV_SEVERITY_WARNING, "ERROR: Failed to save signing key");
        return;
    }
    for (uint8_t i = 0; i < MAVLINK_COMM_NUM_BUFFERS; i++) {
        GCS_MAVLINK *link = gcs().chan(i);
        // Links are taken to be numbered without gaps, so the first null ends the list.
        if (link == nullptr) {
            break;
        }
        link->load_signing_key();
    }
}

void GCS_MAVLINK::save_signing_timestamp(bool force_save_now)
{
    const uint32_t now = ZV_HAL::millis();
    if (!force_save_now && now - last_signing_save_ms < SIGNING_SAVE_INTERVAL_MS) {
        return;
    }
    last_signing_save_ms = now;

    // The stored record is read first and only its timestamp replaced, so the key itself is
    // written back unchanged.
    SigningKey key;
    if (!signing_key_load(key)) {
        return;
    }
    bool need_save = false;
    for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; c++) {
        const mavlink_status_t *status = mavlink_get_channel_status(mavlink_channel_t(c));
        if (status->signing != nullptr && status->signing->timestamp > key.timestamp) {
            key.timestamp = status->signing->timestamp;
            need_save = true;
        }
    }
    if (need_save) {
        signing_key_save(key);
    }
}

void GCS_MAVLINK::update_signing_timestamp(uint64_t timestamp_usec)
{
    const uint64_t seconds = timestamp_usec / 1000000ULL;
    // A clock from before the signing epoch would push every timestamp far ahead for good.
    if (seconds <= SIGNING_EPOCH_UNIX_S) {
        return;
    }
    // One second past the epoch gives 100000 units. Fractions of a second are already cut off by
    // the division above.
    const uint64_t tstamp = (seconds - SIGNING_EPOCH_UNIX_S) * SIGNING_UNITS_PER_S;
    for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; c++) {
        WITH_SEMAPHORE(comm_chan_lock(mavlink_channel_t(c)));
        mavlink_status_t *status = mavlink_get_channel_status(mavlink_channel_t(c));
        // Moves forward only: a signing timestamp that went back would make receivers reject the
        // packets as replays.
        if (status->signing != nullptr && status->signing->timestamp < tstamp) {
            status->signing->timestamp = tstamp;
        }
    }
    // Forced, so a jump of the clock is stored without waiting for the interval.
    save_signing_timestamp(true);
}
