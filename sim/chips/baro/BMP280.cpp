/*
 * Simulates the sensor backwards: each tick takes the world's temperature and pressure and
 * searches for the raw words that the compensation formulas turn back into them. Writes to the
 * control and configuration registers set the tick period, ticks run convert, and convert leaves
 * its result in the data registers through store_raw for the driver to read. The calibration words
 * in the registers and the formulas here share _cal, so a driver that applies them recovers the
 * world's values.
 */
#include "sim/chips/baro/BMP280.h"

#include <math.h>

namespace zavik {
namespace chips {

constexpr BMP280::Calibration BMP280::DATASHEET_CALIBRATION;

namespace {
constexpr int32_t ADC_MAX = (1 << 20) - 1;
// Oversampling of the osrs fields 0..7 (0 skips the measurement).
constexpr uint8_t oversampling[8] = {0, 1, 2, 4, 8, 16, 16, 16};
// Standby times of t_sb, in microseconds.
constexpr uint32_t standby_us[8] = {500, 62500, 125000, 250000, 500000, 1000000, 2000000, 4000000};

// The raw value in [0, ADC_MAX] whose image under f is closest to target; f is monotonic.
template <class F>
int32_t invert(F f, double target)
{
    // Bisection keeps the target between f(lo) and f(hi) for rising and falling functions alike,
    // taking about twenty halvings. A target outside the range ends at the nearer limit, because
    // the last line compares both remaining neighbours.
    int32_t lo = 0;
    int32_t hi = ADC_MAX;
    const bool rising = f(hi) > f(lo);
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if ((f(mid) < target) == rising) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return fabs(f(lo) - target) <= fabs(f(hi) - target) ? lo : hi;
}
} // namespace

BMP280::BMP280(const Calibration &cal) : _cal(cal)
{
    reset();
}

void BMP280::reset()
{
    for (uint8_t &r : _regs) {
        r = 0;
    }
    const uint16_t words[12] = {_cal.t1,          uint16_t(_cal.t2), uint16_t(_cal.t3), _cal.p1,
                                uint16_t(_cal.p2), uint16_t(_cal.p3), uint16_t(_cal.p4), uint16_t(_cal.p5),
                                uint16_t(_cal.p6), uint16_t(_cal.p7), uint16_t(_cal.p8), uint16_t(_cal.p9)};
    // Each calibration word is stored low byte first, so t1 = 27504 (0x6B70) puts 0x70 at 0x88 and
    // 0x6B at 0x89.
    for (uint8_t i = 0; i < 12; i++) {
        _regs[REG_CALIB + 2 * i] = uint8_t(words[i] & 0xFF);
        _regs[REG_CALIB + 2 * i + 1] = uint8_t(words[i] >> 8);
    }
    _regs[REG_ID] = CHIP_ID;
    _adc_t = 0x80000;
    _adc_p = 0x80000;
    store_raw();
    // The cleared mode bits mean sleep, so conversions stop until the driver writes the control
    // register again.
    set_tick_period(0);
}

double BMP280::temperature_of(const Calibration &c, int32_t adc_t, double &t_fine)
{
    // With DATASHEET_CALIBRATION the reset value 0x80000 gives var1 of about 135892 and var2 of
    // about -413, so t_fine is about 135480 and the result about 26.46 degrees.
    const double var1 = (double(adc_t) / 16384.0 - double(c.t1) / 1024.0) * double(c.t2);
    const double d = double(adc_t) / 131072.0 - double(c.t1) / 8192.0;
    const double var2 = d * d * double(c.t3);
    t_fine = var1 + var2;
    return t_fine / 5120.0;
}

double BMP280::pressure_of(const Calibration &c, int32_t adc_p, double t_fine)
{
    double var1 = t_fine / 2.0 - 64000.0;
    double var2 = var1 * var1 * double(c.p6) / 32768.0;
    var2 = var2 + var1 * double(c.p5) * 2.0;
    var2 = var2 / 4.0 + double(c.p4) * 65536.0;
    var1 = (double(c.p3) * var1 * var1 / 524288.0 + double(c.p2) * var1) / 524288.0;
    var1 = (1.0 + var1 / 32768.0) * double(c.p1);
    // A p1 of 0 makes var1 zero, and var1 is the divisor below.
    if (var1 == 0.0) {
        return 0.0;
    }
    // The raw value is subtracted, so with ordinary calibration a higher raw word means a lower
    // pressure; invert finds the direction by itself.
    double p = 1048576.0 - double(adc_p);
    p = (p - var2 / 4096.0) * 6250.0 / var1;
    var1 = double(c.p9) * p * p / 2147483648.0;
    var2 = p * double(c.p8) / 32768.0;
    return p + (var1 + var2 + double(c.p7)) / 16.0;
}

uint32_t BMP280::sample_period_us() const
{
    const uint8_t ctrl = _regs[REG_CTRL_MEAS];
    if ((ctrl & 0x03) != 0x03) {
        // Sleep or forced mode: no continuous conversions.
        return 0;
    }
    const uint32_t osrs_t = oversampling[(ctrl >> 5) & 0x07];
    const uint32_t osrs_p = oversampling[(ctrl >> 2) & 0x07];
    // Typical measurement time of the datasheet, plus the standby time.
    const uint32_t measure_us = 1000 + 2000 * osrs_t + 2000 * osrs_p + (osrs_p ? 500 : 0);
    return measure_us + standby_us[(_regs[REG_CONFIG] >> 5) & 0x07];
}

void BMP280::convert()
{
    const double target_t = double(temperature());
    const int32_t adc_t = invert(
        [this](int32_t raw) {
            double t_fine;
            return temperature_of(_cal, raw, t_fine);
        },
        target_t);
    double t_fine;
    // t_fine is recomputed from the chosen raw temperature, not from the target, because the
    // driver will derive its own from that same word. The pressure search then absorbs the
    // rounding of the temperature.
    temperature_of(_cal, adc_t, t_fine);
    const double target_p = double(sample_pressure());
    _adc_p = invert([this, t_fine](int32_t raw) { return pressure_of(_cal, raw, t_fine); }, target_p);
    _adc_t = adc_t;
    store_raw();
}

void BMP280::store_raw()
{
    const int32_t raw[2] = {_adc_p, _adc_t};
    for (uint8_t i = 0; i < 2; i++) {
        // Twenty bits are spread over three bytes, highest first, with the last four in the upper
        // nibble: 0x80000 becomes 0x80, 0x00, 0x00. Pressure comes first, then temperature.
        _regs[REG_DATA + 3 * i] = uint8_t(raw[i] >> 12);
        _regs[REG_DATA + 3 * i + 1] = uint8_t((raw[i] >> 4) & 0xFF);
        _regs[REG_DATA + 3 * i + 2] = uint8_t((raw[i] & 0x0F) << 4);
    }
}

uint8_t BMP280::read_register(uint8_t reg)
{
    if (absent()) {
        return 0xFF;
    }
    // Seven address bits on SPI: the chip's registers are the upper half.
    return _regs[reg | 0x80];
}

void BMP280::write_register(uint8_t reg, uint8_t value)
{
    if (absent()) {
        return;
    }
    // SPI writes arrive with bit 7 clear, so 0x74 becomes 0xF4 before it is compared; I2C
    // addresses already have the bit set.
    reg |= 0x80;
    if (reg == REG_RESET) {
        if (value == 0xB6) {
            reset();
        }
        return;
    }
    if (reg == REG_CTRL_MEAS || reg == REG_CONFIG) {
        _regs[reg] = value;
        // Setting the period also restarts the wait for the next conversion.
        set_tick_period(sample_period_us());
    }
}

void BMP280::on_tick(uint64_t now_us)
{
    // The tick itself keeps running during a fault, so conversions resume once the fault is
    // cleared.
    if (absent() || stuck()) {
        return;
    }
    convert();
    _samples_made++;
}

} // namespace chips
} // namespace zavik
