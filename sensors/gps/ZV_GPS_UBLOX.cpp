/*
 * Drives a u-blox receiver over its serial port: decodes its binary frames into the GPS state and
 * brings its settings to the wanted values. read() does both: it paces run_config_step, which asks
 * at most one question per call, and feeds port bytes to parse_byte, which passes checked frames
 * to _parse_gps. Answers return through the same decoder, which compares them with the parameters,
 * sends corrections and keeps _unconfigured_messages up to date. Payload handlers share _buffer,
 * so a frame is finished with before the next byte is parsed. A solution is reported once position
 * and velocity carry the same time of week.
 */
#include "sensors/gps/ZV_GPS_UBLOX.h"

#include <new>
#include <string.h>

#include "core/math/scalar.h"
#include "lib/mavlink/mavlink.h"


namespace {

// Works on a real array, not on a pointer, and the cast keeps the low eight bits, so a list must
// stay under 256 entries. _configure_config_set sets the tighter limit of MAX_LIST_KEYS.
#define ZV_ARRAY_COUNT(a) uint8_t(sizeof(a) / sizeof((a)[0]))

// Keys the M10 generation needs for the constellations and signals used here.
const ZV_GPS_UBLOX::config_list config_M10[] = {
    {0x10310022, 1}, {0x1031000D, 0}, {0x1031000F, 1}, {0x10310025, 0},
    {0x10310024, 1}, {0x10310012, 1}, {0x10310014, 1}, {0x20110021, 8},
};

// Chosen in step 23 when the L5 option is off. It writes the first key of the "on" list back to 0
// and leaves that list's second key as it is.
const ZV_GPS_UBLOX::config_list config_L5_off[] = {
    {0x10320001, 0},
};

// Chosen in step 23 when the L5 option is on; both keys must read back as 1 before CONFIG_L5 is
// cleared.
const ZV_GPS_UBLOX::config_list config_L5_on[] = {
    {0x10320001, 1},
    {0x10310004, 1},
};

// Moving baseline with the corrections on UART1 (base out, rover in).
const ZV_GPS_UBLOX::config_list config_MB_Base_uart1[] = {
    {0x10740004, 1}, {0x10760004, 0}, {0x2091008E, 0}, {0x2091008F, 0}, {0x209102FF, 1}, {0x20910382, 1},
    {0x209102CD, 1}, {0x209102D2, 1}, {0x20910319, 1}, {0x209102D7, 1}, {0x20910304, 1}, {0x20910300, 0},
    {0x20910383, 0}, {0x209102CE, 0}, {0x209102D3, 0}, {0x2091031A, 0}, {0x209102D8, 0}, {0x20910305, 0},
};

// Moving baseline with the corrections on UART2 between the two receivers.
const ZV_GPS_UBLOX::config_list config_MB_Base_uart2[] = {
    {0x10530005, 1}, {0x40530001, 460800}, {0x10760004, 1}, {0x10740004, 0}, {0x10730004, 1}, {0x2091008F, 0},
    {0x2091008E, 0}, {0x20910300, 1}, {0x20910383, 1}, {0x209102CE, 1}, {0x209102D3, 1}, {0x2091031A, 1},
    {0x209102D8, 1}, {0x20910305, 1}, {0x209102FF, 0}, {0x20910382, 0}, {0x209102CD, 0}, {0x209102D2, 0},
    {0x20910319, 0}, {0x209102D7, 0}, {0x20910304, 0},
};

// Rover side of the UART1 layout. The seven 0x2091 keys that the base list sets to 1 are written
// as 0 here, so a receiver that once served as base stops sending them when it becomes the rover.
const ZV_GPS_UBLOX::config_list config_MB_Rover_uart1[] = {
    {0x10760004, 0}, {0x10730004, 1}, {0x10750004, 0}, {0x2091008E, 1}, {0x2091008F, 0}, {0x209102FF, 0},
    {0x20910382, 0}, {0x209102CD, 0}, {0x209102D2, 0}, {0x20910319, 0}, {0x209102D7, 0}, {0x20910304, 0},
    {0x20910300, 0}, {0x20910383, 0}, {0x209102CE, 0}, {0x209102D3, 0}, {0x2091031A, 0}, {0x209102D8, 0},
    {0x20910305, 0},
};

// Rover side of the UART2 layout. Key 0x40530001 carries 460800 here and in the matching base
// list; the two receivers talk to each other over that port, so change both values together.
const ZV_GPS_UBLOX::config_list config_MB_Rover_uart2[] = {
    {0x10530005, 1}, {0x40530001, 460800}, {0x10760004, 0}, {0x10750004, 1}, {0x10730004, 0}, {0x2091008E, 1},
    {0x2091008F, 0}, {0x20910300, 0}, {0x20910383, 0}, {0x209102CE, 0}, {0x209102D3, 0}, {0x2091031A, 0},
    {0x209102D8, 0}, {0x20910305, 0}, {0x209102FF, 0}, {0x20910382, 0}, {0x209102CD, 0}, {0x209102D2, 0},
    {0x20910319, 0}, {0x209102D7, 0}, {0x20910304, 0},
};

// By bit of the unconfigured mask.
const char *const reasons[] = {
    "navigation rate", "posllh rate", "status rate", "solution rate", "velned rate", "dop rate",
    "hw monitor rate", "hw2 monitor rate", "raw rate", "version", "navigation settings", "GNSS settings",
    "SBAS settings", "PVT rate", "time pulse settings", "TIMEGPS rate", "Time mode settings", "RTK MB",
    "TIM TM2", "M10", "L5 Enable Disable",
};
// broadcast_configuration_failure_reason indexes the table by bit number. A new configuration bit
// needs its text at the same position, or the lookup would run past the end or name the wrong
// setting.
static_assert(sizeof(reasons) / sizeof(reasons[0]) == ZV_GPS_UBLOX::CONFIG_LAST_BIT + 1, "a reason per bit");

// Progress is kept as one bit per key in a 32-bit mask, see confirm_key, so a longer list could
// not be tracked.
constexpr uint8_t MAX_LIST_KEYS = 32;

// Minimum payloads: each message's fields up to the last one decoded.
constexpr uint16_t LEN_POSLLH = 28;
// Each length is the offset of the last field read plus its size: the handler reads u8(5), so 6
// bytes must be there.
constexpr uint16_t LEN_STATUS = 6;
constexpr uint16_t LEN_SOL = 48;
constexpr uint16_t LEN_VELNED = 32;
// The last field read is the 16-bit value at offset 76, hence 76 + 2 = 78. Longer payloads are
// accepted and their tail is ignored.
constexpr uint16_t LEN_PVT = 78;
constexpr uint16_t LEN_DOP = 14;
constexpr uint16_t LEN_TIMEGPS = 12;
constexpr uint16_t LEN_RELPOSNED = 64;
constexpr uint16_t LEN_SVINFO = 6;
constexpr uint16_t LEN_NAV5 = 36;
constexpr uint16_t LEN_SBAS = 8;
constexpr uint16_t LEN_RATE = 6;
constexpr uint16_t LEN_GNSS_HEADER = 4;
constexpr uint16_t LEN_GNSS_BLOCK = 8;
constexpr uint16_t LEN_VALGET_HEADER = 4;
constexpr uint16_t LEN_MON_VER = 40;
// Bounds how far past the two version texts parse_mon_ver looks for the band marker, however long
// the reply is.
constexpr uint16_t MON_VER_EXTENSION_SEARCH = 50;

// Fix as NAV-STATUS and NAV-SOL report it.
ZV_GPS::GPS_FixStatus fix_from_status(uint8_t fix_type, uint8_t flags)
{
    // Bit 0 of the flags says that the fix is usable; without it the reported fix type counts for
    // nothing.
    if ((flags & 1U) == 0) {
        return ZV_GPS::NO_FIX;
    }
    if (fix_type == 3) {
        // Bit 1 marks differential corrections: type 3 with flags 0x03 gives the DGPS status, with
        // flags 0x01 the plain 3D one.
        return (flags & 2U) != 0 ? ZV_GPS::GPS_OK_FIX_3D_DGPS : ZV_GPS::GPS_OK_FIX_3D;
    }
    // Types other than 2 and 3 count as no fix here, type 4 included, whereas parse_pvt takes type
    // 4 as a 3D fix.
    return fix_type == 2 ? ZV_GPS::GPS_OK_FIX_2D : ZV_GPS::NO_FIX;
}

// A fix shows only once a position has come: before that the state's location is empty, and
// every reader of a fix would take it for the receiver's place.
ZV_GPS::GPS_FixStatus fix_with_position(ZV_GPS::GPS_FixStatus fix, bool have_position)
{
    // Statuses below 2D pass through unchanged, since they claim no position.
    return (have_position || fix < ZV_GPS::GPS_OK_FIX_2D) ? fix : ZV_GPS::NO_FIX;
}

// Plain search in bytes that need not end in a zero, which is why strstr would not do. The loop
// condition keeps the comparison inside the data: with len 30 and a 4-byte text the last start
// tried is 26, and data shorter than the text gives false.
bool contains_text(const uint8_t *data, uint16_t len, const char *text)
{
    const size_t n = strlen(text);
    for (size_t i = 0; i + n <= len; i++) {
        if (memcmp(&data[i], text, n) == 0) {
            return true;
        }
    }
    return false;
}

// Low byte first, as the receiver expects, and independent of the host's own byte order.
void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Low byte first: 460800 is 0x00070800 and is stored as 00 08 07 00.
void put_u32(uint8_t *p, uint32_t v)
{
    for (uint8_t i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

} // namespace

// Sends the first question at once and then raises the moving-baseline bit for the two paired
// roles, so that such a receiver does not count as configured until its key list has been
// confirmed.
ZV_GPS_UBLOX::ZV_GPS_UBLOX(ZV_GPS &gps_, ZV_GPS::GPS_State &state_, ZV_HAL::UARTDriver *port_, Role role)
    : ZV_GPS_Backend(gps_, state_, port_), _role(role)
{
    gps.send_blob_start(state.instance, nullptr, 0);
    _request_next_config();

    if (role == ROLE_MB_BASE) {
        // With the corrections on UART2 they pass directly between the receivers, so this port
        // carries none and no parser is needed.
        if ((gps.driver_options() & ZV_GPS::DRV_OPTION_MB_ON_UART2) == 0) {
            // The nothrow form returns null instead of failing the constructor. The driver then
            // keeps decoding positions, and is_healthy reports the base as unhealthy while its
            // corrections are meant to come through this port.
            rtcm3_parser = new (std::nothrow) RTCM3_Parser();
            if (rtcm3_parser == nullptr) {
                ZV_HAL::send_status_text(MAV_SEVERITY_ERROR, "u-blox %d: failed RTCMv3 parser allocation",
                                         state.instance + 1);
            }
        }
        mark_unconfigured(CONFIG_RTK_MOVBASE);
    } else if (role == ROLE_MB_ROVER) {
        mark_unconfigured(CONFIG_RTK_MOVBASE);
        state.gps_yaw_configured = true;
    }
}

ZV_GPS_UBLOX::~ZV_GPS_UBLOX()
{
    // Holds null for other roles, for the UART2 layout and after a failed allocation; deleting
    // null does nothing.
    delete rtcm3_parser;
}

// Reads a low-byte-first value from the payload. There is no range check: the caller must have
// compared the payload length with the message's minimum first.
uint16_t ZV_GPS_UBLOX::u16(uint16_t ofs) const
{
    return uint16_t(_buffer[ofs] | (_buffer[ofs + 1] << 8));
}

// Each byte is widened before it is shifted. Left as a promoted int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit.
uint32_t ZV_GPS_UBLOX::u32(uint16_t ofs) const
{
    return uint32_t(_buffer[ofs]) | (uint32_t(_buffer[ofs + 1]) << 8) | (uint32_t(_buffer[ofs + 2]) << 16) |
           (uint32_t(_buffer[ofs + 3]) << 24);
}

// The width of a value is coded in bits 28 to 30 of its key: 0x20110021 gives 2 and so one byte,
// 0x40530001 gives 4 and so four bytes. Zero means an unknown width; parse_cfg_valget then stops,
// as it cannot find the next key, and _configure_valset refuses to send.
uint8_t ZV_GPS_UBLOX::config_key_size(uint32_t key)
{
    switch ((key >> 28) & 0x07U) {
    case 1:
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 4;
    case 5:
        return 8;
    default:
        return 0;
    }
}

// Raising a bit sends nothing by itself. It holds is_configured false, keeps read() at its shorter
// polling interval and blocks saving until a handler sees the right value and clears it.
void ZV_GPS_UBLOX::mark_unconfigured(uint32_t bit)
{
    _unconfigured_messages |= bit;
}

bool ZV_GPS_UBLOX::is_configured()
{
    // With automatic configuration off no questions are sent, so the mask could not be cleared by
    // answers; the receiver is then taken as it is.
    return gps._auto_config == 0 || _unconfigured_messages == 0;
}

/*
 * Reading.
 */

bool ZV_GPS_UBLOX::read()
{
    const uint32_t millis_now = ZV_HAL::millis();
    // Unsigned subtraction keeps the interval right when the millisecond counter wraps round.
    if (millis_now - _last_config_time >= _delay_time) {
        _request_next_config();
        _last_config_time = millis_now;
        if (_unconfigured_messages != 0) {
            const uint32_t urgent = CONFIG_RATE_NAV | CONFIG_RATE_POSLLH | CONFIG_RATE_STATUS | CONFIG_RATE_VELNED;
            // The first questions go out faster, at 300 ms, while there is no PVT and one of the
            // basic rates is still open; otherwise 750 ms. A configured receiver is still asked
            // every 2000 ms, so settings lost in a receiver restart are noticed and written again.
            _delay_time = !havePvtMsg && (_unconfigured_messages & urgent) != 0 ? 300 : 750;
        } else {
            _delay_time = 2000;
        }
    }

    // Saving waits until nothing is left to configure, so no half-done setup is stored. It is
    // tried at most five times, more than 5 seconds apart to give the acknowledgement time to
    // arrive, and not while armed.
    if (_unconfigured_messages == 0 && gps._save_config != 0 && !_cfg_saved && _num_cfg_save_tries < 5 &&
        millis_now - _last_cfg_sent_time > 5000 && !hal.util->get_soft_armed()) {
        // Mode 1 saves in any case, mode 2 only if a setting had to be changed since the last
        // acknowledged save.
        if (gps._save_config == 1 || (gps._save_config == 2 && _cfg_needs_save)) {
            _save_cfg();
        }
    }

    uint32_t count = port->available();
    // Caps the work of one call; the remaining bytes stay in the port for the next one.
    if (count > ZV_GPS::MAX_BYTES_PER_UPDATE) {
        count = ZV_GPS::MAX_BYTES_PER_UPDATE;
    }
    bool parsed = false;
    while (count-- > 0) {
        uint8_t data;
        if (!port->read(data)) {
            break;
        }
        // On a base, corrections and u-blox frames share the port, so each byte goes to both
        // parsers. When a correction frame ends, any partly matched u-blox frame is dropped,
        // because its bytes belonged to the correction. Leaving the loop gives the caller a chance
        // to fetch the packet before more bytes reach the parser.
        if (rtcm3_parser != nullptr && rtcm3_parser->read(data)) {
            // A correction frame ended: hand it over before reading on.
            _step = 0;
            break;
        }
        if (parse_byte(data)) {
            parsed = true;
        }
    }
    // Stays true if a solution was completed earlier in this call, even when a correction frame
    // then ended the loop.
    return parsed;
}

// Takes one byte and moves the frame state: 0 and 1 match the preamble, 2 to 5 read class, id and
// length, 6 collects the payload, 7 and 8 compare the checksum. Returns true only when this byte
// ends a frame that completes a new solution.
bool ZV_GPS_UBLOX::parse_byte(uint8_t data)
{
    switch (_step) {
    case 1:
        if (data == PREAMBLE2) {
            _step = 2;
            return false;
        }
        // The byte is tried again as a first preamble byte, so PREAMBLE1 PREAMBLE1 PREAMBLE2 still
        // locks on.
        _step = 0;
        [[fallthrough]];
    case 0:
        if (data == PREAMBLE1) {
            _step = 1;
        }
        return false;
    case 2:
        _step = 3;
        _class = data;
        // The running checksum covers class to payload, without the preamble. Both sums start from
        // the class byte, which equals adding it to zero. For class 0x01 and id 0x07 they go from
        // 1, 1 to 8, 9, and wrap at 8 bits.
        _ck_a = data;
        _ck_b = data;
        return false;
    case 3:
        _step = 4;
        _ck_b = uint8_t(_ck_b + (_ck_a = uint8_t(_ck_a + data)));
        _msg_id = data;
        return false;
    case 4:
        _step = 5;
        _ck_b = uint8_t(_ck_b + (_ck_a = uint8_t(_ck_a + data)));
        _payload_length = data;
        return false;
    case 5:
        _ck_b = uint8_t(_ck_b + (_ck_a = uint8_t(_ck_a + data)));
        _payload_length = uint16_t(_payload_length | (data << 8));
        // Must be checked before any payload byte is stored, as it is what keeps step 6 within
        // BUFFER_SIZE. An oversized length is usually noise that looked like a preamble, and the
        // search starts afresh.
        if (_payload_length > BUFFER_SIZE) {
            _payload_length = 0;
            _step = 0;
            return false;
        }
        _payload_counter = 0;
        // An empty payload skips step 6, which would store a byte first and then find its counter
        // at 1, past the length of 0.
        _step = _payload_length == 0 ? 7 : 6;
        return false;
    case 6:
        _ck_b = uint8_t(_ck_b + (_ck_a = uint8_t(_ck_a + data)));
        _buffer[_payload_counter++] = data;
        if (_payload_counter == _payload_length) {
            _step = 7;
        }
        return false;
    case 7:
        if (data != _ck_a) {
            break;
        }
        _step = 8;
        return false;
    case 8:
        if (data != _ck_b) {
            break;
        }
        _step = 0;
        // A valid u-blox frame proves that its bytes were not corrections, so a correction frame
        // that seemed to start inside it is abandoned before it swallows more data.
        if (rtcm3_parser != nullptr) {
            rtcm3_parser->reset();
        }
        return _parse_gps();
    default:
        _step = 0;
        return false;
    }
    // A bad checksum: the byte may begin the next frame.
    _step = 0;
    // The state is 0 by now, so the nested call only tests for a preamble byte and goes no deeper.
    return parse_byte(data);
}

// Routes a frame whose checksum held. Just the navigation class can yield a solution; the others
// change settings or progress and return false.
bool ZV_GPS_UBLOX::_parse_gps()
{
    switch (_class) {
    case CLASS_ACK:
        if (_payload_length >= 2) {
            if (_msg_id == MSG_ACK_ACK) {
                parse_ack_ack();
            } else if (_msg_id == MSG_ACK_NACK) {
                parse_ack_nak();
            }
        }
        return false;
    case CLASS_CFG:
        // Length checks are left to parse_cfg, since each configuration answer has its own
        // minimum.
        parse_cfg();
        return false;
    case CLASS_MON:
        switch (_msg_id) {
        case MSG_MON_HW:
        case MSG_MON_HW2:
            // Hardware-monitor records go to the log.
            return false;
        case MSG_MON_VER:
            parse_mon_ver();
            return false;
        default:
            unexpected_message();
            return false;
        }
    case CLASS_RXM:
        if ((_msg_id == MSG_RXM_RAW || _msg_id == MSG_RXM_RAWX) && gps._raw_data != 0) {
            // Raw measurements go to the log.
            return false;
        }
        unexpected_message();
        return false;
    case CLASS_NAV:
        return parse_nav();
    default:
        unexpected_message();
        return false;
    }
}

void ZV_GPS_UBLOX::unexpected_message()
{
    // Turn a message we do not use off, now and then rather than at every one.
    if (++_disable_counter == 0) {
        _configure_message_rate(_class, _msg_id, 0);
    }
}

// The two payload bytes name the class and id of the message being acknowledged. Message rates and
// key writes are not handled here: their bits are cleared when a later answer shows the wanted
// value.
void ZV_GPS_UBLOX::parse_ack_ack()
{
    const uint8_t cls = u8(0);
    const uint8_t id = u8(1);
    if (cls == CLASS_CFG) {
        switch (id) {
        case MSG_CFG_CFG:
            // Ends the save attempts in read(). With _cfg_needs_save cleared as well, the stored
            // setup counts as equal to the running one.
            _cfg_saved = true;
            _cfg_needs_save = false;
            break;
        case MSG_CFG_SBAS:
            _unconfigured_messages &= ~CONFIG_SBAS;
            break;
        case MSG_CFG_NAV_SETTINGS:
            _unconfigured_messages &= ~CONFIG_NAV_SETTINGS;
            break;
        case MSG_CFG_TP5:
            _unconfigured_messages &= ~CONFIG_TP5;
            break;
        case MSG_CFG_GNSS:
            _unconfigured_messages &= ~CONFIG_GNSS;
            break;
        default:
            break;
        }
    } else if (cls == CLASS_MON) {
        if (id == MSG_MON_HW) {
            _unconfigured_messages &= ~CONFIG_RATE_MON_HW;
        } else if (id == MSG_MON_HW2) {
            _unconfigured_messages &= ~CONFIG_RATE_MON_HW2;
        }
    }
}

// Marks one key of the active list as settled and clears the list's bit when none is left. For the
// 8 keys of the M10 list the full mask is 0xFF, so the bit falls only when done_mask has reached
// 0xFF.
void ZV_GPS_UBLOX::confirm_key(uint8_t index)
{
    active_config_list &ac = _active_config;
    ac.done_mask |= 1U << index;
    // A shift by 32 is undefined for a 32-bit value, so a full list takes its mask directly.
    const uint32_t all = ac.count >= 32 ? UINT32_MAX : (1U << ac.count) - 1U;
    if ((ac.done_mask & all) == all) {
        _unconfigured_messages &= ~ac.unconfig_bit;
    }
}

// Part of the one-at-a-time mode. With fetch_index at 255 or at count the test fails and nothing
// is sent.
void ZV_GPS_UBLOX::fetch_next_key()
{
    active_config_list &ac = _active_config;
    if (ac.fetch_index < ac.count) {
        _configure_valget(ac.list[ac.fetch_index].key);
    }
}

void ZV_GPS_UBLOX::parse_ack_nak()
{
    active_config_list &ac = _active_config;
    if (u8(0) != CLASS_CFG || u8(1) != MSG_CFG_VALGET || ac.list == nullptr) {
        return;
    }
    // The receiver refused the keys asked together: ask them one at a time, and take a key it
    // does not know as needing nothing.
    if (ac.fetch_index == 255) {
        ac.fetch_index = 0;
    } else if (ac.fetch_index < ac.count) {
        confirm_key(ac.fetch_index);
        ac.fetch_index++;
    }
    fetch_next_key();
}

void ZV_GPS_UBLOX::parse_cfg()
{
    const uint16_t len = payload_length();
    switch (_msg_id) {
    case MSG_CFG_PRT:
        if (len >= 1) {
            _ublox_port = u8(0);
        }
        return;
    case MSG_CFG_MSG:
        if (len == 8) {
            // One rate per port.
            if (_ublox_port >= 6) {
                _request_port();
                return;
            }
            _verify_rate(u8(0), u8(1), u8(uint16_t(2 + _ublox_port)));
        } else if (len >= 3) {
            _verify_rate(u8(0), u8(1), u8(2));
        }
        return;
    case MSG_CFG_RATE:
        if (len < LEN_RATE) {
            return;
        }
        // Wants our measurement interval, one navigation solution per measurement and time
        // reference 0. The bit is cleared only when the receiver reports all three, not when the
        // correction is sent.
        if (u16(0) != gps.get_rate_ms(state.instance) || u16(2) != 1 || u16(4) != 0) {
            _configure_rate();
            mark_unconfigured(CONFIG_RATE_NAV);
            _cfg_needs_save = true;
        } else {
            _unconfigured_messages &= ~CONFIG_RATE_NAV;
        }
        return;
    case MSG_CFG_SBAS:
        if (len < LEN_SBAS) {
            return;
        }
        // Mode 2 leaves the receiver's setting alone. Otherwise the received payload is sent back
        // with just its first byte changed, so the other fields keep their values.
        if (gps._sbas_mode != 2 && u8(0) != uint8_t(gps._sbas_mode.get())) {
            _buffer[0] = uint8_t(gps._sbas_mode.get());
            _send_message(CLASS_CFG, MSG_CFG_SBAS, _buffer, LEN_SBAS);
            mark_unconfigured(CONFIG_SBAS);
            _cfg_needs_save = true;
        } else {
            _unconfigured_messages &= ~CONFIG_SBAS;
        }
        return;
    case MSG_CFG_NAV_SETTINGS: {
        if (len < LEN_NAV5) {
            return;
        }
        // The first two payload bytes select which settings the receiver applies. Bit 0 goes with
        // the filter model at offset 2 and bit 1 with the elevation limit at offset 12; the rest
        // of the echoed payload is not selected.
        uint16_t mask = 0;
        const int8_t navfilter = gps._navfilter.get();
        const int8_t min_elevation = gps._min_elevation.get();
        // A parameter of -1 means "leave as it is"; for the elevation limit that value is -100.
        if (navfilter != -1 && u8(2) != uint8_t(navfilter)) {
            _buffer[2] = uint8_t(navfilter);
            mask |= 1U;
        }
        if (min_elevation != -100 && i8(12) != min_elevation) {
            _buffer[12] = uint8_t(min_elevation);
            mask |= 2U;
        }
        if (mask == 0) {
            _unconfigured_messages &= ~CONFIG_NAV_SETTINGS;
            return;
        }
        put_u16(_buffer, mask);
        _send_message(CLASS_CFG, MSG_CFG_NAV_SETTINGS, _buffer, LEN_NAV5);
        mark_unconfigured(CONFIG_NAV_SETTINGS);
        _cfg_needs_save = true;
        return;
    }
    case MSG_CFG_GNSS:
        parse_cfg_gnss();
        return;
    case MSG_CFG_VALGET:
        parse_cfg_valget();
        return;
    default:
        return;
    }
}

// Rewrites the receiver's own list of constellation blocks in place and sends it back if something
// differs. The mode parameter is a bit mask by constellation id, and 0 means that the receiver's
// choice stands.
void ZV_GPS_UBLOX::parse_cfg_gnss()
{
    const int8_t mode = gps.gnss_mode(state.instance);
    if (mode == 0) {
        _unconfigured_messages &= ~CONFIG_GNSS;
        return;
    }
    const uint16_t len = payload_length();
    if (len < LEN_GNSS_HEADER) {
        return;
    }
    const uint8_t mask = uint8_t(mode);
    // The block count is the receiver's word; the payload says how many are really there.
    uint8_t blocks = u8(3);
    // Example: 60 payload bytes hold (60 - 4) / 8 = 7 blocks, so a claimed count of 9 is lowered
    // to 7. Without this the loop would read and write beyond the received data.
    const uint16_t present = uint16_t((len - LEN_GNSS_HEADER) / LEN_GNSS_BLOCK);
    if (blocks > present) {
        blocks = uint8_t(present);
    }
    uint8_t constellations = 0;
    for (uint8_t g = 0; g < 8; g++) {
        // Id 1 gets fixed channel numbers below and so does not count in the division of the
        // others.
        if (g != 1 && (mask & (1U << g)) != 0) {
            constellations++;
        }
    }
    const uint8_t hw_channels = u8(1);
    // A lowered count is itself a difference. The comparison must come before byte 3 is
    // overwritten after the loop.
    bool changed = blocks != u8(3);
    for (uint8_t b = 0; b < blocks; b++) {
        const uint16_t ofs = uint16_t(LEN_GNSS_HEADER + LEN_GNSS_BLOCK * b);
        const uint8_t g = u8(ofs);
        uint32_t flags = u32(uint16_t(ofs + 4));
        uint8_t reserved = 0;
        uint8_t maximum = 0;
        if (g < 8 && (mask & (1U << g)) != 0) {
            flags |= 1U;
            if (g == 1) {
                reserved = 1;
                maximum = 3;
            } else {
                // Three channels are set aside for id 1, and half of the rest is shared out as
                // guaranteed minimums. With 32 channels and mode 71, which is ids 0, 1, 2 and 6,
                // each of the three others gets (32 - 3) / (2 * 3) = 4. The test for more than 3
                // channels keeps the difference from going negative.
                reserved = hw_channels > 3 && constellations > 0 ? uint8_t((hw_channels - 3) / (2 * constellations)) : 0;
                maximum = g == 2 && _hardware_generation < 5 ? 8 : hw_channels;
            }
        } else {
            // Blocks for unselected ids, and for ids of 8 or more, are switched off with both
            // channel counts at 0, while their other flag bits are kept.
            flags &= ~1U;
        }
        // Compares before the lines below overwrite the same bytes; in the other order no
        // difference would ever be seen.
        if (u8(uint16_t(ofs + 1)) != reserved || u8(uint16_t(ofs + 2)) != maximum || u32(uint16_t(ofs + 4)) != flags) {
            changed = true;
        }
        _buffer[ofs + 1] = reserved;
        _buffer[ofs + 2] = maximum;
        put_u32(&_buffer[ofs + 4], flags);
    }
    if (!changed) {
        _unconfigured_messages &= ~CONFIG_GNSS;
        return;
    }
    _buffer[3] = blocks;
    _send_message(CLASS_CFG, MSG_CFG_GNSS, _buffer, uint16_t(LEN_GNSS_HEADER + LEN_GNSS_BLOCK * blocks));
    mark_unconfigured(CONFIG_GNSS);
    _cfg_needs_save = true;
}

// Walks the key and value pairs that follow the 4-byte header. A wrong value is written back and
// its key stays open until a later round reads it again; a right one is confirmed.
void ZV_GPS_UBLOX::parse_cfg_valget()
{
    const uint16_t len = payload_length();
    if (len < LEN_VALGET_HEADER) {
        return;
    }
    active_config_list &ac = _active_config;
    uint16_t ofs = LEN_VALGET_HEADER;
    // A pair needs its 4-byte key and at least one value byte. With a one-byte value the first key
    // lies at 4 to 7, its value at 8, and the next key starts at 9.
    while (len - ofs > 4) {
        const uint32_t key = u32(ofs);
        ofs = uint16_t(ofs + 4);
        const uint8_t size = config_key_size(key);
        if (size == 0) {
            return;
        }
        // When the payload ends inside a value, the value is treated as wrong and written anew,
        // and the walk stops after that.
        const bool cut_short = len - ofs < size;
        uint64_t value = 0;
        for (uint8_t k = 0; k < size && !cut_short; k++) {
            value |= uint64_t(u8(uint16_t(ofs + k))) << (8 * k);
        }

        if (key == CFG_TMODE_MODE) {
            // Step 13 asks for this key outside the lists, so it is checked by itself; the wanted
            // value is 0.
            if (cut_short || value != 0) {
                _configure_valset(CFG_TMODE_MODE, 0, 7);
                mark_unconfigured(CONFIG_TMODE_MODE);
                _cfg_needs_save = true;
            } else {
                _unconfigured_messages &= ~CONFIG_TMODE_MODE;
            }
        }
        for (uint8_t i = 0; ac.list != nullptr && i < ac.count; i++) {
            if (ac.list[i].key != key) {
                continue;
            }
            if (cut_short || value != ac.list[i].value) {
                _configure_valset(key, ac.list[i].value, ac.layers);
                mark_unconfigured(ac.unconfig_bit);
                // Takes back an earlier confirmation, so the list cannot count as complete while
                // this key is being rewritten.
                ac.done_mask &= ~(1U << i);
                _cfg_needs_save = true;
            } else {
                confirm_key(i);
            }
            // In one-at-a-time mode the next key is asked whether or not this one matched. A
            // mismatch keeps its done bit clear, so the list's bit remains set until the whole
            // list is asked again in the next round.
            if (ac.fetch_index != 255 && ac.fetch_index < ac.count) {
                ac.fetch_index++;
                fetch_next_key();
            }
            break;
        }
        if (cut_short) {
            return;
        }
        ofs = uint16_t(ofs + size);
    }
}

void ZV_GPS_UBLOX::parse_mon_ver()
{
    const uint16_t len = payload_length();
    if (len < LEN_MON_VER) {
        return;
    }
    // Stops step 19 from asking for the version again.
    _have_version = true;
    // Fixed-width texts that need not be terminated on the wire.
    memcpy(_sw_version, &_buffer[0], sizeof(_sw_version) - 1);
    _sw_version[sizeof(_sw_version) - 1] = '\0';
    memcpy(_hw_version, &_buffer[30], sizeof(_hw_version) - 1);
    _hw_version[sizeof(_hw_version) - 1] = '\0';
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "u-blox %d HW: %s SW: %s", state.instance + 1, _hw_version,
                             _sw_version);

    // The hardware text tells the families apart, and for this one the software text tells the two
    // core variants apart. Other hardware returns below and keeps the generation found from
    // MSG_NAV_SVINFO.
    if (strcmp(_hw_version, "00190000") == 0) {
        if (strncmp(_sw_version, "EXT CORE 1", 10) == 0) {
            if (_hardware_generation != UBLOX_F9) {
                // A first sight of an F9: check that it is not in a base-station time mode.
                mark_unconfigured(CONFIG_TMODE_MODE);
            }
            _hardware_generation = UBLOX_F9;
        }
        if (strncmp(_sw_version, "EXT CORE 4", 10) == 0) {
            _hardware_generation = UBLOX_F9_CORE4;
        }
    } else if (strcmp(_hw_version, "000A0000") == 0) {
        _hardware_generation = UBLOX_M10;
        // The M10's constellations are set by the keys in config_M10 instead, so the older GNSS
        // message need not be settled for it.
        _unconfigured_messages &= ~CONFIG_GNSS;
        mark_unconfigured(CONFIG_M10);
    } else {
        return;
    }

    // Cannot go below zero, because shorter payloads were refused at the top.
    uint16_t extension = uint16_t(len - LEN_MON_VER);
    if (extension > MON_VER_EXTENSION_SEARCH) {
        extension = MON_VER_EXTENSION_SEARCH;
    }
    if (contains_text(&_buffer[LEN_MON_VER], extension, "L1L5")) {
        _supports_l5 = true;
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "u-blox supports L5 Band");
        mark_unconfigured(CONFIG_L5);
    }
}

