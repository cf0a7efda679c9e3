/*
 * Provides the simulated board under the notification tests. The GPIO, utility, scheduler and
 * output doubles keep what they are told in one State, reached through st(), and take their
 * answers from it, while the notify_test functions let a test set those answers and read the
 * records. Time stands still until a test or a delay moves it, and advance_ms() also runs the
 * registered timer callbacks. reset() comes first in a test, since State otherwise carries over
 * from the one before.
 */
#include "tests/notify/notify_test_hal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>

#include "core/hal/ZV_HAL.h"
#include "platform/board/Absent.h"
#include "tests/hal/support/board_functions.h"
#include "tests/hal/support/board_locks.h"

namespace {

struct State {
    uint64_t now_us = 0;
    std::vector<notify_test::ToneCall> tones;
    bool tone_present = true;
    int tone_types = -1;
    std::vector<ZV_HAL::MemberProc> timer_procs;
    bool usb = false;
    uint8_t safety = 0;
    std::vector<std::string> outputs;
    uint8_t dshot_type = 0;
    std::map<uint8_t, std::vector<std::pair<uint32_t, uint8_t>>> writes;
    std::map<uint8_t, uint8_t> modes;
    std::map<uint8_t, uint8_t> levels;
};

// Built on first use, so it also works when static initialisation elsewhere in the program asks
// for the clock or a pin.
State &st()
{
    static State s;
    return s;
}

class TestGPIO : public test_hal::StubGPIO {
public:
    void pinMode(uint8_t pin, uint8_t output) override { st().modes[pin] = output; }
    // A pin not written yet reads 0, because the map lookup inserts a zero level.
    uint8_t read(uint8_t pin) override { return st().levels[pin]; }
    // Each write is kept with its time, even when the level does not change, so tests can count
    // writes as well as edges. toggle() comes through here too.
    void write(uint8_t pin, uint8_t value) override
    {
        st().levels[pin] = value;
        st().writes[pin].push_back({notify_test::now_ms(), value});
    }
    void toggle(uint8_t pin) override { write(pin, !st().levels[pin]); }
    bool usb_connected(void) override { return st().usb; }
};

class TestUtil : public test_hal::StubUtil {
public:
    enum safety_state safety_switch_state(void) override { return safety_state(st().safety); }
    bool toneAlarm_init(uint8_t types) override
    {
        st().tone_types = types;
        return st().tone_present;
    }
    void toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms) override
    {
        st().tones.push_back({st().now_us, frequency, volume, duration_ms});
    }
};

class TestScheduler : public test_hal::StubScheduler {
public:
    // Moves the clock without running the timer callbacks, unlike delay() below.
    void advance_us(uint64_t us) override { st().now_us += us; }
    // Whole milliseconds run the timer callbacks.
    void delay(uint16_t ms) override { notify_test::advance_ms(ms); }
    void register_timer_process(ZV_HAL::MemberProc proc) override { st().timer_procs.push_back(proc); }
};

// The output driver's LED-string and DShot calls; the rest answers as no outputs.
class TestRCOutput : public Absent::RCOutput {
public:
    DshotEscType get_dshot_esc_type() const override { return DshotEscType(st().dshot_type); }
    void send_dshot_command(uint8_t command, uint8_t chan, uint32_t timeout_ms, uint16_t repeat, bool) override
    {
        log("dshot %u %u %u %u", command, chan, unsigned(timeout_ms), repeat);
    }
    bool set_serial_led_num_LEDs(const uint16_t chan, uint8_t num_leds, output_mode mode, uint32_t clock_mask) override
    {
        log("num %u %u %u %u", chan, num_leds, unsigned(mode), unsigned(clock_mask));
        return true;
    }
    void set_serial_led_rgb_data(const uint16_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue) override
    {
        log("rgb %u %d %u %u %u", chan, led, red, green, blue);
    }
    void serial_led_send(const uint16_t chan) override { log("send %u", chan); }

private:
    static void log(const char *fmt, ...)
    {
        char line[80];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof(line), fmt, ap);
        va_end(ap);
        st().outputs.push_back(line);
    }
};

