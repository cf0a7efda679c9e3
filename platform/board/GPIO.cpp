/*
 * Maps board pin numbers to pads and controls their mode, level and edge interrupts. Each pad has
 * a state entry; servo pads stay hidden from ordinary GPIO calls until init() or the alternate
 * configuration enables them. Interrupt users all go through attach(), which allows one handler
 * per pad number. Functor handlers spend a quota that timer_tick() refills, and a pad that
 * exhausts it is switched off, reported, and retried only while disarmed. The servo and alternate
 * configuration sources have to be set before init() reads them.
 */
#include "platform/board/GPIO.h"
#include "platform/board/UARTDriver.h"

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"

namespace ChibiOS {

namespace {

constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_NOTICE = 5;
constexpr uint16_t ALT_MODE_MASK = 0x7FFF;

// A trigger outside the three edge kinds maps to NONE, which attach() refuses for a real handler.
mcu::gpio::Edge pad_edge(uint8_t trigger)
{
    switch (trigger) {
    case ZV_HAL::GPIO::INTERRUPT_FALLING:
        return mcu::gpio::Edge::FALLING;
    case ZV_HAL::GPIO::INTERRUPT_RISING:
        return mcu::gpio::Edge::RISING;
    case ZV_HAL::GPIO::INTERRUPT_BOTH:
        return mcu::gpio::Edge::BOTH;
    default:
        return mcu::gpio::Edge::NONE;
    }
}

// Interrupts masked for a scope, from a thread or a handler.
class InterruptsMasked {
public:
    InterruptsMasked() : _sts(zk::sys_get_status_and_lock()) {}
    ~InterruptsMasked() { zk::sys_restore_status(_sts); }
    InterruptsMasked(const InterruptsMasked &) = delete;
    InterruptsMasked &operator=(const InterruptsMasked &) = delete;

private:
    // The state from before the scope, so that a nested scope does not unmask interrupts early.
    zk::syssts_t _sts;
};

} // namespace

GPIO::ServoGpioSource GPIO::_servo_gpio;
GPIO::AltConfigSource GPIO::_alt_config_source;
uint8_t GPIO::_alt_config;

void DigitalSource::mode(uint8_t output)
{
    mcu::gpio::set_mode(_line, output);
}

uint8_t DigitalSource::read()
{
    return mcu::gpio::read(_line) ? 1 : 0;
}

void DigitalSource::write(uint8_t value)
{
    mcu::gpio::write(_line, value != 0);
}

void DigitalSource::toggle()
{
    mcu::gpio::toggle(_line);
}

GPIO::GPIO()
{
    for (uint8_t i = 0; i < hwdef::GPIO_PIN_COUNT; i++) {
        _pins[i].def = &hwdef::gpio_pins[i];
        // A pwm_num of 0 marks a pad that is no servo output and is usable at once; the others
        // wait for init().
        _pins[i].enabled = hwdef::gpio_pins[i].pwm_num == 0;
    }
}

void GPIO::init()
{
    for (PinState &p : _pins) {
        if (p.def->pwm_num != 0) {
            // pwm_num counts from 1 and servo channels from 0, so pwm_num 3 asks about channel 2.
            // Without a source the pad stays a servo output.
            p.enabled = _servo_gpio != nullptr && _servo_gpio(uint8_t(p.def->pwm_num - 1));
        }
    }
    // Runs after the loop, which would otherwise overwrite the pads that an alternate
    // configuration enables.
    setup_alt_config();
}

void GPIO::setup_alt_config()
{
    if (_alt_config_source == nullptr) {
        return;
    }
    _alt_config = _alt_config_source();
    // Zero selects the default wiring, for which no table row is applied.
    if (_alt_config == 0) {
        return;
    }
    for (const hwdef::AltConfigDef &row : hwdef::alt_configs) {
        if (row.alternate != _alt_config) {
            continue;
        }
        if (row.periph_type == hwdef::PERIPH_TYPE_GPIO) {
            for (PinState &p : _pins) {
                if (p.def->line == row.line) {
                    p.enabled = true;
                }
            }
            continue;
        }
        // The level is written before the mode, so that a pad becoming an output starts at the
        // intended level.
        mcu::gpio::write(row.line, (row.mode & hwdef::ALT_LEVEL_HIGH) != 0);
        mcu::gpio::set_mode(row.line, row.mode & ALT_MODE_MASK);
    }
}

mcu::gpio::Line GPIO::resolve_alt_config(mcu::gpio::Line line, hwdef::PeriphType type, uint8_t instance)
{
    if (_alt_config == 0) {
        return line;
    }
    for (const hwdef::AltConfigDef &row : hwdef::alt_configs) {
        if (row.alternate != _alt_config) {
            continue;
        }
        if (row.periph_type == type && row.periph_instance == instance) {
            return row.line;
        }
        // The pad belongs to the alternate peripheral now.
        if (row.line == line) {
            // The search goes on, since a later row may give this peripheral another pad. If none
            // does, the caller gets LINE_NONE and must leave the pad alone.
            line = mcu::gpio::LINE_NONE;
        }
    }
    return line;
}

GPIO::PinState *GPIO::pin_by_num(uint8_t pin, bool check_enabled)
{
    for (PinState &p : _pins) {
        if (p.def->pin_num == pin) {
            // A servo pad that is not enabled looks like an unknown pin. Callers that pass false
            // reach it all the same.
            if (check_enabled && p.def->pwm_num != 0 && !p.enabled) {
                return nullptr;
            }
            return &p;
        }
    }
    return nullptr;
}

const GPIO::PinState *GPIO::pin_by_num(uint8_t pin, bool check_enabled) const
{
    return const_cast<GPIO *>(this)->pin_by_num(pin, check_enabled);
}

void GPIO::pinMode(uint8_t pin, uint8_t output)
{
    PinState *p = pin_by_num(pin);
    if (p == nullptr) {
        return;
    }
    const uint32_t current = mcu::gpio::get_mode(p->def->line);
    uint32_t mode;
    if (output == HAL_GPIO_OUTPUT) {
        // A pad that is already an open-drain output stays open-drain; switching it to push-pull
        // would make it drive the line high.
        const bool open_drain = (current & mcu::gpio::MODE_MASK) == mcu::gpio::MODE_OUTPUT &&
                                (current & mcu::gpio::OTYPE_OPENDRAIN) != 0;
        mode = open_drain ? mcu::gpio::OUTPUT_OPENDRAIN : mcu::gpio::OUTPUT_PUSHPULL;
    } else {
        mode = mcu::gpio::INPUT;
        const uint32_t pull = current & mcu::gpio::PUPDR_MASK;
        // Setting an input to input again keeps the pull chosen earlier, for example by write().
        if (p->is_input && (pull == mcu::gpio::PUPDR_PULLUP || pull == mcu::gpio::PUPDR_PULLDOWN)) {
            mode = current;
        }
    }
    p->mode = mode;
    mcu::gpio::set_mode(p->def->line, mode);
    p->is_input = output != HAL_GPIO_OUTPUT;
}

uint8_t GPIO::read(uint8_t pin)
{
    const PinState *p = pin_by_num(pin);
    return p != nullptr && mcu::gpio::read(p->def->line) ? 1 : 0;
}

void GPIO::write(uint8_t pin, uint8_t value)
{
    PinState *p = pin_by_num(pin);
    if (p == nullptr) {
        return;
    }
    if (p->is_input) {
        // On an input, write() selects the pull resistor: exactly 1 means pull-up, and any other
        // value pull-down. On an output any nonzero value drives the pad high.
        p->mode = value == 1 ? mcu::gpio::INPUT_PULLUP : mcu::gpio::INPUT_PULLDOWN;
        mcu::gpio::set_mode(p->def->line, p->mode);
    } else if (value != 0) {
        mcu::gpio::set(p->def->line);
    } else {
        mcu::gpio::clear(p->def->line);
    }
}

void GPIO::toggle(uint8_t pin)
{
    if (PinState *p = pin_by_num(pin)) {
        mcu::gpio::toggle(p->def->line);
    }
}

bool GPIO::valid_pin(uint8_t pin) const
{
    return pin_by_num(pin) != nullptr;
}

bool GPIO::pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const
{
    // Looks past the enabled check, because a pad in use as a servo output is just the one that is
    // not enabled for GPIO.
    const PinState *p = pin_by_num(pin, false);
    if (p == nullptr || p->def->pwm_num == 0) {
        return false;
    }
    servo_ch = uint8_t(p->def->pwm_num - 1);
    return true;
}

bool GPIO::get_mode(uint8_t pin, uint32_t &mode)
{
    const PinState *p = pin_by_num(pin);
    if (p == nullptr) {
        return false;
    }
    mode = mcu::gpio::get_mode(p->def->line);
    return true;
}

void GPIO::set_mode(uint8_t pin, uint32_t mode)
{
    if (PinState *p = pin_by_num(pin)) {
        mcu::gpio::set_mode(p->def->line, mode);
    }
}

ZV_HAL::DigitalSource *GPIO::channel(uint16_t n)
{
    // Checked before narrowing, or 261 would wrap to pin 5. Each successful call creates a new
    // object, and no pointer to it is kept here.
    const PinState *p = n <= 0xFF ? pin_by_num(uint8_t(n)) : nullptr;
    return p != nullptr ? new DigitalSource(p->def->line) : nullptr;
}

// With interrupts masked. One handler per pad number, whatever the port.
bool GPIO::attach(PinState &p, mcu::gpio::EventCallback cb, uint8_t trigger)
{
    const mcu::gpio::Line line = p.def->line;
    // Only a real handler needs a valid edge; a null one just detaches, whatever the trigger.
    if (cb != nullptr && pad_edge(trigger) == mcu::gpio::Edge::NONE) {
        return false;
    }
    // A handler in place is not replaced: the caller has to detach it with a null handler first.
    if (cb != nullptr && mcu::gpio::event_callback_set(line)) {
        return false;
    }
    mcu::gpio::disable_event(line);
    if (cb != nullptr) {
        // Set before the event is enabled, so that the first edge already finds its handler and
        // pad state.
        mcu::gpio::set_event_callback(line, cb, &p);
        mcu::gpio::enable_event(line, pad_edge(trigger));
    }
    return true;
}

bool GPIO::attach_functor(PinState &p, irq_handler_fn_t fn, uint8_t trigger)
{
    p.isr_disabled_ticks = 0;
    // A quota of 0 means not counted yet: the handler runs freely until the next timer_tick()
    // fills it.
    p.isr_quota = 0;
    // Stays masked until fn is stored, so an early edge cannot run the callback with the previous
    // functor.
    InterruptsMasked masked;
    if (!attach(p, fn ? pal_interrupt_cb_functor : nullptr, trigger)) {
        return false;
    }
    p.fn = fn;
    p.trigger = trigger;
    return true;
}

bool GPIO::attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode)
{
    PinState *p = pin_by_num(pin, false);
    return p != nullptr && attach_functor(*p, fn, mode);
}

