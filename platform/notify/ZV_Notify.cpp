/*
 * Owns the notification devices and passes updates, LED control messages and tunes to them in slot
 * order. init turns the LED type bits into devices, lowest bit first, then tries the buzzer and
 * the tone alarm while slots remain. The device table, flags and events are static, whereas the
 * parameters, the hooks and the last text belong to the single instance. Hooks have to be in place
 * before init, because devices such as the tone alarm ask them questions while starting.
 */
#include "platform/notify/ZV_Notify.h"

#include <new>
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "platform/notify/Buzzer.h"
#include "platform/notify/DShotLED.h"
#include "platform/notify/DroneCAN_RGB_LED.h"
#include "platform/notify/IS31FL3195.h"
#include "platform/notify/LP5562.h"
#include "platform/notify/NeoPixel.h"
#include "platform/notify/PCA9685LED_I2C.h"
#include "platform/notify/ProfiLED.h"
#include "platform/notify/ToshibaLED_I2C.h"
#include "platform/notify/ZV_ToneAlarm.h"

static_assert(sizeof(ZV_Notify::notify_flags_and_values_type) == 29, "flags are 29 bytes");
static_assert(sizeof(ZV_Notify::notify_events_type) == 4, "events are one 32-bit word");

namespace {
// Length of a text field that need not be terminated.
size_t bounded_len(const char *s, size_t max)
{
    size_t n = 0;
    // The bound is tested before the character is read, so a field filled to its last byte is
    // never read past its end.
    while (n < max && s[n] != 0) {
        n++;
    }
    return n;
}
} // namespace

ZV_Notify *ZV_Notify::_singleton;
NotifyDevice *ZV_Notify::_devices[ZV_Notify::MAX_DEVICES];
uint8_t ZV_Notify::_num_devices;
ZV_Notify::notify_flags_and_values_type ZV_Notify::flags;
ZV_Notify::notify_events_type ZV_Notify::events;

// The numbers are the parameters' own indices, not positions in this table: 3 and 4 are absent,
// and BUZZ_PIN stays 5.
const ZV_Param::GroupInfo ZV_Notify::var_info[] = {
    ZV_GROUPINFO("LED_BRIGHT", 0, ZV_Notify, _rgb_led_brightness, 3),
    ZV_GROUPINFO("BUZZ_TYPES", 1, ZV_Notify, _buzzer_type, 0),
    ZV_GROUPINFO("LED_OVERRIDE", 2, ZV_Notify, _rgb_led_override, 0),
    ZV_GROUPINFO("BUZZ_PIN", 5, ZV_Notify, _buzzer_pin, -1),
    ZV_GROUPINFO("LED_TYPES", 6, ZV_Notify, _led_type, 122887),
    ZV_GROUPINFO("BUZZ_ON_LVL", 7, ZV_Notify, _buzzer_level, 1),
    ZV_GROUPINFO("BUZZ_VOLUME", 8, ZV_Notify, _buzzer_volume, 100),
    ZV_GROUPINFO("LED_LEN", 9, ZV_Notify, _led_len, 1),
    ZV_GROUPEND,
};

