/*
 * Drives four related pressure sensors that convert on command and keep their calibration in a
 * PROM. init() resets the chip, checks the PROM and starts a temperature conversion. Every 10 ms
 * timer() fetches the finished result and starts the next conversion, adding raw counts to
 * separate pressure and temperature sums. update() averages those counts, compensates once with
 * the PROM words and passes the result on. The sums are shared under _sem, while _state belongs to
 * the conversion cycle.
 */
#include "sensors/baro/ZV_Baro_MS56XX.h"

#include <new>

#include "core/math/crc.h"
#include "sensors/baro/ZV_Baro.h"

namespace {
constexpr uint8_t CMD_RESET = 0x1E;
constexpr uint8_t CMD_READ_ADC = 0x00;
constexpr uint8_t CMD_PROM = 0xA0;
// OSR 4096 conversions.
constexpr uint8_t CMD_CONVERT_D1 = 0x44;
constexpr uint8_t CMD_CONVERT_D2 = 0x54;
constexpr uint32_t PERIOD_US = 10000;
// One temperature conversion, then four of pressure.
constexpr uint8_t CYCLE_STEPS = 5;
constexpr uint32_t TEMPERATURE_WRAP = 32;
constexpr uint32_t PRESSURE_WRAP = 128;

struct TypeInfo {
    const char *name;
    uint8_t devtype;
};
// init() indexes this table with _type, so the rows must follow the order of the MS56XX_TYPE
// values.
constexpr TypeInfo type_info[] = {{"MS5611", 11}, {"MS5607", 17}, {"MS5637", 19}, {"MS5837", 18}};

// Adds to a running average whose count stays below wrap. At 32 samples, for example, the sum is
// halved and the count drops to 16, so older readings gradually lose weight.
void add_sample(float &sum, uint32_t &count, float value, uint32_t wrap)
{
    sum += value;
    count++;
    if (count == wrap) {
        // Keep the average, make room.
        sum *= 0.5f;
        count /= 2;
    }
}
} // namespace

ZV_Baro_MS56XX::ZV_Baro_MS56XX(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev, enum MS56XX_TYPE type)
    : ZV_Baro_Backend(baro), _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev)), _type(type)
{
}

ZV_Baro_Backend *ZV_Baro_MS56XX::probe(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev, enum MS56XX_TYPE type)
{
    if (!dev) {
        return nullptr;
    }
    ZV_Baro_MS56XX *sensor =
        new (std::nothrow) ZV_Baro_MS56XX(baro, static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), type);
    if (sensor == nullptr || !sensor->init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

// Changes its argument: the CRC bits are cut out of prom before the checksum is computed over it.
bool ZV_Baro_MS56XX::prom_valid(enum MS56XX_TYPE type, uint16_t prom[8])
{
    bool all_zero = true;
    for (uint8_t i = 0; i < 8; i++) {
        all_zero = all_zero && prom[i] == 0;
    }
    // All zeros is what a dead bus may deliver, and the CRC field would then be 0 as well, so it
    // is refused before the comparison.
    if (all_zero) {
        return false;
    }
    uint16_t crc;
    // These types keep the CRC in the top four bits of word 0: 0xB123 splits into CRC 0xB and word
    // 0x0123. The others keep it in the low four bits of word 7.
    if (type == BARO_MS5637 || type == BARO_MS5837) {
        crc = uint16_t(prom[0] >> 12);
        prom[0] &= 0x0FFF;
        prom[7] = 0;
    } else {
        crc = uint16_t(prom[7] & 0x000F);
        prom[7] &= 0xFF00;
    }
    return crc_crc4(prom) == crc;
}

bool ZV_Baro_MS56XX::read_prom()
{
    // With seven words, prom[7] keeps the 0 it was initialised with.
    const uint8_t words = (_type == BARO_MS5637 || _type == BARO_MS5837) ? 7 : 8;
    uint16_t prom[8] = {};
    for (uint8_t i = 0; i < words; i++) {
        // Words sit two command codes apart: 0xA0, 0xA2 and so on up to 0xAE for the eighth.
        const uint8_t cmd = uint8_t(CMD_PROM + 2 * i);
        uint8_t buf[2];
        if (!_dev->transfer(&cmd, 1, buf, sizeof(buf))) {
            return false;
        }
        prom[i] = uint16_t((buf[0] << 8) | buf[1]);
    }
    if (!prom_valid(_type, prom)) {
        return false;
    }
    // Copied after the check has passed, so _cal never receives words from a failed read.
    for (uint8_t i = 0; i < 8; i++) {
        _cal[i] = prom[i];
    }
    return true;
}

bool ZV_Baro_MS56XX::init()
{
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    // More retries while the chip is being found; the count drops to 3 once the periodic cycle
    // takes over.
    _dev->set_retries(10);
    const uint8_t reset = CMD_RESET;
    bool ok = _dev->transfer(&reset, 1, nullptr, 0);
    // Gives the chip time to finish its reset before the PROM is read.
    hal.scheduler->delay(4);
    ok = ok && read_prom();
    if (!ok) {
        sem->give();
        return false;
    }
    const TypeInfo &info = type_info[_type];
    hal.console->printf("%s found on bus %u address 0x%02x\n", info.name, unsigned(_dev->bus_num()),
                        unsigned(_dev->get_bus_address()));
    // State 0 means that a temperature conversion is running, so this command and _state = 0
    // belong together.
    const uint8_t convert = CMD_CONVERT_D2;
    _dev->transfer(&convert, 1, nullptr, 0);
    _state = 0;
    _instance = _frontend.register_sensor();
    _dev->set_device_type(info.devtype);
    set_bus_id(_instance, _dev->get_bus_id());
    if (_type == BARO_MS5837) {
        _frontend.set_type(_instance, ZV_Baro::BARO_TYPE_WATER);
    }
    _dev->set_retries(3);
    sem->give();
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Baro_MS56XX::timer, void));
    return true;
}