TestGPIO g_gpio;
TestScheduler g_scheduler;
TestUtil g_util;
TestRCOutput g_rcout;
// Defined after the four doubles it points to, so they are constructed before it and destroyed
// after it.
test_hal::DoubleHAL g_hal([] {
    test_hal::Devices d;
    d.gpio = &g_gpio;
    d.rcout = &g_rcout;
    d.scheduler = &g_scheduler;
    d.util = &g_util;
    return d;
}());

uint64_t clock_us()
{
    return st().now_us;
}

} // namespace

const ZV_HAL::HAL &hal = g_hal;

namespace notify_test {

// Registered timer callbacks go with the old State, so none of them runs in the next test. The
// armed state is held by the util object, not in State, and needs its own call.
void reset()
{
    st() = State();
    hal.util->set_soft_armed(false);
}

uint32_t now_ms()
{
    return uint32_t(st().now_us / 1000U);
}

uint64_t now_us()
{
    return st().now_us;
}

void advance_ms(uint32_t ms)
{
    for (uint32_t i = 0; i < ms; i++) {
        // The clock moves before the callbacks run, so they see the new time. One registered
        // during this step first runs in the next.
        st().now_us += 1000U;
        // A copy: a callback may register another.
        const std::vector<ZV_HAL::MemberProc> procs = st().timer_procs;
        for (const ZV_HAL::MemberProc &p : procs) {
            p();
        }
    }
}

std::vector<ToneCall> &tone_calls()
{
    return st().tones;
}

void set_tone_alarm_present(bool present)
{
    st().tone_present = present;
}

int tone_alarm_types()
{
    return st().tone_types;
}

size_t timer_process_count()
{
    return st().timer_procs.size();
}

std::vector<std::string> &output_log()
{
    return st().outputs;
}

void set_dshot_esc_type(uint8_t type)
{
    st().dshot_type = type;
}

void set_soft_armed(bool armed)
{
    hal.util->set_soft_armed(armed);
}

void set_usb_connected(bool connected)
{
    st().usb = connected;
}

void set_safety_state(uint8_t state)
{
    st().safety = state;
}

// The reference points into a map entry that reset() destroys, so fetch it again after a reset.
// Asking for an unused pin gives an empty list.
std::vector<std::pair<uint32_t, uint8_t>> &pin_writes(uint8_t pin)
{
    return st().writes[pin];
}

uint8_t pin_mode(uint8_t pin)
{
    auto it = st().modes.find(pin);
    // 0xFF means pinMode() was not called for the pin. find() is used so that asking does not
    // create an entry.
    return it == st().modes.end() ? 0xFF : it->second;
}

bool set_param(void *object, const ZV_Param::GroupInfo *table, const char *name, float value)
{
    for (uint8_t i = 0; table[i].type != ZV_PARAM_NONE; i++) {
        if (strcmp(name, table[i].name) == 0) {
            // The table's offset is added to the raw address, so object must be the one the table
            // describes. The entry's type then tells set_float() how to store the value. An
            // unknown name changes nothing and returns false.
            uint8_t *base = static_cast<uint8_t *>(object) + table[i].offset;
            reinterpret_cast<ZV_Param *>(base)->set_float(value, zv_var_type(table[i].type));
            return true;
        }
    }
    return false;
}

} // namespace notify_test

const test_hal::BoardHooks test_hal::board_hooks = {
    clock_us, nullptr, test_hal::construct_lock<test_hal::FreeLock>, nullptr, nullptr};

// The absent output driver's two out-of-line reads, which the board library would supply.
void Absent::RCOutput::read(uint16_t *period_us, uint8_t len)
{
    for (uint8_t i = 0; i < len; i++) {
        period_us[i] = 0;
    }
}

void Absent::RCOutput::read_last_sent(uint16_t *period_us, uint8_t len)
{
    read(period_us, len);
}
