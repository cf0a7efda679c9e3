/*
 * Turns the text of a serial binding into a kind, host and port. The plain words are matched
 * first, then the scheme, the port and last the host, and the first thing wrong ends the parse
 * with an error naming it. The kind is stored only after all checks pass, so a failed parse leaves
 * it at NONE.
 */
#include "platform/mcu/sim/SerialUrl.h"

#include <arpa/inet.h>

namespace mcu {
namespace sim {

namespace {

bool fail(const std::string &text, const char *why, std::string &error)
{
    error = "bad serial URL \"" + text + "\": " + why;
    return false;
}

bool parse_port(const std::string &digits, uint16_t &port)
{
    // At most five digits, so std::stoul below cannot overflow and throw; 99999 gets this far and
    // is refused by the range check.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long value = std::stoul(digits);
    if (value < 1 || value > 65535) {
        return false;
    }
    port = uint16_t(value);
    return true;
}

// Only numeric addresses: a name lookup could block the one virtual CPU.
bool parse_host(std::string host, std::string &out)
{
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    // Brackets are taken off before inet_pton, which does not accept them: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1) {
        return false;
    }
    out = host;
    return true;
}

} // namespace

bool SerialUrl::parse(const std::string &text, SerialUrl &out, std::string &error)
{
    out = SerialUrl();
    if (text == "none") {
        return true;
    }
    if (text == "stdio") {
        out.kind = Kind::STDIO;
        return true;
    }
    bool tcp = text.compare(0, 4, "tcp:") == 0;
    bool udp = text.compare(0, 4, "udp:") == 0;
    if (!tcp && !udp) {
        return fail(text, "expected none, stdio, tcp:[HOST:]PORT or udp:[HOST:]PORT", error);
    }
    std::string rest = text.substr(4);
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:5000"
    // splits into "[::1]" and "5000".
    size_t colon = rest.rfind(':');
    std::string port_text = colon == std::string::npos ? rest : rest.substr(colon + 1);
    if (!parse_port(port_text, out.port)) {
        return fail(text, "port must be a number from 1 to 65535", error);
    }
    if (colon == std::string::npos) {
        out.kind = tcp ? Kind::TCP_LISTEN : Kind::UDP_LISTEN;
        out.host = "127.0.0.1";
        return true;
    }
    if (!parse_host(rest.substr(0, colon), out.host)) {
        return fail(text, "host must be a numeric IPv4 or IPv6 address or localhost", error);
    }
    out.kind = tcp ? Kind::TCP_CONNECT : Kind::UDP_CONNECT;
    return true;
}

} // namespace sim
} // namespace mcu