void ZV_Baro_MS56XX::timer()
{
    const uint8_t read_cmd = CMD_READ_ADC;
    uint8_t buf[3] = {};
    const bool read_ok = _dev->transfer(&read_cmd, 1, buf, sizeof(buf));
    const uint32_t adc = read_ok ? (uint32_t(buf[0]) << 16) | (uint32_t(buf[1]) << 8) | buf[2] : 0;
    // The result just read belongs to the conversion started on the previous call, so its kind is
    // saved before _state moves on.
    const uint8_t converted = _state;
    // A zero or failed reading repeats the same step; otherwise the states run 0, 1, 2, 3, 4, 0, a
    // full cycle of 50 ms.
    const uint8_t next = adc != 0 ? uint8_t((_state + 1) % CYCLE_STEPS) : _state;
    const uint8_t cmd = next == 0 ? CMD_CONVERT_D2 : CMD_CONVERT_D1;
    // Sent before the reading is judged, so that the early returns below do not stop the cycle.
    _dev->transfer(&cmd, 1, nullptr, 0);
    _state = next;

    if (adc == 0 || adc == 0xFFFFFF) {
        // A reading interrupted by another command; the one after it is suspect too.
        _discard_next = true;
        return;
    }
    if (_discard_next) {
        _discard_next = false;
        return;
    }
    WITH_SEMAPHORE(_sem);
    if (converted == 0) {
        add_sample(_d2_sum, _d2_count, float(adc), TEMPERATURE_WRAP);
    } else if (pressure_ok(float(adc))) {
        // The filter sees raw counts here rather than pascals. That works because it compares
        // relative differences.
        add_sample(_d1_sum, _d1_count, float(adc), PRESSURE_WRAP);
    }
}

