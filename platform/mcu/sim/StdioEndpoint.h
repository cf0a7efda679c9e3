// A serial port bound to the program's standard input and output.
#pragma once

#include <memory>

#include "platform/mcu/sim/Endpoint.h"

namespace mcu {
namespace sim {

// Polls and moves bytes over descriptors 0 and 1, calling the listener only for the directions it
// asked for. Input ends in two steps: a hang-up seen while nobody wants to read stops the polling,
// but receive goes on reading until the end of input sets _in_closed. Once output fails, send
// accepts and discards everything.
class StdioEndpoint final : public Endpoint {
public:
    static std::unique_ptr<Endpoint> create();
    ~StdioEndpoint() override;

    void open(EndpointListener *listener) override;
    void close() override;
    bool connected() const override { return true; }
    size_t send(const uint8_t *data, size_t n) override;
    size_t receive(uint8_t *buf, size_t n) override;
    void want_read(bool on) override;
    void want_write(bool on) override;

private:
    StdioEndpoint() = default;
    void apply_events();
    bool in_watched() const { return !_in_closed && !_in_hung_up; }
    static void on_fd(void *arg, int fd, short revents);

    bool _open = false;
    bool _in_closed = false;
    bool _in_hung_up = false;
    bool _out_closed = false;
    bool _want_read = false;
    bool _want_write = false;
    EndpointListener *_listener = nullptr;
};

} // namespace sim
} // namespace mcu