// Decodes one navigation message into the state, then decides whether a full solution is ready.
// Messages shorter than their minimum are dropped without touching the state.
bool ZV_GPS_UBLOX::parse_nav()
{
    const uint16_t len = payload_length();
    uint32_t itow = 0;
    switch (_msg_id) {
    case MSG_POSLLH:
        if (len < LEN_POSLLH) {
            return false;
        }
        itow = u32(0);
        // Once PVT has been seen it supplies position and fix. The older message is not decoded,
        // so it cannot overwrite newer data, and its bit stays raised until its rate reads back as
        // 0.
        if (havePvtMsg) {
            mark_unconfigured(CONFIG_RATE_POSLLH);
            break;
        }
        _last_pos_time = itow;
        state.location.lng = i32(4);
        state.location.lat = i32(8);
        state.have_undulation = true;
        // Heights arrive in millimetres: the one above sea level minus the one above the
        // ellipsoid, turned into metres.
        state.undulation = float(i32(16) - i32(12)) * 0.001f;
        set_alt_amsl_cm(state, i32(16) / 10);
        // This message carries no fix quality, so it takes the status last kept in next_fix, which
        // may have been held back for lack of a position.
        state.status = next_fix;
        _have_position = true;
        _new_position = true;
        state.horizontal_accuracy = float(u32(20)) * 0.001f;
        state.vertical_accuracy = float(u32(24)) * 0.001f;
        state.have_horizontal_accuracy = true;
        state.have_vertical_accuracy = true;
        break;
    case MSG_STATUS:
        if (len < LEN_STATUS) {
            return false;
        }
        itow = u32(0);
        if (havePvtMsg) {
            mark_unconfigured(CONFIG_RATE_STATUS);
            break;
        }
        next_fix = fix_from_status(u8(4), u8(5));
        state.status = fix_with_position(next_fix, _have_position);
        break;
    case MSG_SOL:
        if (len < LEN_SOL) {
            return false;
        }
        itow = u32(0);
        if (havePvtMsg) {
            // PVT brings the time of week but no week number, so the week is still taken from
            // here.
            state.time_week = u16(8);
            break;
        }
        next_fix = fix_from_status(u8(10), u8(11));
        state.status = fix_with_position(next_fix, _have_position);
        // Until the first DOP message arrives, the single DOP value of this message stands in.
        if (noReceivedHdop) {
            state.hdop = u16(44);
        }
        state.num_sats = u8(47);
        if (next_fix >= ZV_GPS::GPS_OK_FIX_2D) {
            state.last_gps_time_ms = ZV_HAL::millis();
            state.time_week_ms = itow;
            state.time_week = u16(8);
        }
        break;
    case MSG_VELNED:
        if (len < LEN_VELNED) {
            return false;
        }
        itow = u32(0);
        if (havePvtMsg) {
            mark_unconfigured(CONFIG_RATE_VELNED);
            break;
        }
        _last_vel_time = itow;
        // Speeds arrive in centimetres per second, in PVT in millimetres per second, hence the
        // different factor there.
        state.velocity = Vector3f(float(i32(4)), float(i32(8)), float(i32(12))) * 0.01f;
        state.have_vertical_velocity = true;
        velocity_to_speed_course(state);
        state.speed_accuracy = float(u32(28)) * 0.01f;
        state.have_speed_accuracy = true;
        _new_speed = true;
        break;
    case MSG_PVT:
        if (len < LEN_PVT) {
            return false;
        }
        itow = u32(0);
        parse_pvt();
        break;
    case MSG_DOP:
        if (len < LEN_DOP) {
            return false;
        }
        itow = u32(0);
        noReceivedHdop = false;
        state.hdop = u16(12);
        state.vdop = u16(10);
        break;
    case MSG_TIMEGPS:
        if (len < LEN_TIMEGPS) {
            return false;
        }
        itow = u32(0);
        // Bit 1 says that the week number is valid; without it the last known week is kept.
        if ((u8(11) & 2U) != 0) {
            state.time_week = u16(8);
        }
        break;
    case MSG_RELPOSNED:
        if (_role != ROLE_MB_ROVER) {
            unexpected_message();
            return false;
        }
        if (len < LEN_RELPOSNED) {
            return false;
        }
        itow = u32(4);
        parse_relposned();
        break;
    case MSG_NAV_SVINFO: {
        if (len < LEN_SVINFO) {
            return false;
        }
        itow = u32(0);
        // The generation is in the low three bits: 0x24 gives 4.
        const uint8_t generation = u8(5) & 7U;
        _hardware_generation = generation;
        if (generation == 1 || generation == 2) {
            // These have no GNSS configuration.
            _unconfigured_messages &= ~CONFIG_GNSS;
        }
        if (generation == 0 || generation >= 5) {
            hal.console->printf("Wrong Ublox Hardware Version%u\n", unsigned(generation));
        }
        _unconfigured_messages &= ~CONFIG_VERSION;
        // One answer is enough, so the message is turned off again.
        _configure_message_rate(CLASS_NAV, MSG_NAV_SVINFO, 0);
        break;
    }
    default:
        unexpected_message();
        return false;
    }

    // The 8 added bytes are the frame around the payload: two of preamble, class, id, two of
    // length and two of checksum.
    check_new_itow(itow, uint32_t(len) + 8U);

    if (state.have_gps_yaw) {
        // If no valid yaw has come for 400 ms it is dropped, so a lost baseline delays the
        // position for a short while only.
        if (ZV_HAL::millis() - _last_relposned_ms > 400) {
            // Position and speed stay marked as new when this returns false. A PVT for time 1000
            // waits while the last yaw is from 800, and the yaw message for 1000 then releases it.
            state.have_gps_yaw = false;
        } else if (_last_relposned_itow != _last_pvt_itow) {
            // The fix waits for the yaw of the same epoch.
            return false;
        }
    }
    // Position and velocity may come in separate messages, and pairing them by time of week keeps
    // two epochs from being mixed. PVT sets both times itself and so passes at once.
    if (_new_position && _new_speed && _last_vel_time == _last_pos_time) {
        _new_position = false;
        _new_speed = false;
        return true;
    }
    return false;
}

