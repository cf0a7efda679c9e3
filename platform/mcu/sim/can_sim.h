/*
 * Host side of the simulated CAN bus: the board's bxCAN and any number of simulated nodes on
 * one bus, in kernel time. A frame takes its nominal bit time on the wire; the pending frame
 * with the lowest identifier wins arbitration; a frame nobody acknowledges is an error for
 * its sender. Every frame carried can be written to a log in candump's text format.
 */
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>

namespace mcu {
namespace sim {

struct CanWireFrame {
    uint32_t id = 0;  // 11 or 29 bits
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;
    uint8_t data[8] = {};
};

// Something that sits on the bus. Calls come in interrupt context.
class CanBusNode {
public:
    virtual ~CanBusNode() {}
    // The frame the node would send now, if any.
    virtual bool pending(CanWireFrame &frame) = 0;
    // The node's pending frame won arbitration and is on the wire.
    virtual void transmitting() {}
    // The node's pending frame went over the wire, acknowledged or not.
    virtual void transmitted(bool acknowledged) = 0;
    // Another node's frame went over the wire.
    virtual void received(const CanWireFrame &frame) = 0;
    // The node takes part at this bit rate (acknowledges and receives frames).
    virtual uint32_t bitrate() const = 0;
    virtual bool acknowledges() const { return true; }
};

void can_attach(CanBusNode *node);
void can_detach(CanBusNode *node);
// A node has a new frame to send: arbitration starts when the bus is idle.
void can_kick();
void can_set_bus_bitrate(uint32_t bitrate);
uint32_t can_bus_bitrate();
// A damaged bus: every frame ends in a bit error for its sender, nothing is delivered.
void can_set_bus_fault(bool fault);
// Frames carried since power-up.
uint32_t can_frames_carried();
// Writes every carried frame to path (empty: no log), through an adapter on the bus that
// acknowledges frames as a real one does. False with an error.
bool can_set_log(const std::string &path, std::string &error);

// Nominal bits of a frame on the wire, stuffing left out.
uint32_t can_frame_bits(const CanWireFrame &frame);

// A simple simulated node: sends what is queued, hands what it receives to a callback.
class CanTestNode : public CanBusNode {
public:
    explicit CanTestNode(uint32_t bitrate = 1000000) : _bitrate(bitrate) {}
    ~CanTestNode() override { detach(); }
    void attach();
    void detach();
    void send(const CanWireFrame &frame);
    void on_receive(std::function<void(const CanWireFrame &)> cb) { _cb = std::move(cb); }
    void set_acknowledges(bool ack) { _ack = ack; }
    size_t queued() const { return _tx.size(); }
    uint32_t sent_count() const { return _sent; }

    bool pending(CanWireFrame &frame) override;
    void transmitted(bool acknowledged) override;
    void received(const CanWireFrame &frame) override;
    uint32_t bitrate() const override { return _bitrate; }
    bool acknowledges() const override { return _ack; }

private:
    uint32_t _bitrate;
    bool _ack = true;
    bool _attached = false;
    uint32_t _sent = 0;
    std::deque<CanWireFrame> _tx;
    std::function<void(const CanWireFrame &)> _cb;
};

// The board's controller (also attached by power-up).
CanBusNode &can_controller();
void can_power_up();

} // namespace sim
} // namespace mcu
