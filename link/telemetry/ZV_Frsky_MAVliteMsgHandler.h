#pragma once

#include <stdint.h>

#include "ZV_Frsky_MAVlite.h"

// Answers the parameter reads and writes and the few commands a radio sends over MAVlite.
class ZV_Frsky_MAVliteMsgHandler {
public:
    static constexpr uint8_t MSG_PARAM_REQUEST_READ = 20;
    static constexpr uint8_t MSG_PARAM_VALUE = 22;
    static constexpr uint8_t MSG_PARAM_SET = 23;
    static constexpr uint8_t MSG_COMMAND_LONG = 76;
    static constexpr uint8_t MSG_COMMAND_ACK = 77;
    static constexpr uint8_t MAX_COMMAND_PARAMS = 7;

    // What the vehicle lends the handler; a missing hook fails the command.
    struct Hooks {
        bool (*set_mode)(uint8_t mode) = nullptr;
        bool (*is_armed)() = nullptr;
        void (*reboot)() = nullptr;
        void (*calibrate_baro)() = nullptr;
        // The text path to the ground stations; none drops the texts.
        void (*send_text)(uint8_t severity, const char *text) = nullptr;
        uint32_t (*board_options)() = nullptr;
    };

    // Queues an answer; false when the transmit queue had no room.
    using SendFn = bool (*)(void *context, const ZV_Frsky_MAVlite_Message &msg);

    ZV_Frsky_MAVliteMsgHandler(SendFn send, void *context) : _send(send), _context(context), _hooks(_default_hooks) {}

    void set_hooks(const Hooks &hooks) { _hooks = hooks; }
    // The hooks every handler made from now on starts with: the vehicle's, set once at start.
    static void set_default_hooks(const Hooks &hooks) { _default_hooks = hooks; }
    void process_message(const ZV_Frsky_MAVlite_Message &msg);

private:
    void handle_param_request_read(const ZV_Frsky_MAVlite_Message &msg);
    void handle_param_set(const ZV_Frsky_MAVlite_Message &msg);
    void handle_command_long(const ZV_Frsky_MAVlite_Message &msg);
    uint8_t run_command(uint16_t command, const float (&params)[MAX_COMMAND_PARAMS]);
    void send_param_value(const char *name);
    void send_text(uint8_t severity, const char *fmt, const char *name);
    bool is_armed() const { return _hooks.is_armed != nullptr && _hooks.is_armed(); }

    SendFn _send;
    void *_context;
    Hooks _hooks;
    // the acknowledgement is queued before the reboot takes the unit down
    bool _reboot_pending = false;

    static Hooks _default_hooks;
};