// Fills the state from the one message that holds a whole solution. From the first one on,
// havePvtMsg makes parse_nav skip the older messages and makes _verify_rate want them off.
void ZV_GPS_UBLOX::parse_pvt()
{
    havePvtMsg = true;
    const uint32_t itow = u32(0);
    state.location.lng = i32(24);
    state.location.lat = i32(28);
    const int32_t height_ellipsoid_mm = i32(32);
    const int32_t height_msl_mm = i32(36);
    state.have_undulation = true;
    state.undulation = float(height_msl_mm - height_ellipsoid_mm) * 0.001f;
    set_alt_amsl_cm(state, height_msl_mm / 10);

    const uint8_t fix_type = u8(20);
    const uint8_t flags = u8(21);
    switch (fix_type) {
    case 2:
        state.status = ZV_GPS::GPS_OK_FIX_2D;
        break;
    case 3:
        state.status = ZV_GPS::GPS_OK_FIX_3D;
        // Later tests override earlier ones, so the best level wins: flags with 0x02 and 0x80 both
        // set end as RTK fixed.
        if ((flags & 0x02U) != 0) {
            state.status = ZV_GPS::GPS_OK_FIX_3D_DGPS;
        }
        if ((flags & 0x40U) != 0) {
            state.status = ZV_GPS::GPS_OK_FIX_3D_RTK_FLOAT;
        }
        if ((flags & 0x80U) != 0) {
            state.status = ZV_GPS::GPS_OK_FIX_3D_RTK_FIXED;
        }
        break;
    case 4:
        // Once per spell of dead-reckoning fixes, not at every solution.
        if (!_unexpected_state_reported) {
            ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Unexpected state %d", int(flags));
            _unexpected_state_reported = true;
        }
        state.status = ZV_GPS::GPS_OK_FIX_3D;
        break;
    default:
        state.status = ZV_GPS::NO_FIX;
        break;
    }
    if (fix_type != 4) {
        _unexpected_state_reported = false;
    }
    // Keeps the fix for the older path as well, so both decoders agree on the last status.
    next_fix = state.status;

    state.horizontal_accuracy = float(u32(40)) * 0.001f;
    state.vertical_accuracy = float(u32(44)) * 0.001f;
    state.have_horizontal_accuracy = true;
    state.have_vertical_accuracy = true;
    state.num_sats = u8(23);
    state.velocity = Vector3f(float(i32(48)), float(i32(52)), float(i32(56))) * 0.001f;
    state.have_vertical_velocity = true;
    state.ground_speed = float(i32(60)) * 0.001f;
    state.ground_course = wrap_360(float(i32(64)) * 1.0e-5f);
    state.speed_accuracy = float(u32(68)) * 0.001f;
    state.have_speed_accuracy = true;
    // Fallback until a DOP message has come: the one value here fills both fields.
    if (noReceivedHdop) {
        state.hdop = u16(76);
        state.vdop = u16(76);
    }
    state.last_gps_time_ms = ZV_HAL::millis();
    state.time_week_ms = itow;
    // The three times are set alike: the first is matched against the yaw epoch, the other two let
    // the pairing test in parse_nav succeed.
    _last_pvt_itow = itow;
    _last_pos_time = itow;
    _last_vel_time = itow;
    _have_position = true;
    _new_position = true;
    _new_speed = true;
}

