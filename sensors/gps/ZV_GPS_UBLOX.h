/*
 * Turns the UBX byte stream of a receiver into position fixes and brings the receiver's settings
 * in line with what the driver needs. Bytes go through parse_byte one at a time; the place in the
 * frame, the checksum and the payload live in members, so a frame may be spread over several
 * reads. The message handlers read their fields straight from that one buffer, so a payload has to
 * be used before the next frame overwrites it. Replies to configuration polls come in through the
 * same parser as navigation data, and a set bit in _unconfigured_messages marks a setting that is
 * still open.
 */
#pragma once

#include <stdint.h>

#include "sensors/gps/RTCM3_Parser.h"
#include "sensors/gps/ZV_GPS_Backend.h"

/*
 * Driver for receivers speaking the UBX binary protocol. It decodes the navigation messages
 * into the receiver's solution record and, while GPS_AUTO_CONFIG is on, walks a fixed list of
 * steps that poll the receiver's settings and correct them. What is still wrong is kept in a
 * bit mask, which is also the driver's error code.
 */
class ZV_GPS_UBLOX : public ZV_GPS_Backend {
public:
    enum Role : uint8_t {
        ROLE_NORMAL = 0,
        ROLE_MB_BASE = 1,
        ROLE_MB_ROVER = 2,
    };

    static constexpr uint16_t BUFFER_SIZE = 1040;
    static constexpr uint8_t PREAMBLE1 = 0xB5;
    static constexpr uint8_t PREAMBLE2 = 0x62;
    static constexpr uint8_t UNKNOWN_PORT = 255;
    static constexpr uint8_t UNKNOWN_GENERATION = 255;

    // Hardware generations past the NAV-SVINFO chip numbers.
    enum : uint8_t {
        // These values share one byte with the chip numbers and with UNKNOWN_GENERATION (255), so
        // a new generation needs a value that collides with neither.
        UBLOX_F9 = 0x80,
        UBLOX_F9_CORE4 = 0x81,
        UBLOX_M10 = 0x82,
    };

    // Message classes and ids.
    enum : uint8_t {
        CLASS_NAV = 0x01,
        CLASS_RXM = 0x02,
        CLASS_ACK = 0x05,
        CLASS_CFG = 0x06,
        CLASS_MON = 0x0A,
        CLASS_TIM = 0x0D,

        // Ids are unique only within their class: 0x04 is MSG_DOP under CLASS_NAV but MSG_MON_VER
        // under CLASS_MON, so the class has to be checked before the id means anything.
        MSG_ACK_NACK = 0x00,
        MSG_ACK_ACK = 0x01,

        MSG_POSLLH = 0x02,
        MSG_STATUS = 0x03,
        MSG_DOP = 0x04,
        MSG_SOL = 0x06,
        MSG_PVT = 0x07,
        MSG_VELNED = 0x12,
        MSG_TIMEGPS = 0x20,
        MSG_RELPOSNED = 0x3C,
        MSG_NAV_SVINFO = 0x30,

        MSG_CFG_PRT = 0x00,
        MSG_CFG_MSG = 0x01,
        MSG_CFG_RATE = 0x08,
        MSG_CFG_CFG = 0x09,
        MSG_CFG_SBAS = 0x16,
        MSG_CFG_NAV_SETTINGS = 0x24,
        MSG_CFG_TP5 = 0x31,
        MSG_CFG_GNSS = 0x3E,
        MSG_CFG_VALSET = 0x8A,
        MSG_CFG_VALGET = 0x8B,

        MSG_MON_HW = 0x09,
        MSG_MON_HW2 = 0x0B,
        MSG_MON_VER = 0x04,

        MSG_RXM_RAW = 0x10,
        MSG_RXM_RAWX = 0x15,
    };

