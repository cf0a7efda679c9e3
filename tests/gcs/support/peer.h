#pragma once

// A scripted MAVLink party on a simulated serial port: it packs with the codec and an own
// channel status (so it never touches the firmware's channels), and decodes every frame the
// firmware sends it.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "lib/mavlink/mavlink.h"
#include "platform/mcu/sim/SerialDevice.h"

struct Received {
    mavlink_message_t msg;
    uint64_t at_us;  // kernel time the frame was complete
    bool is_signed;
    uint8_t link_id;              // of the signature, when signed
    uint64_t signature_timestamp; // 10 us units since 2015, when signed
};

class ScriptedPeer : public mcu::sim::SerialDevice {
public:
    ScriptedPeer(uint8_t sysid, uint8_t compid) : _sysid(sysid), _compid(compid) {}

    void on_receive(const uint8_t *data, size_t n) override;

    // Packs a message with this peer's ids and sequence (and signature, when signing).
    template <typename Packet>
    void send(uint16_t (*encode)(uint8_t, uint8_t, mavlink_status_t *, mavlink_message_t *, const Packet *),
              const Packet &packet)
    {
        send(frame(encode, packet));
    }
    template <typename Packet>
    std::vector<uint8_t> frame(uint16_t (*encode)(uint8_t, uint8_t, mavlink_status_t *, mavlink_message_t *,
                                                  const Packet *),
                               const Packet &packet)
    {
        mavlink_message_t msg;
        encode(_sysid, _compid, &_status, &msg, &packet);
        return wire(msg);
    }
    void send(const std::vector<uint8_t> &bytes) { mcu::sim::SerialDevice::send(bytes.data(), bytes.size()); }
    static std::vector<uint8_t> wire(const mavlink_message_t &msg);

    // MAVLink 1 framing (or not) for what this peer packs from now on.
    void use_mavlink1(bool on = true)
    {
        _status.flags = on ? uint8_t(_status.flags | MAVLINK_STATUS_FLAG_OUT_MAVLINK1)
                           : uint8_t(_status.flags & ~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    }
    // Signs what this peer packs from now on.
    void sign_with(const uint8_t key[32], uint64_t timestamp, uint8_t link_id);
    mavlink_signing_t &signing() { return _signing; }

    // Frames received, oldest first, and every byte as it came.
    std::vector<Received> received;
    std::vector<uint8_t> raw;
    std::vector<const Received *> of(uint32_t msgid) const;
    size_t count(uint32_t msgid) const { return of(msgid).size(); }
    // The COMMAND_ACKs received for command, oldest first.
    std::vector<mavlink_command_ack_t> acks(uint16_t command) const;
    // Texts of the STATUSTEXT chunks received.
    std::vector<std::string> texts() const;
    // Whether a STATUSTEXT chunk was text, or held part.
    bool saw_text(const std::string &text) const;
    bool saw_text_containing(const std::string &part) const;
    void clear()
    {
        received.clear();
        raw.clear();
    }

    uint8_t sysid() const { return _sysid; }
    uint8_t compid() const { return _compid; }

private:
    uint8_t _sysid;
    uint8_t _compid;
    mavlink_status_t _status{};
    mavlink_signing_t _signing{};
    std::vector<uint8_t> _rx;

    void extract_frames();
};