// Takes the rover's position relative to the base and derives the yaw from it. parse_nav calls
// this for the rover role only, with the length already checked.
void ZV_GPS_UBLOX::parse_relposned()
{
    // Fix OK, relative position valid, carrier fixed, moving, heading valid; and none of
    // carrier float, reference position or observations missing.
    constexpr uint32_t valid_mask = 0x135;
    constexpr uint32_t invalid_mask = 0xC8;
    const uint32_t flags = u32(60);
    // Stored before the validity test, so that a fix waiting for this epoch is released even when
    // the baseline turns out unusable.
    _last_relposned_itow = u32(4);
    const float heading = float(i32(24)) * 1.0e-5f;
    const float length = float(i32(20)) * 0.01f;
    const float down = float(i32(16)) * 0.01f;
    const float heading_accuracy = float(u32(52)) * 1.0e-5f;
    if ((flags & valid_mask) != valid_mask || (flags & invalid_mask) != 0) {
        // Just the accuracy is withdrawn here. The yaw itself lasts until the 400 ms limit in
        // parse_nav runs out.
        state.have_gps_yaw_accuracy = false;
        return;
    }
    if (calculate_moving_base_yaw(state, heading, length, down)) {
        state.gps_yaw_accuracy = heading_accuracy;
        state.have_gps_yaw_accuracy = true;
        _last_relposned_ms = ZV_HAL::millis();
    } else {
        state.have_gps_yaw_accuracy = false;
    }
    // Kept also when the yaw calculation rejected the baseline, since the flags had already
    // passed.
    state.relPosHeading = heading;
    state.relPosLength = length;
    state.relPosD = down;
    state.accHeading = heading_accuracy;
    state.relposheading_ts = ZV_HAL::millis();
}