bool GPIO::attach_interrupt(uint8_t pin, ZV_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode)
{
    PinState *p = pin_by_num(pin, false);
    if (p == nullptr) {
        return false;
    }
    p->isr_disabled_ticks = 0;
    p->isr_quota = 0;
    p->trigger = mode;
    InterruptsMasked masked;
    // This callback spends no quota, so the flood limit applies to functor handlers only.
    if (!attach(*p, proc != nullptr ? pal_interrupt_cb : nullptr, mode)) {
        return false;
    }
    p->proc = proc;
    return true;
}

void GPIO::pal_interrupt_cb(void *arg)
{
    const PinState *p = static_cast<const PinState *>(arg);
    if (p->proc != nullptr) {
        p->proc();
    }
}

// A quota of 1 is a flood: the pad stops interrupting until timer_tick lets it again.
void GPIO::pal_interrupt_cb_functor(void *arg)
{
    PinState *p = static_cast<PinState *>(arg);
    const uint32_t now = ZV_HAL::micros();
    const uint16_t quota = p->isr_quota.load();
    if (quota == 1) {
        mcu::gpio::disable_event(p->def->line);
        return;
    }
    // With a quota of 5, four edges run the handler and bring it down to 1; the fifth switches the
    // pad off.
    if (quota > 1) {
        p->isr_quota.fetch_sub(1);
    }
    if (p->fn) {
        p->fn(p->def->pin_num, mcu::gpio::read(p->def->line), now);
    }
}