void ZV_Baro_MS56XX::compensate(enum MS56XX_TYPE type, const uint16_t c[8], float d1, float d2, float &pressure,
                                float &temperature)
{
    if (type == BARO_MS5611 || type == BARO_MS5607) {
        // Single precision, as the chip's own application note allows.
        const bool is_5611 = type == BARO_MS5611;
        // Distance from the reference temperature, in counts. With c[5] = 30000, c[6] = 28000 and
        // d2 = 8000000, dt is 320000 and temp is 2000 + 1068 = 3068, or 30.68 deg C.
        const float dt = d2 - float(c[5]) * 256.0f;
        float temp = 2000.0f + dt * float(c[6]) / 8388608.0f;
        float off = is_5611 ? float(c[2]) * 65536.0f + float(c[4]) * dt / 128.0f
                            : float(c[2]) * 131072.0f + float(c[4]) * dt / 64.0f;
        float sens = is_5611 ? float(c[1]) * 32768.0f + float(c[3]) * dt / 256.0f
                             : float(c[1]) * 65536.0f + float(c[3]) * dt / 128.0f;
        // Second-order correction below 20 deg C, with a further term below -15. All of it is
        // worked out from the first-order temp, so t2 is subtracted last.
        if (temp < 2000.0f) {
            const float t2 = dt * dt / 2147483648.0f;
            const float cold = sq(temp - 2000.0f);
            float off2 = is_5611 ? 2.5f * cold : 61.0f * cold / 16.0f;
            float sens2 = is_5611 ? 1.25f * cold : 2.0f * cold;
            if (temp < -1500.0f) {
                const float very_cold = sq(temp + 1500.0f);
                off2 += (is_5611 ? 7.0f : 15.0f) * very_cold;
                sens2 += (is_5611 ? 5.5f : 8.0f) * very_cold;
            }
            temp -= t2;
            off -= off2;
            sens -= sens2;
        }
        pressure = (d1 * sens / 2097152.0f - off) / 32768.0f;
        temperature = temp * 0.01f;
        return;
    }
    // 64-bit integers; divisions truncate toward zero.
    const bool is_5637 = type == BARO_MS5637;
    // The averaged counts lose their fraction here.
    const int64_t D1 = int64_t(d1);
    const int64_t D2 = int64_t(d2);
    const int64_t dt = D2 - int64_t(c[5]) * 256;
    int64_t temp = 2000 + dt * int64_t(c[6]) / 8388608;
    int64_t off = is_5637 ? int64_t(c[2]) * 131072 + int64_t(c[4]) * dt / 64
                          : int64_t(c[2]) * 65536 + int64_t(c[4]) * dt / 128;
    int64_t sens = is_5637 ? int64_t(c[1]) * 65536 + int64_t(c[3]) * dt / 128
                           : int64_t(c[1]) * 32768 + int64_t(c[3]) * dt / 256;
    if (temp < 2000) {
        const int64_t t2 = 3 * dt * dt / 8589934592LL;
        const int64_t cold = (temp - 2000) * (temp - 2000);
        int64_t off2 = is_5637 ? 61 * cold / 16 : 3 * cold / 2;
        int64_t sens2 = is_5637 ? 29 * cold / 16 : 5 * cold / 8;
        if (is_5637 && temp < -1500) {
            const int64_t very_cold = (temp + 1500) * (temp + 1500);
            off2 += 17 * very_cold;
            sens2 += 9 * very_cold;
        }
        temp -= t2;
        off -= off2;
        sens -= sens2;
    }
    // The last type divides before multiplying by 10, so its result moves in steps of 10 Pa:
    // 81925000 / 8192 gives 10000, then 100000 Pa.
    const int64_t p = is_5637 ? (D1 * sens / 2097152 - off) / 32768 : (D1 * sens / 2097152 - off) / 8192 * 10;
    pressure = float(p);
    temperature = float(temp) * 0.01f;
}

void ZV_Baro_MS56XX::update()
{
    WITH_SEMAPHORE(_sem);
    // Leaves before the sums are cleared, so temperature counts gathered so far are kept for the
    // next call.
    if (_d1_count == 0) {
        return;
    }
    const float d1 = _d1_sum / float(_d1_count);
    // Without a new temperature reading the previous _d2 is used again.
    if (_d2_count != 0) {
        _d2 = _d2_sum / float(_d2_count);
    }
    _d1_sum = 0.0f;
    _d1_count = 0;
    _d2_sum = 0.0f;
    _d2_count = 0;
    float pressure;
    float temperature;
    compensate(_type, _cal, d1, _d2, pressure, temperature);
    _copy_to_frontend(_instance, pressure, temperature);
}