/*
 * Sending.
 */

bool ZV_GPS_UBLOX::_send_message(uint8_t msg_class, uint8_t msg_id, const void *payload, uint16_t size)
{
    // Sends a whole frame or nothing. A part of a frame would make the receiver lose sync, and
    // false tells run_config_step's caller to try again. An empty question takes 8 bytes, a
    // three-byte rate setting 11.
    if (port->txspace() < uint32_t(size) + 8U) {
        return false;
    }
    uint8_t header[6] = {PREAMBLE1, PREAMBLE2, msg_class, msg_id, uint8_t(size), uint8_t(size >> 8)};
    uint8_t ck_a = 0;
    uint8_t ck_b = 0;
    for (uint8_t i = 2; i < sizeof(header); i++) {
        // Same sums as in parse_byte, from the class byte on; the loop starts at 2 to leave out
        // the preamble.
        ck_b = uint8_t(ck_b + (ck_a = uint8_t(ck_a + header[i])));
    }
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    for (uint16_t i = 0; i < size; i++) {
        ck_b = uint8_t(ck_b + (ck_a = uint8_t(ck_a + p[i])));
    }
    const uint8_t checksum[2] = {ck_a, ck_b};
    port->write(header, sizeof(header));
    if (size > 0) {
        port->write(p, size);
    }
    port->write(checksum, sizeof(checksum));
    return true;
}