void GPIO::pal_interrupt_cb_wait(void *arg)
{
    PinState *p = static_cast<PinState *>(arg);
    zk::sys_lock_from_isr();
    zk::resume_i(p->thd_wait, zk::MSG_OK);
    zk::sys_unlock_from_isr();
}

bool GPIO::wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us)
{
    PinState *p = pin_by_num(pin);
    if (p == nullptr) {
        return false;
    }
    // Clamped before it narrows: a long timeout must not wrap to a short one.
    uint32_t wait_us = timeout_us < WAIT_PIN_MIN_US ? WAIT_PIN_MIN_US : timeout_us;
    wait_us = wait_us > WAIT_PIN_MAX_US ? WAIT_PIN_MAX_US : wait_us;

    // Held from attaching to suspending, so that an edge cannot arrive before there is a thread to
    // wake. The suspend call releases the lock while the thread sleeps.
    zk::sys_lock();
    // One thread at a time can wait on a pad, and a pad with a handler cannot be waited on.
    if (p->thd_wait.thread != nullptr || !attach(*p, pal_interrupt_cb_wait, mode)) {
        zk::sys_unlock();
        return false;
    }
    const zk::msg_t msg = zk::suspend_timeout_s(p->thd_wait, wait_us);
    // Detaches after a timeout as well, leaving the pad free for the next user.
    attach(*p, nullptr, INTERRUPT_NONE);
    zk::sys_unlock();
    return msg == zk::MSG_OK;
}