    // Bits of the unconfigured mask.
    enum : uint32_t {
        CONFIG_RATE_NAV = (1U << 0),
        CONFIG_RATE_POSLLH = (1U << 1),
        CONFIG_RATE_STATUS = (1U << 2),
        CONFIG_RATE_SOL = (1U << 3),
        CONFIG_RATE_VELNED = (1U << 4),
        CONFIG_RATE_DOP = (1U << 5),
        CONFIG_RATE_MON_HW = (1U << 6),
        CONFIG_RATE_MON_HW2 = (1U << 7),
        CONFIG_RATE_RAW = (1U << 8),
        CONFIG_VERSION = (1U << 9),
        CONFIG_NAV_SETTINGS = (1U << 10),
        CONFIG_GNSS = (1U << 11),
        CONFIG_SBAS = (1U << 12),
        CONFIG_RATE_PVT = (1U << 13),
        CONFIG_TP5 = (1U << 14),
        CONFIG_RATE_TIMEGPS = (1U << 15),
        CONFIG_TMODE_MODE = (1U << 16),
        CONFIG_RTK_MOVBASE = (1U << 17),
        CONFIG_TIM_TM2 = (1U << 18),
        CONFIG_M10 = (1U << 19),
        CONFIG_L5 = (1U << 20),
        // Covers bits 0 to 12, up to CONFIG_SBAS, and is the value the mask starts with. The bits
        // from CONFIG_RATE_PVT upward lie outside it, so they count as open only after something
        // has set them.
        CONFIG_ALL = 0x1FFF,
        // A bit number, not a mask: it matches CONFIG_L5, which is 1U << 20. A new bit above that
        // one has to raise this value too.
        CONFIG_LAST_BIT = 20,
    };

    // The time-mode key: survey-in or fixed base mode must be off.
    static constexpr uint32_t CFG_TMODE_MODE = 0x20030001;

    struct config_list {
        uint32_t key;
        uint32_t value;
    };

    ZV_GPS_UBLOX(ZV_GPS &gps, ZV_GPS::GPS_State &state, ZV_HAL::UARTDriver *port, Role role);
    ~ZV_GPS_UBLOX() override;

    bool read() override;
    ZV_GPS::GPS_FixStatus highest_supported_status() override { return ZV_GPS::GPS_OK_FIX_3D_RTK_FIXED; }
    bool is_configured() override;
    void broadcast_configuration_failure_reason() const override;
    bool get_lag(float &lag_sec) const override;
    bool is_healthy() const override;
    const char *name() const override { return "u-blox"; }
    void Write_ZV_Logger_Log_Startup_messages() const override;
    bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len) override;
    void clear_RTCMV3() override;
    bool get_error_codes(uint32_t &error_codes) const override
    {
        // The result is true in every case, so the caller has to look at the mask itself: zero
        // means nothing is open, and 0x1000 means that only CONFIG_SBAS is.
        error_codes = _unconfigured_messages;
        return true;
    }

    uint32_t unconfigured_messages() const { return _unconfigured_messages; }
    uint8_t hardware_generation() const { return _hardware_generation; }
    bool have_version() const { return _have_version; }
    const char *hardware_version() const { return _hw_version; }
    const char *software_version() const { return _sw_version; }
    bool supports_l5() const { return _supports_l5; }
    uint8_t save_attempts() const { return _num_cfg_save_tries; }

    // Size in bytes of a configuration key's value (0 for an unknown size code).
    static uint8_t config_key_size(uint32_t key);