ZV_Notify::ZV_Notify()
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("ZV_Notify must be singleton");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_Notify::~ZV_Notify()
{
    // The hub owns its devices. Emptying the static table as well lets a later instance start with
    // no stale pointers.
    for (uint8_t i = 0; i < _num_devices; i++) {
        delete _devices[i];
        _devices[i] = nullptr;
    }
    _num_devices = 0;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

NotifyDevice *ZV_Notify::create_led_device(uint32_t led_type, uint8_t bus)
{
    switch (led_type) {
    case LED_TOSHIBA_BUS0:
        return new (std::nothrow) ToshibaLED_I2C(0);
    case LED_TOSHIBA_BUS1:
        return new (std::nothrow) ToshibaLED_I2C(1);
    case LED_PCA9685:
        return new (std::nothrow) PCA9685LED_I2C();
    case LED_LP5562_EXTERNAL:
    case LED_LP5562_INTERNAL:
        return new (std::nothrow) LP5562(bus);
    case LED_IS31FL3195_EXTERNAL:
    case LED_IS31FL3195_INTERNAL:
        return new (std::nothrow) IS31FL3195(bus);
    case LED_NEOPIXEL:
    case LED_NEOPIXEL_RGB:
        return new (std::nothrow) NeoPixel();
    case LED_PROFILED:
        return new (std::nothrow) ProfiLED();
    case LED_DSHOT:
        return new (std::nothrow) DShotLED();
    case LED_DRONECAN:
        return new (std::nothrow) DroneCAN_RGB_LED();
    default:
        return nullptr;
    }
}

NotifyDevice *ZV_Notify::create_buzzer()
{
    return new (std::nothrow) Buzzer(BUZZER_HOLD_MS);
}

NotifyDevice *ZV_Notify::create_tone_alarm()
{
    return new (std::nothrow) ZV_ToneAlarm();
}

uint32_t ZV_Notify::i2c_bus_mask(bool external) const
{
    const ZV_HAL::I2CDeviceManager *mgr = hal.i2c_mgr;
    if (mgr == nullptr) {
        return 0;
    }
    return external ? mgr->get_bus_mask_external() : mgr->get_bus_mask_internal();
}

// Takes ownership of the device, which is deleted if the table is full or its init fails. The
// result says whether a slot is still free, not whether this device was added: a null or failed
// device still gives true while there is room.
bool ZV_Notify::add_backend_helper(NotifyDevice *device)
{
    if (_num_devices >= MAX_DEVICES) {
        delete device;
        return false;
    }
    if (device != nullptr) {
        _devices[_num_devices] = device;
        // Set before init, since devices read parameters and hooks through pNotify there.
        device->pNotify = this;
        if (device->init()) {
            // Counted only after a successful init, so the loops over the table skip a device that
            // failed and its slot goes to the next one.
            _num_devices++;
        } else {
            delete device;
            _devices[_num_devices] = nullptr;
        }
    }
    return _num_devices < MAX_DEVICES;
}

bool ZV_Notify::add_led_type(uint32_t led_type)
{
    // The range test relies on the four per-bus kinds holding adjacent bits, 13 to 16. A kind
    // added between them would be treated as per-bus too.
    const bool per_bus = led_type >= LED_LP5562_EXTERNAL && led_type <= LED_IS31FL3195_INTERNAL;
    if (!per_bus) {
        return add_backend_helper(create_led_device(led_type, 0));
    }
    const bool external = led_type == LED_LP5562_EXTERNAL || led_type == LED_IS31FL3195_EXTERNAL;
    const uint32_t mask = i2c_bus_mask(external);
    for (uint8_t bus = 0; bus < 32; bus++) {
        if ((mask & (1U << bus)) != 0 && !add_backend_helper(create_led_device(led_type, bus))) {
            return false;
        }
    }
    return true;
}

void ZV_Notify::add_backends()
{
    // A repeated init must not add the same devices twice.
    if (_num_devices != 0) {
        return;
    }
    // The default 122887 is 0x1E007, bits 0, 1, 2 and 13 to 16. The mask drops bit 0, leaving both
    // Toshiba buses and the four per-bus kinds.
    const uint32_t types = get_led_types() & LED_TYPES_WITH_DEVICE;
    for (uint32_t bit = LED_TYPE_FIRST; bit <= LED_TYPE_LAST; bit <<= 1) {
        if ((types & bit) != 0 && !add_led_type(bit)) {
            return;
        }
    }
    if (!add_backend_helper(create_buzzer())) {
        return;
    }
    add_backend_helper(create_tone_alarm());
}

void ZV_Notify::init()
{
    add_backends();
}

void ZV_Notify::update()
{
    // The snapshot is taken before the devices run. An event first raised during the loop is not
    // in it, so its bit survives the clearing and is handled by the next update.
    const uint32_t seen = __atomic_load_n(&events.value, __ATOMIC_ACQUIRE);
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->update();
    }
    __atomic_fetch_and(&events.value, ~seen, __ATOMIC_ACQ_REL);
}

void ZV_Notify::handle_led_control(const mavlink_message_t &msg)
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->handle_led_control(msg);
    }
}

void ZV_Notify::handle_play_tune(const mavlink_message_t &msg)
{
    // target system, target component, tune[30], tune2[200]; short payloads read as zeros.
    uint8_t payload[PLAY_TUNE_PAYLOAD_LEN] = {};
    // The shorter length wins: a short message leaves the zeros in place, and a long one cannot
    // overrun the buffer.
    const size_t len = msg.len < sizeof(payload) ? msg.len : sizeof(payload);
    memcpy(payload, msg.payload64, len);
    const char *tune = reinterpret_cast<const char *>(&payload[2]);
    const char *tune2 = tune + TUNE_LEN;

    char text[TUNE_MAX_CHARS + 1];
    const size_t n1 = bounded_len(tune, TUNE_LEN);
    memcpy(text, tune, n1);
    size_t n2 = bounded_len(tune2, TUNE2_LEN);
    // The first part has priority: with 30 characters in tune, at most 69 of tune2 fit, which
    // makes 99 plus the terminator.
    if (n2 > TUNE_MAX_CHARS - n1) {
        n2 = TUNE_MAX_CHARS - n1;
    }
    memcpy(text + n1, tune2, n2);
    text[n1 + n2] = 0;
    play_tune(text);
}

void ZV_Notify::play_tune(const char *tune)
{
    for (uint8_t i = 0; i < _num_devices; i++) {
        _devices[i]->play_tune(tune);
    }
}

void ZV_Notify::send_text(const char *text)
{
    strncpy(_send_text, text, TEXT_LEN);
    // strncpy writes no terminator when the text has 50 characters or more.
    _send_text[TEXT_LEN] = 0;
    _send_text_updated_millis = ZV_HAL::millis();
}

namespace ZV {
// Call only while a ZV_Notify exists, as the pointer is dereferenced unchecked.
ZV_Notify &notify()
{
    return *ZV_Notify::get_singleton();
}
} // namespace ZV
