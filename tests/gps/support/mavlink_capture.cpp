/*
 * Keeps the bytes the MAVLink codec sends, from all channels in one buffer, and runs them through
 * the codec's parser when a test asks for messages. Reading leaves the buffer as it is, so the
 * same packets come back until clear_sent().
 */
#include "tests/gps/support/mavlink_capture.h"

#include "lib/mavlink/mavlink_comm.h"

mavlink_system_t mavlink_system = {1, 1};

namespace {
std::vector<uint8_t> g_sent;
}

void comm_send_lock(mavlink_channel_t, uint16_t) {}
void comm_send_buffer(mavlink_channel_t, const uint8_t *buf, uint16_t len)
{
    g_sent.insert(g_sent.end(), buf, buf + len);
}
void comm_send_unlock(mavlink_channel_t) {}
uint16_t comm_get_txspace(mavlink_channel_t)
{
    return 1024;
}

namespace gps_test {

void clear_sent()
{
    g_sent.clear();
}

std::vector<mavlink_message_t> sent_messages()
{
    std::vector<mavlink_message_t> out;
    mavlink_message_t msg;
    mavlink_status_t status;
    for (uint8_t b : g_sent) {
        if (mavlink_parse_char(MAVLINK_COMM_3, b, &msg, &status) != 0) {
            out.push_back(msg);
        }
    }
    return out;
}

} // namespace gps_test
