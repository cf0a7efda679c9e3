#pragma once

#include <stdint.h>

#include "core/hal/Functor.h"
#include "core/hal/RCOutput.h"
#include "core/hal/UARTDriver.h"
#include "core/param/ZV_Param.h"
#include "sensors/esc/ZV_ESC_Telem_Backend.h"

/*
 * ESCs on the servo outputs: configuration software on a ground-station link reaches their
 * boot loaders (MSP, then the 4-way interface, relayed as the boot-loader protocol over a
 * bit-banged serial line on the ESC's output pin), and their serial telemetry packets feed
 * the ESC telemetry store.
 *
 * The pass-through reads the link's raw bytes before MAVLink parsing, so it is outside
 * MAVLink signing: it only runs with SERVO_BLH_MASK set (default none) and while disarmed.
 */
class ZV_BLHeli : public ZV_ESC_Telem_Backend {
public:
    static constexpr uint8_t MAX_MOTORS = 8;
    static constexpr uint16_t MSP_MAX_PAYLOAD = 192;
    static constexpr uint8_t TELEM_PACKET_LEN = 10;

    ZV_BLHeli();

    // How the handler gets onto a ground-station link (a null handler removes it); set by
    // whoever owns the links.
    using ProtocolHandler = Functor<bool, uint8_t, ZV_HAL::UARTDriver *>;
    using ProtocolInstaller = bool (*)(uint8_t chan, ProtocolHandler handler);
    static void set_protocol_installer(ProtocolInstaller fn) { _installer = fn; }

    void init(uint32_t mask, ZV_HAL::RCOutput::output_mode mode);
    void update();
    void update_telemetry();
    bool protocol_handler(uint8_t b, ZV_HAL::UARTDriver *uart);

    struct TelemPacket {
        uint8_t temperature_deg;
        uint16_t voltage_cv;
        uint16_t current_ca;
        uint16_t consumption_mah;
        uint16_t erpm_hundreds;
    };
    // False on a CRC mismatch.
    static bool decode_telem_packet(const uint8_t buf[TELEM_PACKET_LEN], TelemPacket &pkt);
    // Mechanical RPM of an eRPM/100 field; saturates rather than wrapping.
    static uint16_t telem_rpm(uint16_t erpm_hundreds, int8_t poles);

    uint8_t num_motors() const { return _num_motors; }
    bool uart_locked() const { return _uart_locked; }

    static const ZV_Param::GroupInfo var_info[];

private:
    static constexpr uint32_t LOCK_KEY = 0x20180402;
    static ProtocolInstaller _installer;

    ZV_Int32 _channel_mask;
    ZV_Int8 _run_test;
    ZV_Int16 _timeout_sec;
    ZV_Int16 _telem_rate;
    ZV_Int8 _debug_level;
    ZV_Int8 _output_type;
    ZV_Int8 _control_port;
    ZV_Int8 _motor_poles;
    ZV_Int32 _channel_reversible_mask;
    ZV_Int32 _channel_reversed_mask;

    enum MspState : uint8_t {
        MSP_IDLE = 0,
        MSP_HEADER_START,
        MSP_HEADER_M,
        MSP_HEADER_ARROW,
        MSP_HEADER_SIZE,
        MSP_HEADER_CMD,
        MSP_COMMAND_RECEIVED,
    };
    enum BLState : uint8_t {
        BLHELI_IDLE = 0,
        BLHELI_HEADER_START,
        BLHELI_HEADER_CMD,
        BLHELI_HEADER_ADDR_LOW,
        BLHELI_HEADER_ADDR_HIGH,
        BLHELI_HEADER_LEN,
        BLHELI_CRC1,
        BLHELI_CRC2,
        BLHELI_COMMAND_RECEIVED,
    };

    struct Msp {
        MspState state;
        uint8_t packet_type;
        uint8_t offset;
        uint8_t data_size;
        uint8_t checksum;
        uint8_t buf[MSP_MAX_PAYLOAD];
        uint8_t cmd;
        uint8_t escMode;
        uint8_t portIndex;
    } msp {};

    struct BLHeli4Way {
        BLState state;
        uint8_t command;
        uint16_t address;
        uint16_t param_len;
        uint16_t offset;
        uint8_t buf[256 + 3 + 8];
        uint8_t crc1;
        uint16_t crc;
        uint8_t interface_mode[MAX_MOTORS];
        uint8_t deviceInfo[MAX_MOTORS][4];
        bool connected[MAX_MOTORS];
        uint8_t chan;
        uint8_t ack;
    } blheli {};

    bool _initialised = false;
    uint8_t _motor_map[MAX_MOTORS] = {};
    uint8_t _num_motors = 0;
    uint32_t _motor_mask = 0;
    bool _mixed_type = false;
    int8_t _installed_port = -1;
    ZV_HAL::UARTDriver *_uart = nullptr;
    bool _uart_locked = false;
    uint32_t _last_valid_ms = 0;
    uint32_t _serial_start_ms = 0;
    bool _motors_disabled = false;
    uint32_t _motors_disabled_mask = 0;

    ZV_HAL::UARTDriver *_telem_uart = nullptr;
    bool _telem_uart_started = false;
    uint8_t _last_telem_esc = 0;
    uint32_t _last_telem_request_us = 0;
    uint32_t _telem_partial_us = 0;

    void debug(const char *fmt, ...) const ZV_FORMAT_PRINTF(2, 3);

    bool process_input(uint8_t b);
    void msp_process_byte(uint8_t c);
    void blheli_process_byte(uint8_t c);
    void msp_send_reply(uint8_t cmd, const uint8_t *buf, uint8_t len);
    void msp_process_command();
    void blheli_send_reply(const uint8_t *buf, uint16_t len);
    void blheli_process_command();
    void lock_uart();
    void unlock_uart();
    void end_serial();
    void restore_motors();
    bool motor_running() const;
    uint16_t motor_output(uint8_t i) const;

    // Boot-loader link to the current channel.
    bool BL_SendBuf(const uint8_t *buf, uint16_t len);
    bool BL_ReadBuf(uint8_t *buf, uint16_t len);
    uint8_t BL_GetACK(uint16_t timeout_ms);
    bool BL_SendCMDSetAddress();
    bool BL_SendCMDSetBuffer(const uint8_t *buf, uint16_t nbytes);
    bool BL_ReadA(uint8_t cmd, uint8_t *buf, uint16_t n);
    bool BL_WriteA(uint8_t cmd, const uint8_t *buf, uint16_t n, uint32_t timeout_ms);
    bool BL_ConnectEx();
    bool BL_SendCMDKeepAlive();
    bool BL_PageErase();
    void BL_SendCMDRunRestartBootloader();
    uint8_t BL_VerifyFlash(const uint8_t *buf, uint16_t n);
    bool test_connection();
    void run_connection_test(uint8_t chan);

    void read_telemetry_packet();
    void request_next_telemetry();
};