private:
    // Progress through one key list. The list is only pointed to, so it must outlive the exchange
    // with the receiver. An index of 255 has a special meaning and can't name an entry, and
    // done_mask has 32 bits, which limits a list tracked by one bit per key to 32 entries.
    struct active_config_list {
        const config_list *list = nullptr;
        uint8_t count = 0;
        uint32_t unconfig_bit = 0;
        uint8_t layers = 0;
        uint8_t fetch_index = 255;  // 255: all keys were asked at once
        uint32_t done_mask = 0;
    };

    // The byte parser; true when a frame ended with a new fix.
    bool parse_byte(uint8_t data);
    bool _parse_gps();
    bool parse_nav();
    void parse_ack_ack();
    void parse_ack_nak();
    void parse_cfg();
    void parse_cfg_gnss();
    void parse_cfg_valget();
    void parse_mon_ver();
    void parse_pvt();
    void parse_relposned();
    void unexpected_message();

    bool _send_message(uint8_t msg_class, uint8_t msg_id, const void *payload, uint16_t size);
    bool _request_port();
    bool _request_message_rate(uint8_t msg_class, uint8_t msg_id);
    bool _configure_message_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate);
    bool _configure_rate();
    bool _configure_valset(uint32_t key, uint32_t value, uint8_t layers);
    bool _configure_valget(uint32_t key);
    bool _configure_config_set(const config_list *list, uint8_t count, uint32_t unconfig_bit, uint8_t layers);
    bool _request_version();
    void _save_cfg();
    void _request_next_config();
    bool run_config_step(uint8_t step);
    void _verify_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate);
    void mark_unconfigured(uint32_t bit);
    void fetch_next_key();
    void confirm_key(uint8_t index);
    // False as long as the generation is UNKNOWN_GENERATION, so a step that depends on it has to
    // wait until the hardware is known.
    bool supports_F9_config() const { return _hardware_generation == UBLOX_F9 || _hardware_generation == UBLOX_M10; }
    bool is_mb_role() const { return _role == ROLE_MB_BASE || _role == ROLE_MB_ROVER; }

    // Payload readers, little-endian; offsets lie inside the checked minimum length.
    uint8_t u8(uint16_t ofs) const { return _buffer[ofs]; }
    int8_t i8(uint16_t ofs) const { return int8_t(_buffer[ofs]); }
    uint16_t u16(uint16_t ofs) const;
    // Reinterprets the two bytes as a signed value: 0xFFFF, which u16 reads as 65535, becomes -1.
    int16_t i16(uint16_t ofs) const { return int16_t(u16(ofs)); }
    uint32_t u32(uint16_t ofs) const;
    int32_t i32(uint16_t ofs) const { return int32_t(u32(ofs)); }
    // The payload, as far as the buffer holds it.
    uint16_t payload_length() const { return _payload_length; }

    // Parser state.
    uint8_t _step = 0;
    uint8_t _class = 0;
    uint8_t _msg_id = 0;
    uint16_t _payload_length = 0;
    uint16_t _payload_counter = 0;
    // UBX protects a frame with two 8-bit running sums, so the wraparound of these bytes at 256 is
    // part of the checksum. Widening them would break the comparison.
    uint8_t _ck_a = 0;
    uint8_t _ck_b = 0;
    uint8_t _buffer[BUFFER_SIZE];

    // Configuration.
    uint32_t _last_config_time = 0;
    uint16_t _delay_time = 0;
    uint8_t _next_message = 0;
    uint8_t _ublox_port = UNKNOWN_PORT;
    uint32_t _unconfigured_messages = CONFIG_ALL;
    uint8_t _hardware_generation = UNKNOWN_GENERATION;
    // Fixed at construction. Being const, it also rules out assigning one driver object to
    // another.
    const Role _role;
    bool _cfg_saved = false;
    bool _cfg_needs_save = false;
    uint8_t _num_cfg_save_tries = 0;
    uint32_t _last_cfg_sent_time = 0;
    active_config_list _active_config;

    // Decoding.
    bool _new_position = false;
    bool _new_speed = false;
    bool _have_position = false;
    uint8_t _disable_counter = 0;
    ZV_GPS::GPS_FixStatus next_fix = ZV_GPS::NO_FIX;
    bool _have_version = false;
    bool noReceivedHdop = true;
    bool havePvtMsg = false;
    bool _unexpected_state_reported = false;
    uint32_t _last_pos_time = 0;
    uint32_t _last_vel_time = 0;
    uint32_t _last_pvt_itow = 0;
    uint32_t _last_relposned_itow = 0;
    uint32_t _last_relposned_ms = 0;
    // One byte longer than the 10- and 30-character fields of UBX-MON-VER, which leaves room for a
    // terminator. Both start zeroed, so the getters return empty strings until a version has been
    // stored.
    char _hw_version[11] = {};
    char _sw_version[31] = {};
    bool _supports_l5 = false;

    RTCM3_Parser *rtcm3_parser = nullptr;
};