bool ZV_GPS_UBLOX::_request_port()
{
    if (port->txspace() < 8) {
        return false;
    }
    return _send_message(CLASS_CFG, MSG_CFG_PRT, nullptr, 0);
}

// Returns true also when it asked for the port instead. The step then counts as done, and the rate
// itself is asked when the cycle comes round again.
bool ZV_GPS_UBLOX::_request_message_rate(uint8_t msg_class, uint8_t msg_id)
{
    if (_ublox_port >= 6) {
        // The rates come per port: learn which port we are on first.
        return _request_port();
    }
    const uint8_t msg[2] = {msg_class, msg_id};
    return _send_message(CLASS_CFG, MSG_CFG_MSG, msg, sizeof(msg));
}

bool ZV_GPS_UBLOX::_configure_message_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate)
{
    if (port->txspace() < 11) {
        return false;
    }
    const uint8_t msg[3] = {msg_class, msg_id, rate};
    return _send_message(CLASS_CFG, MSG_CFG_MSG, msg, sizeof(msg));
}

bool ZV_GPS_UBLOX::_configure_rate()
{
    uint8_t msg[6];
    put_u16(&msg[0], gps.get_rate_ms(state.instance));
    put_u16(&msg[2], 1);
    put_u16(&msg[4], 0);
    return _send_message(CLASS_CFG, MSG_CFG_RATE, msg, sizeof(msg));
}

