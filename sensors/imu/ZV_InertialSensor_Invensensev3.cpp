/*
 * Identifies an Invensense chip by its identity register, sets its rates and filters, and turns
 * its FIFO packets into scaled accelerometer and gyro samples. probe takes over the device and
 * keeps the object only if hardware_init recognises the chip. start must follow: it claims the
 * front end's instances, configures sampling and registers read_fifo as a periodic callback. From
 * then on read_fifo fetches packets in the bus thread, accumulate_samples converts them and passes
 * them on, and update publishes the results. The chip type found at the beginning selects the
 * register map, the scale row and the set-up branch.
 */
#include "sensors/imu/ZV_InertialSensor_Invensensev3.h"

#include <new>

namespace {

typedef ZV_InertialSensor_Invensensev3::ChipType ChipType;

// Bank 0 registers of types 0 to 4.
constexpr uint8_t REG_FIFO_CONFIG = 0x16;
constexpr uint8_t REG_FIFO_COUNTH = 0x2E;
constexpr uint8_t REG_FIFO_DATA = 0x30;
constexpr uint8_t REG_SIGNAL_PATH_RESET = 0x4B;
constexpr uint8_t REG_INTF_CONFIG0 = 0x4C;
constexpr uint8_t REG_INTF_CONFIG1 = 0x4D;
constexpr uint8_t REG_PWR_MGMT0 = 0x4E;
constexpr uint8_t REG_GYRO_CONFIG0 = 0x4F;
constexpr uint8_t REG_ACCEL_CONFIG0 = 0x50;
constexpr uint8_t REG_FIFO_CONFIG1 = 0x5F;
constexpr uint8_t REG_WHOAMI = 0x75;
constexpr uint8_t REG_BANK_SEL = 0x76;
// Bank 1 and 2: the anti-alias filters.
constexpr uint8_t REG_GYRO_CONFIG_STATIC2 = 0x0B;
constexpr uint8_t REG_GYRO_CONFIG_STATIC3 = 0x0C;
constexpr uint8_t REG_GYRO_CONFIG_STATIC4 = 0x0D;
constexpr uint8_t REG_GYRO_CONFIG_STATIC5 = 0x0E;
constexpr uint8_t REG_ACCEL_CONFIG_STATIC2 = 0x03;
constexpr uint8_t REG_ACCEL_CONFIG_STATIC3 = 0x04;
constexpr uint8_t REG_ACCEL_CONFIG_STATIC4 = 0x05;

// Type 5 (banked through the memory-register windows).
constexpr uint8_t REG5_DEVICE_CONFIG = 0x02;
constexpr uint8_t REG5_PWR_MGMT0 = 0x1F;
constexpr uint8_t REG5_GYRO_CONFIG0 = 0x20;
constexpr uint8_t REG5_ACCEL_CONFIG0 = 0x21;
constexpr uint8_t REG5_GYRO_CONFIG1 = 0x23;
constexpr uint8_t REG5_ACCEL_CONFIG1 = 0x24;
constexpr uint8_t REG5_FIFO_CONFIG1 = 0x28;
constexpr uint8_t REG5_FIFO_CONFIG2 = 0x35;
constexpr uint8_t REG5_FIFO_COUNTH = 0x3D;
constexpr uint8_t REG5_FIFO_DATA = 0x3F;
constexpr uint8_t REG5_INTF_CONFIG1 = 0x4D;
constexpr uint8_t REG5_BLK_SEL_W = 0x79;
constexpr uint8_t REG5_MADDR_W = 0x7A;
constexpr uint8_t REG5_M_W = 0x7B;
constexpr uint8_t REG5_BLK_SEL_R = 0x7C;
constexpr uint8_t REG5_MADDR_R = 0x7D;
constexpr uint8_t REG5_M_R = 0x7E;

// Type 6 (16-bit indirect addresses).
constexpr uint8_t REG6_FIFO_COUNTH = 0x12;
constexpr uint8_t REG6_FIFO_DATA = 0x14;
constexpr uint8_t REG6_ACCEL_CONFIG0 = 0x1B;
constexpr uint8_t REG6_GYRO_CONFIG0 = 0x1C;
constexpr uint8_t REG6_PWR_MGMT0 = 0x10;
constexpr uint8_t REG6_INT1_STATUS0 = 0x19;
constexpr uint8_t REG6_FIFO_CONFIG0 = 0x1D;
constexpr uint8_t REG6_FIFO_CONFIG2 = 0x20;
constexpr uint8_t REG6_FIFO_CONFIG3 = 0x21;
constexpr uint8_t REG6_RTC_CONFIG = 0x54;
constexpr uint8_t REG6_WHOAMI = 0x72;
constexpr uint8_t REG6_IREG_ADDR = 0x7C;
constexpr uint8_t REG6_IREG_DATA = 0x7E;
constexpr uint8_t REG6_MISC2 = 0x7F;
constexpr uint16_t IPREG_TOP1 = 0xA200;
constexpr uint16_t IPREG_SYS1 = 0xA400;
constexpr uint16_t IPREG_SYS2 = 0xA500;

constexpr uint8_t READ_FLAG = 0x80;
constexpr uint8_t PACKET_HEADER = 0x68;
constexpr uint8_t WHOAMI_INDIRECT = 0xE9;
// Normal and highest rate of types 0 to 4; set_filter_and_scaling has register codes for 2000,
// 4000 and 8000 Hz besides the normal one.
constexpr uint16_t BASE_RATE_HZ = 1000;
constexpr uint16_t MAX_RATE_HZ = 8000;
constexpr uint16_t INDIRECT_BASE_RATE_HZ = 1600;
constexpr uint16_t INDIRECT_MIN_RATE_HZ = 3200;
constexpr uint16_t INDIRECT_MAX_RATE_HZ = 6400;

// SI units per raw count: 2048 counts times 0.0047884034 give 9.80665 m/s/s, and 32767 counts
// times 0.0010652643 give about 34.9 rad/s.
constexpr float DEFAULT_ACCEL_SCALE = 0.0047884034f;
constexpr float DEFAULT_GYRO_SCALE = 0.0010652643f;
// Clip limits in m/s/s, a little under full scale: 32767 counts are 313.8 at the coarser
// accelerometer scale and 156.9 at the finer one.
constexpr float CLIP_32G = 289.29617f;
constexpr float CLIP_16G = 152.00308f;

// One row per chip type. The scales multiply raw counts, the temperature sensitivity multiplies
// the raw temperature byte, and devtype becomes part of the bus id that start registers.
struct ChipInfo {
    uint8_t whoami;
    uint8_t devtype;
    float temp_sensitivity;
    float accel_scale;
    float gyro_scale;
    float clip_limit;
};

// Indexed by the chip type.
const ChipInfo chip_info[] = {
    {0x3B, 51, 0.4830918f, 0.0095768068f, DEFAULT_GYRO_SCALE, CLIP_32G},
    {0x47, 52, 0.4830918f, DEFAULT_ACCEL_SCALE, DEFAULT_GYRO_SCALE, CLIP_16G},
    {0x42, 53, 0.4830918f, DEFAULT_ACCEL_SCALE, DEFAULT_GYRO_SCALE, CLIP_16G},
    {0x33, 54, 1.1083211f, DEFAULT_ACCEL_SCALE, DEFAULT_GYRO_SCALE, CLIP_16G},
    {0x6F, 55, 0.4830918f, DEFAULT_ACCEL_SCALE, DEFAULT_GYRO_SCALE, CLIP_16G},
    {0x67, 58, 0.5f, DEFAULT_ACCEL_SCALE, DEFAULT_GYRO_SCALE, CLIP_16G},
    {WHOAMI_INDIRECT, 59, 0.5f, 0.0095768068f, 0.0021305287f, CLIP_32G},
};
// The first six rows are matched against REG_WHOAMI. The last type answers at a different
// register, so check_whoami tests it separately.
constexpr uint8_t NUM_DIRECT_TYPES = 6;

// The enum value is the row index, so the order of ChipType and of chip_info must stay the same.
const ChipInfo &info(ChipType type)
{
    return chip_info[uint8_t(type)];
}

// Joins two bytes, low byte first, and reads the result as signed: 0x34 0x12 gives 0x1234, and
// 0xFF 0xFF gives -1.
int16_t le16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

} // namespace

