// Host binding of a serial port, parsed from its URL (see mcu_sim.h).
#pragma once

#include <stdint.h>
#include <string>

namespace mcu {
namespace sim {

struct SerialUrl {
    enum class Kind : uint8_t { NONE, STDIO, TCP_LISTEN, TCP_CONNECT, UDP_LISTEN, UDP_CONNECT };
    Kind kind = Kind::NONE;
    std::string host;   // numeric address; 127.0.0.1 for the listening kinds
    uint16_t port = 0;

    // False with a one-line error naming the URL and what is wrong with it.
    static bool parse(const std::string &text, SerialUrl &out, std::string &error);
};

} // namespace sim
} // namespace mcu