// Writes one key. A true result means that the bytes were queued, not that the receiver took the
// value; that shows when the key is read again.
bool ZV_GPS_UBLOX::_configure_valset(uint32_t key, uint32_t value, uint8_t layers)
{
    if (!supports_F9_config()) {
        return false;
    }
    const uint8_t size = config_key_size(key);
    // Refuses keys of unknown width. The 16 added bytes are 8 of payload before the value and 8 of
    // framing.
    if (size == 0 || port->txspace() < uint32_t(size) + 16U) {
        return false;
    }
    uint8_t msg[16] = {1, layers, 0, 0};
    put_u32(&msg[4], key);
    for (uint8_t i = 0; i < size; i++) {
        // Eight-byte values get zeros in their upper half, as the value passed in has 32 bits.
        msg[8 + i] = i < 4 ? uint8_t(value >> (8 * i)) : 0;
    }
    return _send_message(CLASS_CFG, MSG_CFG_VALSET, msg, uint16_t(8 + size));
}

bool ZV_GPS_UBLOX::_configure_valget(uint32_t key)
{
    if (!supports_F9_config() || port->txspace() < 16) {
        return false;
    }
    uint8_t msg[8] = {0, 0, 0, 0};
    put_u32(&msg[4], key);
    return _send_message(CLASS_CFG, MSG_CFG_VALGET, msg, sizeof(msg));
}

// Makes the list the active one and asks for all its keys in a single message. One list is active
// at a time: starting another drops the progress of the former, and late answers for its keys then
// match nothing.
bool ZV_GPS_UBLOX::_configure_config_set(const config_list *list, uint8_t count, uint32_t unconfig_bit,
                                         uint8_t layers)
{
    if (count > MAX_LIST_KEYS) {
        return false;
    }
    _active_config.list = list;
    _active_config.count = count;
    _active_config.unconfig_bit = unconfig_bit;
    _active_config.layers = layers;
    // Starts in ask-together mode; parse_ack_nak turns to single keys if the receiver refuses.
    _active_config.fetch_index = 255;
    _active_config.done_mask = 0;
    // Example: 21 keys need 21 * 4 + 12 = 96 bytes, which is 4 of header, 84 of keys and 8 of
    // framing.
    if (port->txspace() < uint32_t(count) * 4U + 12U) {
        return false;
    }
    uint8_t msg[4 + 4 * MAX_LIST_KEYS] = {0, 0, 0, 0};
    for (uint8_t i = 0; i < count; i++) {
        put_u32(&msg[4 + 4 * i], list[i].key);
    }
    return _send_message(CLASS_CFG, MSG_CFG_VALGET, msg, uint16_t(4 + 4 * count));
}

bool ZV_GPS_UBLOX::_request_version()
{
    return _send_message(CLASS_MON, MSG_MON_VER, nullptr, 0);
}

void ZV_GPS_UBLOX::_save_cfg()
{
    uint8_t msg[12];
    put_u32(&msg[0], 0);
    put_u32(&msg[4], 0x0000061F);
    put_u32(&msg[8], 0);
    _send_message(CLASS_CFG, MSG_CFG_CFG, msg, sizeof(msg));
    // The time and the count limit the attempts in read(); success is known only from the
    // acknowledgement.
    _last_cfg_sent_time = ZV_HAL::millis();
    _num_cfg_save_tries++;
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "GPS %d: u-blox saving config", state.instance + 1);
}

// Compares a reported rate with the wanted one, clears the message's bit if they agree and
// otherwise sends the rate and raises the bit. With PVT present a POSLLH rate of 1 is answered
// with 0, and the bit falls when a later answer shows 0.
void ZV_GPS_UBLOX::_verify_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate)
{
    uint8_t desired_rate;
    uint32_t bit;
    // The four older messages are needed only until PVT has been seen.
    const uint8_t rate_unless_pvt = havePvtMsg ? 0 : 1;
    if (msg_class == CLASS_NAV) {
        switch (msg_id) {
        case MSG_POSLLH:
            desired_rate = rate_unless_pvt;
            bit = CONFIG_RATE_POSLLH;
            break;
        case MSG_STATUS:
            desired_rate = rate_unless_pvt;
            bit = CONFIG_RATE_STATUS;
            break;
        case MSG_SOL:
            desired_rate = rate_unless_pvt;
            bit = CONFIG_RATE_SOL;
            break;
        case MSG_VELNED:
            desired_rate = rate_unless_pvt;
            bit = CONFIG_RATE_VELNED;
            break;
        case MSG_PVT:
            desired_rate = 1;
            bit = CONFIG_RATE_PVT;
            break;
        case MSG_DOP:
            desired_rate = 1;
            bit = CONFIG_RATE_DOP;
            break;
        case MSG_TIMEGPS:
            desired_rate = 5;
            bit = CONFIG_RATE_TIMEGPS;
            break;
        default:
            return;
        }
    } else if (msg_class == CLASS_MON && (msg_id == MSG_MON_HW || msg_id == MSG_MON_HW2)) {
        desired_rate = 5;
        bit = msg_id == MSG_MON_HW ? CONFIG_RATE_MON_HW : CONFIG_RATE_MON_HW2;
    } else if (msg_class == CLASS_RXM && (msg_id == MSG_RXM_RAW || msg_id == MSG_RXM_RAWX)) {
        desired_rate = uint8_t(gps._raw_data.get());
        // Both raw messages share this bit, so the last one checked decides it.
        bit = CONFIG_RATE_RAW;
    } else {
        return;
    }
    if (rate == desired_rate) {
        _unconfigured_messages &= ~bit;
        return;
    }
    _configure_message_rate(msg_class, msg_id, desired_rate);
    mark_unconfigured(bit);
    _cfg_needs_save = true;
}

void ZV_GPS_UBLOX::_request_next_config()
{
    // Leaves the step untouched when there is little room to send, so no question is skipped.
    if (gps._auto_config == 0 || port->txspace() < 14) {
        return;
    }
    if (_unconfigured_messages == CONFIG_RATE_SOL && havePvtMsg) {
        // With PVT the solution message is not needed.
        _unconfigured_messages = 0;
    }
    // Advanced before the call because the default step sets the counter back to 0; stepping it
    // afterwards would skip step 0 in the next round.
    const uint8_t step = _next_message++;
    if (!run_config_step(step)) {
        // Retried at the next interval.
        _next_message--;
    }
}