// Only stores its arguments. Bus traffic waits for hardware_init, which can report a failure where
// a constructor could not.
ZV_InertialSensor_Invensensev3::ZV_InertialSensor_Invensensev3(ZV_InertialSensor &imu,
                                                               ZV_HAL::OwnPtr<ZV_HAL::Device> dev,
                                                               enum Rotation rotation)
    : ZV_InertialSensor_Backend(imu), _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev)), _rotation(rotation)
{
}

// The buffer exists only once start has allocated it, and it is freed with the same size and
// memory type it was requested with.
ZV_InertialSensor_Invensensev3::~ZV_InertialSensor_Invensensev3()
{
    if (_fifo_buffer != nullptr) {
        hal.util->free_type(_fifo_buffer, FIFO_BUFFER_BYTES, ZV_HAL::Util::MEM_DMA_SAFE);
    }
}

// Returns null for a missing device, a failed allocation or an unrecognised chip. On success the
// caller receives an identified chip that does not sample until start is called.
ZV_InertialSensor_Backend *ZV_InertialSensor_Invensensev3::probe(ZV_InertialSensor &imu,
                                                                 ZV_HAL::OwnPtr<ZV_HAL::Device> dev,
                                                                 enum Rotation rotation)
{
    if (!dev) {
        return nullptr;
    }
    ZV_InertialSensor_Invensensev3 *sensor = new (std::nothrow)
        ZV_InertialSensor_Invensensev3(imu, static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), rotation);
    // Deleting the sensor also releases the device it owns, and deleting a null pointer does
    // nothing, so one branch serves both failures.
    if (sensor == nullptr || !sensor->hardware_init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

void ZV_InertialSensor_Invensensev3::pause_us(uint16_t us)
{
    hal.scheduler->delay_microseconds(us);
}

uint8_t ZV_InertialSensor_Invensensev3::register_read(uint8_t reg)
{
    // Starting from 0 means that a failed read which leaves the buffer alone yields 0, a value
    // that matches no identity in the table.
    uint8_t value = 0;
    _dev->read_registers(reg, &value, 1);
    return value;
}

// With checked set, the register joins the set that check_registers later compares with the chip.
// Registers whose content changes after the write, such as reset commands, must not be marked.
void ZV_InertialSensor_Invensensev3::register_write(uint8_t reg, uint8_t value, bool checked)
{
    _dev->write_register(reg, value, checked);
}

// Reads one register outside the normal map and then selects bank 0 again, because the plain
// register accesses elsewhere rely on bank 0 being active.
uint8_t ZV_InertialSensor_Invensensev3::register_read_bank(uint8_t bank, uint8_t reg)
{
    if (_inv_type == ChipType::Id67) {
        // Type 5 has no bank switch for this: the bank and the address go into two window
        // registers, and the value appears in a third after a short wait.
        register_write(REG5_BLK_SEL_R, bank);
        register_write(REG5_MADDR_R, reg);
        pause_us(10);
        const uint8_t value = register_read(REG5_M_R);
        pause_us(10);
        register_write(REG5_BLK_SEL_R, 0);
        return value;
    }
    register_write(REG_BANK_SEL, bank);
    const uint8_t value = register_read(reg);
    register_write(REG_BANK_SEL, 0);
    return value;
}

// Counterpart of register_read_bank, with the same return to bank 0. It cannot mark a register as
// checked, since the address alone would not identify the bank.
void ZV_InertialSensor_Invensensev3::register_write_bank(uint8_t bank, uint8_t reg, uint8_t value)
{
    if (_inv_type == ChipType::Id67) {
        register_write(REG5_BLK_SEL_W, bank);
        register_write(REG5_MADDR_W, reg);
        register_write(REG5_M_W, value);
        // The write through the window needs time to complete before the bank selection changes
        // under it.
        pause_us(10);
        register_write(REG5_BLK_SEL_W, 0);
        pause_us(10);
        return;
    }
    register_write(REG_BANK_SEL, bank);
    register_write(reg, value);
    register_write(REG_BANK_SEL, 0);
}

// Sends the 16-bit address high byte first, in one transfer, then reads the value from the data
// register. Address 0xA268, for example, goes out as 0xA2, 0x68.
uint8_t ZV_InertialSensor_Invensensev3::register_read_indirect(uint16_t address)
{
    const uint8_t send[3] = {REG6_IREG_ADDR, uint8_t(address >> 8), uint8_t(address & 0xFF)};
    _dev->transfer(send, sizeof(send), nullptr, 0);
    // Polls the ready bit up to ten times, 10 us apart. If it never comes up, the data register is
    // read all the same, so the wait stays bounded.
    for (uint8_t i = 0; i < 10; i++) {
        if ((register_read(REG6_MISC2) & 0x01) != 0) {
            break;
        }
        pause_us(10);
    }
    return register_read(REG6_IREG_DATA);
}

// Address and value travel in a single transfer. One 10 us pause follows if the chip is not ready
// yet, which spaces out successive indirect accesses.
void ZV_InertialSensor_Invensensev3::register_write_indirect(uint16_t address, uint8_t value)
{
    const uint8_t send[4] = {REG6_IREG_ADDR, uint8_t(address >> 8), uint8_t(address & 0xFF), value};
    _dev->transfer(send, sizeof(send), nullptr, 0);
    if ((register_read(REG6_MISC2) & 0x01) == 0) {
        pause_us(10);
    }
}

// Sets _inv_type on a match and leaves it alone otherwise. Each later register access that depends
// on the type needs this to have succeeded.
bool ZV_InertialSensor_Invensensev3::check_whoami()
{
    const uint8_t whoami = register_read(REG_WHOAMI);
    for (uint8_t t = 0; t < NUM_DIRECT_TYPES; t++) {
        if (chip_info[t].whoami == whoami) {
            _inv_type = ChipType(t);
            return true;
        }
    }
    // Reached only when the common identity register matched none of the direct types.
    if (register_read(REG6_WHOAMI) == WHOAMI_INDIRECT) {
        _inv_type = ChipType::IndirectE9;
        return true;
    }
    return false;
}

// Prepares the bus, identifies the chip and runs its reset sequence. False makes probe discard the
// object.
bool ZV_InertialSensor_Invensensev3::hardware_init()
{
    const bool on_spi = _dev->bus_type() == ZV_HAL::Device::BUS_TYPE_SPI;
    if (on_spi) {
        // The flag has to be in place before the first register read, because on SPI it is what
        // tells a read from a write.
        _dev->set_read_flag(READ_FLAG);
    }
    WITH_SEMAPHORE(_dev->get_semaphore());
    // The table of checked registers must exist before init_chip_specific makes its first checked
    // write.
    _dev->setup_checked_registers(8, on_spi ? 20 : 200);
    // Identification runs at low speed; the bus goes to high speed only after a known chip has
    // answered.
    _dev->set_speed(ZV_HAL::Device::SPEED_LOW);
    if (!check_whoami()) {
        return false;
    }
    _dev->set_speed(ZV_HAL::Device::SPEED_HIGH);
    _clip_limit = info(_inv_type).clip_limit;
    return init_chip_specific();
}

// Resets and wakes the two types that need it. The others pass straight through, since
// set_filter_and_scaling does their power-up.
bool ZV_InertialSensor_Invensensev3::init_chip_specific()
{
    switch (_inv_type) {
    case ChipType::Id67: {
        // Repeats the reset until register 0 reads non-zero. Each failed attempt takes about 6 ms,
        // so a chip that never answers costs roughly 300 ms.
        for (uint8_t attempt = 0; attempt < 50; attempt++) {
            register_write(REG5_DEVICE_CONFIG, 0x10);
            pause_us(1000);
            register_write(REG5_PWR_MGMT0, 0x0F, true);
            if (register_read(0x00) != 0) {
                break;
            }
            hal.scheduler->delay(5);
        }
        // The loop ends both on success and on running out of attempts, so the register is read
        // once more to tell the two apart.
        if (register_read(0x00) == 0) {
            return false;
        }
        register_write_bank(0, 0x06, 0x40);
        register_write(0x01, 0x03);
        register_write(REG5_FIFO_CONFIG1, 0x02, true);
        register_write(REG5_FIFO_CONFIG2, 0x40, true);
        return true;
    }
    case ChipType::IndirectE9:
        register_write(REG6_MISC2, 0x02);
        pause_us(1000);
        // Bit 7 has to be set after the reset and the 1 ms pause; without it the chip counts as
        // failed.
        if ((register_read(REG6_INT1_STATUS0) & 0x80) == 0) {
            return false;
        }
        register_write(REG6_RTC_CONFIG, 0x03);
        register_write(REG6_PWR_MGMT0, 0x0F);
        // Reads, clears bit 2 and writes back, so that the other bits of the register keep their
        // values.
        register_write_indirect(IPREG_TOP1 + 0x68, uint8_t(register_read_indirect(IPREG_TOP1 + 0x68) & 0xFB));
        return true;
    default:
        return true;
    }
}

// Empties the FIFO and tells the front end that the sample stream of both sensors was interrupted.
// start calls it before configuring, and accumulate_samples calls it when packets are out of step.
// Both instance numbers must already be valid.
void ZV_InertialSensor_Invensensev3::fifo_reset()
{
    switch (_inv_type) {
    case ChipType::Id67:
        register_write(REG5_DEVICE_CONFIG, 0x04);
        break;
    case ChipType::IndirectE9:
        register_write(REG6_FIFO_CONFIG2, 0x80);
        // The first write raises the bit and this one lowers it again. Only the resting value is
        // checked, as the raised one is not meant to last.
        register_write(REG6_FIFO_CONFIG2, 0x00, true);
        break;
    default:
        register_write(REG_FIFO_CONFIG, 0x80);
        // Writes _fifo_config, which start therefore has to choose before its first reset.
        register_write(REG_FIFO_CONFIG1, _fifo_config);
        register_write(REG_INTF_CONFIG0, 0xC0);
        register_write(REG_SIGNAL_PATH_RESET, 0x02);
        break;
    }
    notify_accel_fifo_reset(_accel_instance);
    notify_gyro_fifo_reset(_gyro_instance);
}

// Fast sampling needs this accelerometer's bit in the mask, a positive rate exponent and an SPI
// bus. With mask 0x02, instance 1 qualifies and instance 0 does not. The answer is also kept for
// the banner.
bool ZV_InertialSensor_Invensensev3::enable_fast_sampling()
{
    const uint8_t mask = uint8_t(_imu.get_fast_sampling_mask());
    const int8_t exponent = _imu.get_fast_sampling_rate_exponent();
    const bool allowed = (mask & (1U << _accel_instance)) != 0 && exponent > 0;
    _fast_sampling = allowed && _dev->bus_type() == ZV_HAL::Device::BUS_TYPE_SPI;
    return _fast_sampling;
}

// Set-up of types 0 to 4: picks rate and filter values first, then writes them while the sensors
// are switched off, and switches them on last.
void ZV_InertialSensor_Invensensev3::set_filter_and_scaling()
{
    const bool type2 = _inv_type == ChipType::Id42;
    // Filter values for the normal 1 kHz rate. Type 2 has its own set throughout, and the
    // accelerometer filter stays the same at higher rates.
    AntiAliasFilter gyro_aaf = type2 ? AntiAliasFilter{21, 440, 6} : AntiAliasFilter{6, 36, 10};
    const AntiAliasFilter accel_aaf = type2 ? AntiAliasFilter{16, 256, 7} : AntiAliasFilter{5, 25, 10};
    uint8_t odr_code = 6;
    _backend_rate_hz = BASE_RATE_HZ;

    if (enable_fast_sampling()) {
        _backend_rate_hz = calculate_fast_sampling_backend_rate(BASE_RATE_HZ, MAX_RATE_HZ);
        // The rate code falls as the rate rises: 6 for 1 kHz, then 5, 4 and 3. The gyro filter
        // widens with it, up to 4 kHz; 8 kHz uses the same values as 4 kHz.
        switch (_backend_rate_hz) {
        case 2000:
            odr_code = 5;
            gyro_aaf = type2 ? AntiAliasFilter{47, 2208, 4} : AntiAliasFilter{12, 144, 8};
            break;
        case 4000:
            odr_code = 4;
            gyro_aaf = type2 ? AntiAliasFilter{63, 3968, 3} : AntiAliasFilter{21, 440, 6};
            break;
        case 8000:
            odr_code = 3;
            gyro_aaf = type2 ? AntiAliasFilter{63, 3968, 3} : AntiAliasFilter{21, 440, 6};
            break;
        default:
            break;
        }
    }

    // Power is taken off before the rate and filter registers change, and restored once they are
    // all written.
    register_write(REG_PWR_MGMT0, 0x00);
    register_write(REG_GYRO_CONFIG0, odr_code);
    register_write(REG_ACCEL_CONFIG0, odr_code);

    // Clears the two lowest bits and keeps the rest of the register.
    register_write_bank(1, REG_GYRO_CONFIG_STATIC2, uint8_t(register_read_bank(1, REG_GYRO_CONFIG_STATIC2) & 0xFC));
    register_write_bank(1, REG_GYRO_CONFIG_STATIC3, gyro_aaf.delta);
    register_write_bank(1, REG_GYRO_CONFIG_STATIC4, uint8_t(gyro_aaf.delta_sqr & 0xFF));
    // The squared value has 12 bits: the low byte went to the previous register, and its upper
    // four bits share this one with the shift. For 2208 (0x8A0) and shift 4, the bytes are 0xA0
    // and 0x48.
    register_write_bank(1, REG_GYRO_CONFIG_STATIC5, uint8_t((gyro_aaf.delta_sqr >> 8) | (gyro_aaf.bitshift << 4)));
    // The accelerometer's delta sits one bit higher in its register than the gyro's, so 5 is
    // written as 10.
    register_write_bank(2, REG_ACCEL_CONFIG_STATIC2, uint8_t(accel_aaf.delta << 1));
    register_write_bank(2, REG_ACCEL_CONFIG_STATIC3, uint8_t(accel_aaf.delta_sqr & 0xFF));
    register_write_bank(2, REG_ACCEL_CONFIG_STATIC4,
                        uint8_t((accel_aaf.delta_sqr >> 8) | (accel_aaf.bitshift << 4)));

    if (_inv_type == ChipType::Id47 || _inv_type == ChipType::Id42 || _inv_type == ChipType::Id6F) {
        // Replaces the top two bits by 01 and keeps the other six. This is the one checked
        // register of this routine.
        register_write(REG_INTF_CONFIG1, uint8_t((register_read(REG_INTF_CONFIG1) & 0x3F) | 0x40), true);
    }

    register_write(REG_PWR_MGMT0, 0x0F);
    // Leaves the sensors time to come up before anything else is sent to them.
    pause_us(300);
}

// Type 5 runs at a fixed 1600 Hz and ignores the fast sampling settings, so _fast_sampling stays
// false and no banner is produced.
void ZV_InertialSensor_Invensensev3::set_filter_and_scaling_banked_42670()
{
    _backend_rate_hz = 1600;
    register_write(REG5_PWR_MGMT0, 0x0F);
    pause_us(300);
    register_write(REG5_GYRO_CONFIG0, 0x05);
    register_write(REG5_GYRO_CONFIG1, 0x30);
    register_write(REG5_ACCEL_CONFIG0, 0x05);
    register_write(REG5_ACCEL_CONFIG1, 0x01);
    register_write(REG5_INTF_CONFIG1, uint8_t((register_read(REG5_INTF_CONFIG1) & 0x3F) | 0x40));
}

// Set-up of the last type. Without fast sampling the base rate of 1600 Hz is lifted to 3200 by the
// limits; with it the rate may reach 6400.
void ZV_InertialSensor_Invensensev3::set_filter_and_scaling_indirect()
{
    _backend_rate_hz = INDIRECT_BASE_RATE_HZ;
    if (enable_fast_sampling()) {
        _backend_rate_hz = calculate_fast_sampling_backend_rate(INDIRECT_BASE_RATE_HZ, INDIRECT_MAX_RATE_HZ);
    }
    _backend_rate_hz = constrain_uint16(_backend_rate_hz, INDIRECT_MIN_RATE_HZ, INDIRECT_MAX_RATE_HZ);
    // Never below 3.2 kHz: on SPI this chip always samples fast.
    _fast_sampling = _dev->bus_type() == ZV_HAL::Device::BUS_TYPE_SPI;
    // After the limits only two codes are needed: 3 for 6400 Hz and 4 for anything lower.
    const uint8_t odr_code = _backend_rate_hz == INDIRECT_MAX_RATE_HZ ? 3 : 4;

    // Both FIFO registers are cleared before the rates change, then built up again below.
    register_write(REG6_FIFO_CONFIG3, 0x00);
    register_write(REG6_FIFO_CONFIG0, 0x00);
    register_write(REG6_GYRO_CONFIG0, odr_code);
    register_write(REG6_ACCEL_CONFIG0, odr_code);
    register_write_indirect(IPREG_TOP1 + 0x58, uint8_t(register_read_indirect(IPREG_TOP1 + 0x58) | 0x01));
    register_write(REG6_FIFO_CONFIG3, 0x06, true);
    register_write(REG6_FIFO_CONFIG0, 0x87, true);
    register_write_indirect(IPREG_SYS1 + 0xA6, uint8_t((register_read_indirect(IPREG_SYS1 + 0xA6) & 0x9F) | 0x40));
    register_write_indirect(IPREG_SYS2 + 0x7B, uint8_t((register_read_indirect(IPREG_SYS2 + 0x7B) & 0xFC) | 0x02));
    // Bit 0 is added last, after the rates, the FIFO settings and the indirect registers are in
    // place.
    register_write(REG6_FIFO_CONFIG3, 0x07, true);
}

// Claims instances, configures the chip and starts the periodic reads. It leaves early, without a
// callback, when the front end has no room for another gyro or accelerometer.
void ZV_InertialSensor_Invensensev3::start()
{
    if (!_imu.get_gyro_instance(_gyro_instance) || !_imu.get_accel_instance(_accel_instance)) {
        return;
    }
    {
        // The bus stays locked for the whole configuration and is released before the buffer is
        // allocated and the callback registered.
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_speed(ZV_HAL::Device::SPEED_LOW);

        const ChipInfo &chip = info(_inv_type);
        // Scales and FIFO setting come before fifo_reset, which writes the FIFO setting to the
        // chip.
        _fifo_config = _inv_type == ChipType::Id33 ? 15 : 7;
        _temp_sensitivity = chip.temp_sensitivity;
        _accel_scale = chip.accel_scale;
        _gyro_scale = chip.gyro_scale;

        fifo_reset();
        switch (_inv_type) {
        case ChipType::Id67:
            set_filter_and_scaling_banked_42670();
            break;
        case ChipType::IndirectE9:
            set_filter_and_scaling_indirect();
            break;
        default:
            set_filter_and_scaling();
            break;
        }

        // Must follow the set-up branch, which decides the rate. The division truncates: 1600 Hz
        // gives 625 us, 3200 Hz gives 312 us.
        _backend_period_us = 1000000U / _backend_rate_hz;
        const uint32_t id = _dev->get_bus_id_devtype(chip.devtype);
        if (!_imu.register_gyro(_gyro_instance, _backend_rate_hz, id) ||
            !_imu.register_accel(_accel_instance, _backend_rate_hz, id)) {
            return;
        }
        _set_gyro_raw_sample_rate(_gyro_instance, _backend_rate_hz);
        _set_accel_raw_sample_rate(_accel_instance, _backend_rate_hz);
        _set_accel_raw_sampling_multiplier(_accel_instance, _accel_raw_multiplier);
        _dev->set_speed(ZV_HAL::Device::SPEED_HIGH);
        _set_gyro_orientation(_gyro_instance, _rotation);
        _set_accel_orientation(_accel_instance, _rotation);
    }

    _fifo_buffer = static_cast<uint8_t *>(hal.util->malloc_type(FIFO_BUFFER_BYTES, ZV_HAL::Util::MEM_DMA_SAFE));
    // read_fifo uses the buffer without a null test, so the system must not go on without it.
    if (_fifo_buffer == nullptr) {
        ZV_HAL::panic("Invensensev3: Unable to allocate FIFO buffer");
    }
    // Registered last, because read_fifo may run in the bus thread from this moment and needs the
    // scales, the instances and the buffer.
    _periodic_handle = _dev->register_periodic_callback(
        _backend_period_us, FUNCTOR_BIND_MEMBER(&ZV_InertialSensor_Invensensev3::read_fifo, void));
}

// Publishes what the bus thread has gathered since the previous call, with no bus access of its
// own.
void ZV_InertialSensor_Invensensev3::update()
{
    update_accel(_accel_instance);
    update_gyro(_gyro_instance);
    _publish_temperature(_accel_instance, _temp_filtered);
}

// Writes a line such as "IMU0: fast sampling enabled 8.0kHz". At the normal rate it returns false
// and leaves the banner untouched.
bool ZV_InertialSensor_Invensensev3::get_output_banner(char *banner, uint8_t banner_len)
{
    if (!_fast_sampling) {
        return false;
    }
    ZV_HAL::Util::snprintf(banner, banner_len, "IMU%u: fast%s sampling enabled %.1fkHz", unsigned(_gyro_instance),
                           "", (double)(_backend_rate_hz * 0.001f));
    return true;
}

// Converts n_samples packets from the front of the buffer. False means that a bad header was met
// and the FIFO was reset, so the caller's remaining count no longer applies; packets before the
// bad one have already been delivered.
bool ZV_InertialSensor_Invensensev3::accumulate_samples(uint8_t n_samples)
{
    for (uint8_t i = 0; i < n_samples; i++) {
        const uint8_t *packet = &_fifo_buffer[i * PACKET_BYTES];
        // The two lowest bits are ignored, so 0x68 to 0x6B all pass. Any other value means the
        // read is no longer aligned to packets.
        if ((packet[0] & 0xFC) != PACKET_HEADER) {
            fifo_reset();
            return false;
        }
        Vector3f accel(le16(packet + 1), le16(packet + 3), le16(packet + 5));
        Vector3f gyro(le16(packet + 7), le16(packet + 9), le16(packet + 11));
        accel *= _accel_scale;
        gyro *= _gyro_scale;
        // The temperature is one signed byte around 25 degrees: a raw 10 at sensitivity 0.4830918
        // gives about 29.8.
        const float temp = int8_t(packet[13]) * _temp_sensitivity + _temp_zero;

        // Rotation and correction change the vectors in place, so they have to precede the
        // notifications that hand the samples on.
        _rotate_and_correct_accel(_accel_instance, accel);
        _rotate_and_correct_gyro(_gyro_instance, gyro);
        _notify_new_accel_raw_sample(_accel_instance, accel);
        _notify_new_gyro_raw_sample(_gyro_instance, gyro);
        _temp_filtered = _temp_filter.apply(temp);
    }
    return true;
}

// Periodic callback: reads the number of waiting packets, drains them in buffer-sized pieces and
// finishes with one register check.
void ZV_InertialSensor_Invensensev3::read_fifo()
{
    uint8_t count_reg = REG_FIFO_COUNTH;
    uint8_t data_reg = REG_FIFO_DATA;
    if (_inv_type == ChipType::Id67) {
        count_reg = REG5_FIFO_COUNTH;
        data_reg = REG5_FIFO_DATA;
    } else if (_inv_type == ChipType::IndirectE9) {
        count_reg = REG6_FIFO_COUNTH;
        data_reg = REG6_FIFO_DATA;
    }

    uint8_t count_buf[2];
    if (_dev->read_registers(count_reg, count_buf, sizeof(count_buf))) {
        // The count is in packets, not bytes, and arrives low byte first.
        uint16_t n_samples = uint16_t(count_buf[0] | count_buf[1] << 8);
        if (n_samples > 0) {
            // Restates the period whenever data was found, which lets the device time the next
            // call from this one.
            _dev->adjust_periodic_callback(_periodic_handle, _backend_period_us);
        }
        while (n_samples > 0) {
            // At most eight packets fit the buffer: a count of 20 is read as 8, 8 and 4 packets,
            // or 128, 128 and 64 bytes.
            const uint8_t n = uint8_t(n_samples < PACKETS_PER_READ ? n_samples : PACKETS_PER_READ);
            if (!_dev->read_registers(data_reg, _fifo_buffer, uint32_t(n) * PACKET_BYTES)) {
                break;
            }
            if (!accumulate_samples(n)) {
                // The FIFO has just been reset, so the rest of the count refers to packets that
                // are gone.
                break;
            }
            n_samples = uint16_t(n_samples - n);
        }
    }
    // Runs on each call, even after a failed or empty read, so that a chip that has lost its
    // settings is still noticed.
    check_registers();
}

// Compares one checked register per call at low bus speed. A mismatch is logged and counted
// against both sensors, since they share the chip.
void ZV_InertialSensor_Invensensev3::check_registers()
{
    _dev->set_speed(ZV_HAL::Device::SPEED_LOW);
    ZV_HAL::Device::checkreg reg;
    if (!_dev->check_next_register(reg)) {
        log_register_change(_dev->get_bus_id(), reg);
        _inc_gyro_error_count(_gyro_instance);
        _inc_accel_error_count(_accel_instance);
    }
    // High speed must be restored on both outcomes, because the next FIFO read relies on it.
    _dev->set_speed(ZV_HAL::Device::SPEED_HIGH);
}