void GPIO::timer_tick()
{
    const bool armed = hal.util->get_soft_armed();
    for (PinState &p : _pins) {
        // The normal case: the handler did not use up its quota since the last tick and gets a
        // full one.
        if (p.isr_quota.load() != 1) {
            p.isr_quota = ISR_QUOTA;
            continue;
        }
        const uint8_t pin = p.def->pin_num;
        // The tick count is 0 only on the first pass after a flood, so each flood is reported
        // once.
        if (p.isr_disabled_ticks.load() == 0) {
            ZV_HAL::send_status_text(SEVERITY_ERROR, "ISR flood on pin %u", unsigned(pin));
            if (armed) {
                INTERNAL_ERROR(ZV_InternalError::error_t::gpio_isr);
            }
        }
        if (armed) {
            // Held off while armed: a retry could flood again in flight.
            p.isr_disabled_ticks = 1;
            continue;
        }
        const uint8_t ticks = p.isr_disabled_ticks.load();
        // Stops at 255: wrapping to 0 would report the flood again and make the pin pass
        // arming_checks().
        if (ticks < 255) {
            p.isr_disabled_ticks = uint8_t(ticks + 1);
        }
        // Counting starts at 1 on the reporting tick, so the retry comes RETRY_TICKS ticks later
        // when disarmed throughout. Armed ticks put the count back to 1, and the full delay starts
        // over after disarming.
        if (p.isr_disabled_ticks.load() > RETRY_TICKS && p.fn) {
            ZV_HAL::send_status_text(SEVERITY_NOTICE, "Retrying pin %d after ISR flood", int(pin));
            if (attach_interrupt(pin, p.fn, INTERRUPT_TRIGGER_TYPE(p.trigger))) {
                p.isr_quota = ISR_QUOTA;
            } else {
                // The attempt cleared the count although it failed; setting it again keeps the pin
                // listed as disabled.
                p.isr_disabled_ticks = 1;
            }
        }
    }
}

bool GPIO::arming_checks(size_t buflen, char *buffer) const
{
    for (const PinState &p : _pins) {
        // Stops at the first disabled pin; the buffer is written only on failure.
        if (p.isr_disabled_ticks.load() != 0) {
            ZV_HAL::Util::snprintf(buffer, buflen, "Pin %u disabled (ISR flood)", unsigned(p.def->pin_num));
            return false;
        }
    }
    return true;
}

uint16_t GPIO::isr_quota(uint8_t pin) const
{
    const PinState *p = pin_by_num(pin, false);
    // An unknown pin reads as 0, the same as a pad whose quota has not been filled yet.
    return p != nullptr ? p->isr_quota.load() : 0;
}

uint8_t GPIO::isr_disabled_ticks(uint8_t pin) const
{
    const PinState *p = pin_by_num(pin, false);
    return p != nullptr ? p->isr_disabled_ticks.load() : 0;
}

} // namespace ChibiOS

// The USB driver knows when a host has had the port configured.
bool ChibiOS::GPIO::usb_connected(void)
{
    // Either indication is enough; when the flag is set the driver is not asked.
    return _usb_connected || ChibiOS::UARTDriver::usb_connected();
}
