/*
 * MAVLink as a device of the world speaks it: packs with the codec through a status of its
 * own and decodes the frames it hears with its own buffer, so that it never touches the
 * channels the firmware's links use in the same process. Frames with a bad checksum or an
 * unknown id are skipped a byte at a time, as a receiver resynchronises.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "lib/mavlink/mavlink.h"

namespace zavik {
namespace world {

// What stands at the front of a receive buffer.
enum class FrameAt { INCOMPLETE, BAD, WHOLE };
// Drops the bytes before the first start marker of rx, then looks at the frame there:
// INCOMPLETE until all its bytes are in, BAD for a bad checksum or an unknown message (a
// receiver skips one byte), WHOLE with msg decoded and length its bytes on the wire
// (signature included). The frame stays in rx.
FrameAt frame_at_front(std::vector<uint8_t> &rx, mavlink_message_t &msg, size_t &length);

class MavlinkWire {
public:
    MavlinkWire(uint8_t sysid, uint8_t compid) : _sysid(sysid), _compid(compid) {}

    // The bytes of one packed message, with this party's ids and its next sequence number.
    template <typename Packet>
    std::vector<uint8_t> frame(uint16_t (*encode)(uint8_t, uint8_t, mavlink_status_t *, mavlink_message_t *,
                                                  const Packet *),
                               const Packet &packet)
    {
        mavlink_message_t msg;
        encode(_sysid, _compid, &_status, &msg, &packet);
        return to_bytes(msg);
    }
    static std::vector<uint8_t> to_bytes(const mavlink_message_t &msg);

    // Takes bytes as they arrive; appends every frame completed to `out`.
    void feed(const uint8_t *data, size_t n, std::vector<mavlink_message_t> &out);
    // Candidate frames refused (bad checksum or unknown message).
    uint32_t bad_frames() const { return _bad_frames; }

    // MAVLink 1 framing for what this party packs from now on.
    void use_mavlink1(bool on);

    uint8_t sysid() const { return _sysid; }
    uint8_t compid() const { return _compid; }

private:
    bool take_frame(std::vector<mavlink_message_t> &out);

    uint8_t _sysid;
    uint8_t _compid;
    mavlink_status_t _status{};
    std::vector<uint8_t> _rx;
    uint32_t _bad_frames = 0;
};

} // namespace world
} // namespace zavik
