// The codec's channel hooks for the GPS tests: what is sent is kept and can be decoded.
#pragma once

#include <vector>

#include "lib/mavlink/mavlink.h"

namespace gps_test {

void clear_sent();
// Every packet sent since the last clear, decoded.
std::vector<mavlink_message_t> sent_messages();

} // namespace gps_test