// Performs one step of the cycle. False means that the message could not be queued and repeats the
// step; true moves on, also when the step does not apply to this receiver. The cycle runs on after
// everything is configured.
bool ZV_GPS_UBLOX::run_config_step(uint8_t step)
{
    const uint16_t options = gps.driver_options();
    switch (step) {
    case 0:
        return _request_message_rate(CLASS_NAV, MSG_PVT);
    case 1:
        return _send_message(CLASS_CFG, MSG_CFG_RATE, nullptr, 0);
    case 2:
        return _request_message_rate(CLASS_NAV, MSG_SOL);
    case 3:
        return _request_port();
    case 4:
        return _request_message_rate(CLASS_NAV, MSG_STATUS);
    case 5:
        return _request_message_rate(CLASS_NAV, MSG_POSLLH);
    case 6:
        return _request_message_rate(CLASS_NAV, MSG_VELNED);
    case 7:
        return _request_message_rate(CLASS_NAV, MSG_TIMEGPS);
    case 8:
        // The generation is asked this way only while unknown; the version answer of step 19 can
        // also supply it.
        if (_hardware_generation == UNKNOWN_GENERATION) {
            return _send_message(CLASS_NAV, MSG_NAV_SVINFO, nullptr, 0);
        }
        return true;
    case 9:
        if (gps._sbas_mode == 2) {
            _unconfigured_messages &= ~CONFIG_SBAS;
            return true;
        }
        return _send_message(CLASS_CFG, MSG_CFG_SBAS, nullptr, 0);
    case 10:
        return _send_message(CLASS_CFG, MSG_CFG_NAV_SETTINGS, nullptr, 0);
    case 11:
        return _send_message(CLASS_CFG, MSG_CFG_GNSS, nullptr, 0);
    case 12:
        return true;
    case 13:
        if (supports_F9_config()) {
            return _configure_valget(CFG_TMODE_MODE);
        }
        return true;
    case 14:
        return _request_message_rate(CLASS_NAV, MSG_DOP);
    case 15:
        return _request_message_rate(CLASS_MON, MSG_MON_HW);
    case 16:
        return _request_message_rate(CLASS_MON, MSG_MON_HW2);
    case 17:
        if (gps._raw_data != 0) {
            return _request_message_rate(CLASS_RXM, MSG_RXM_RAW);
        }
        _unconfigured_messages &= ~CONFIG_RATE_RAW;
        return true;
    case 18:
        if (gps._raw_data != 0) {
            return _request_message_rate(CLASS_RXM, MSG_RXM_RAWX);
        }
        _unconfigured_messages &= ~CONFIG_RATE_RAW;
        return true;
    case 19:
        // Once the version is known, or while armed, the bit is cleared so that it does not hold
        // up the configured state.
        if (!_have_version && !hal.util->get_soft_armed()) {
            return _request_version();
        }
        _unconfigured_messages &= ~CONFIG_VERSION;
        return true;
    case 20:
        if (!supports_F9_config()) {
            // Moves on without clearing CONFIG_RTK_MOVBASE, so a paired receiver stays
            // unconfigured until a later round finds that it takes the keys.
            return true;
        }
        if (_role == ROLE_MB_BASE) {
            if ((options & ZV_GPS::DRV_OPTION_MB_ON_UART2) != 0) {
                return _configure_config_set(config_MB_Base_uart2, ZV_ARRAY_COUNT(config_MB_Base_uart2),
                                             CONFIG_RTK_MOVBASE, 7);
            }
            return _configure_config_set(config_MB_Base_uart1, ZV_ARRAY_COUNT(config_MB_Base_uart1),
                                         CONFIG_RTK_MOVBASE, 7);
        }
        if (_role == ROLE_MB_ROVER) {
            if ((options & ZV_GPS::DRV_OPTION_MB_ON_UART2) != 0) {
                return _configure_config_set(config_MB_Rover_uart2, ZV_ARRAY_COUNT(config_MB_Rover_uart2),
                                             CONFIG_RTK_MOVBASE, 7);
            }
            return _configure_config_set(config_MB_Rover_uart1, ZV_ARRAY_COUNT(config_MB_Rover_uart1),
                                         CONFIG_RTK_MOVBASE, 7);
        }
        return true;
    case 21:
        // Nothing is asked for this setting, so its bit is simply cleared.
        _unconfigured_messages &= ~CONFIG_TIM_TM2;
        return true;
    case 22:
        if (_hardware_generation == UBLOX_M10) {
            return _configure_config_set(config_M10, ZV_ARRAY_COUNT(config_M10), CONFIG_M10, 3);
        }
        return true;
    case 23:
        if (_supports_l5) {
            if ((options & ZV_GPS::DRV_OPTION_ENABLE_L5) != 0) {
                return _configure_config_set(config_L5_on, ZV_ARRAY_COUNT(config_L5_on), CONFIG_L5, 3);
            }
            return _configure_config_set(config_L5_off, ZV_ARRAY_COUNT(config_L5_off), CONFIG_L5, 3);
        }
        return true;
    default:
        // Past the last step the cycle begins again at 0, at the cost of one interval in which
        // nothing is sent.
        _next_message = 0;
        return true;
    }
}

/*
 * State for the front end.
 */

void ZV_GPS_UBLOX::broadcast_configuration_failure_reason() const
{
    // Names the lowest open bit only, but prints the whole mask: 0x06 gives "posllh rate" with
    // 0x06. With an empty mask nothing is sent.
    for (uint8_t i = 0; i <= CONFIG_LAST_BIT; i++) {
        if ((_unconfigured_messages & (1U << i)) != 0) {
            ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "GPS %u: u-blox %s configuration 0x%02x",
                                     unsigned(state.instance + 1), reasons[i], unsigned(_unconfigured_messages));
            return;
        }
    }
}

// The delay is filled in even when the result is false, so the caller has a usable value while the
// receiver is still unknown.
bool ZV_GPS_UBLOX::get_lag(float &lag_sec) const
{
    switch (_hardware_generation) {
    case UNKNOWN_GENERATION:
        lag_sec = 0.22f;
        // Until the receiver is known its delay is a guess.
        return gps._auto_config == 0;
    case UBLOX_F9:
    case UBLOX_F9_CORE4:
    case UBLOX_M10:
        // The paired roles get 0.04 s more than a single receiver of the same generation.
        lag_sec = is_mb_role() ? 0.16f : 0.12f;
        return true;
    case 3:
    case 4:
        lag_sec = 0.12f;
        return true;
    default:
        lag_sec = 0.22f;
        return true;
    }
}

bool ZV_GPS_UBLOX::is_healthy() const
{
    if (_role == ROLE_NORMAL) {
        return true;
    }
    // A paired receiver must be one of these two generations, so it is unhealthy until it has been
    // identified.
    if (_hardware_generation != UBLOX_F9 && _hardware_generation != UBLOX_M10) {
        return false;
    }
    if (_role == ROLE_MB_BASE && rtcm3_parser == nullptr) {
        // Without a parser a base is healthy only if its corrections do not come through this
        // port, which tells a failed allocation from the UART2 layout.
        return (gps.driver_options() & ZV_GPS::DRV_OPTION_MB_ON_UART2) != 0;
    }
    return true;
}

// Reports the correction packet that ended the loop in read(). Without a parser it returns false
// and leaves both outputs untouched.
bool ZV_GPS_UBLOX::get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
{
    if (rtcm3_parser == nullptr) {
        return false;
    }
    len = rtcm3_parser->get_len(bytes);
    return len > 0;
}

void ZV_GPS_UBLOX::clear_RTCMV3()
{
    // The check lets callers use this for receivers of other roles, which have no parser.
    if (rtcm3_parser != nullptr) {
        rtcm3_parser->clear_packet();
    }
}
