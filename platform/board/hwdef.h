/*
 * The board's wiring as constant data: which peripheral each bus is, its DMA streams and
 * pads, the named SPI devices with their chip selects and clocks, the numbered GPIO pins,
 * the alternate pin configurations and the analog channels. The drivers read these tables;
 * nothing else in the board code knows a pad.
 */
#pragma once

#include <stdint.h>

#include "platform/mcu/dma.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/i2c.h"
#include "platform/mcu/spi.h"

namespace ChibiOS {
namespace hwdef {

using mcu::gpio::Line;
using mcu::gpio::line;
using mcu::dma::stream_id;
constexpr Line NO_LINE = mcu::gpio::LINE_NONE;

/*
 * I2C buses, by the bus index of get_device. I2C2 has pads only under alternate
 * configuration 1 (they are USART3's otherwise).
 */
struct I2CBusDef {
    mcu::i2c::Bus peripheral;
    uint8_t instance;  // I2Cn
    uint8_t dma_rx;
    uint8_t dma_tx;
    Line scl;
    Line sda;
};
constexpr uint8_t I2C_BUS_COUNT = 2;
constexpr I2CBusDef i2c_buses[I2C_BUS_COUNT] = {
    {mcu::i2c::Bus::I2C1, 1, stream_id(1, 0), stream_id(1, 6), line('B', 6), line('B', 7)},
    {mcu::i2c::Bus::I2C2, 2, stream_id(1, 3), stream_id(1, 7), NO_LINE, NO_LINE},
};
constexpr uint32_t I2C_BUS_MASK = 0x3;
constexpr uint32_t I2C_BUS_MASK_INTERNAL = 0x1;
constexpr uint32_t I2C_BUS_MASK_EXTERNAL = 0x2;

/*
 * SPI buses, by bus index; the bus number is the one in bus ids and thread names.
 */
struct SPIBusDef {
    mcu::spi::Bus peripheral;
    uint8_t bus_number;
    uint8_t dma_tx;
    uint8_t dma_rx;
    Line sck;
    uint32_t sck_mode;  // the pad's mode while the peripheral drives it
};
constexpr uint32_t SPI_AF5_MODE = mcu::gpio::alternate(5) | mcu::gpio::OSPEED_HIGHEST;
constexpr uint32_t SPI_AF6_MODE = mcu::gpio::alternate(6) | mcu::gpio::OSPEED_HIGHEST;
constexpr uint8_t SPI_BUS_COUNT = 3;
constexpr SPIBusDef spi_buses[SPI_BUS_COUNT] = {
    {mcu::spi::Bus::SPI1, 1, stream_id(2, 3), stream_id(2, 0), line('A', 5), SPI_AF5_MODE},
    {mcu::spi::Bus::SPI2, 2, stream_id(1, 4), stream_id(1, 3), line('B', 13), SPI_AF5_MODE},
    {mcu::spi::Bus::SPI3, 3, stream_id(1, 5), stream_id(1, 2), line('C', 10), SPI_AF6_MODE},
};

// Peripheral clock of each SPI bus number 1..6, in MHz.
constexpr uint8_t spi_peripheral_clock_mhz[6] = {84, 42, 42, 84, 84, 84};

struct SPIDeviceDef {
    const char *name;
    uint8_t bus;     // bus index
    uint8_t device;  // device id on the bus
    Line cs;         // active low
    uint8_t mode;    // SPI mode 0..3
    uint32_t lowspeed_hz;
    uint32_t highspeed_hz;
};
constexpr uint8_t SPI_DEVICE_COUNT = 5;
constexpr SPIDeviceDef spi_devices[SPI_DEVICE_COUNT] = {
    {"bmi270", 0, 1, line('B', 4), 3, 10000000, 10000000},
    {"icm42688", 1, 1, line('C', 3), 3, 2000000, 16000000},
    {"bmp280", 1, 2, line('B', 12), 3, 1000000, 8000000},
    {"lps22h", 0, 2, line('A', 4), 3, 1000000, 10000000},
    {"sdcard", 2, 1, line('C', 13), 0, 400000, 25000000},
};

// DMA streams that more than one peripheral uses.
constexpr uint8_t shared_dma_streams[] = {stream_id(1, 3), stream_id(1, 4), stream_id(1, 7)};

/*
 * Numbered GPIO pins. A pin with a servo output is usable as GPIO only while that output is
 * configured as GPIO.
 */
struct GPIOPinDef {
    uint8_t pin_num;
    uint8_t pwm_num;  // servo output number, 1-based; 0 = none
    Line line;
};
constexpr uint8_t GPIO_PIN_COUNT = 10;
constexpr GPIOPinDef gpio_pins[GPIO_PIN_COUNT] = {
    {0, 0, line('B', 3)},   // status LED
    {50, 1, line('B', 1)},  {51, 2, line('B', 0)}, {52, 3, line('A', 8)}, {53, 4, line('A', 3)},
    {54, 5, line('A', 2)},  {55, 6, line('A', 1)}, {56, 7, line('C', 9)}, {57, 8, line('C', 8)},
    {58, 0, line('A', 0)},  // tone alarm
};

// The tone alarm's pad (GPIO pin 58) as the output of TIM5 channel 1.
constexpr uint8_t TONE_ALARM_TIMER = 5;
constexpr uint8_t TONE_ALARM_CHANNEL = 0;
constexpr uint8_t TONE_ALARM_ALTERNATE = 2;
constexpr Line TONE_ALARM_PAD = line('A', 0);

// Peripheral types of the alternate configurations.
enum PeriphType : uint8_t {
    PERIPH_TYPE_I2C_SDA = 2,
    PERIPH_TYPE_I2C_SCL = 3,
    PERIPH_TYPE_GPIO = 5,
};

// Alternate configuration row: mode bits 0..14 are the pad mode, bit 15 its first level.
struct AltConfigDef {
    uint8_t alternate;
    uint16_t mode;
    Line line;
    PeriphType periph_type;
    uint8_t periph_instance;
};
constexpr uint16_t ALT_LEVEL_HIGH = 1u << 15;
constexpr uint16_t I2C_PAD_MODE = uint16_t(mcu::gpio::alternate(4) | mcu::gpio::OTYPE_OPENDRAIN);
constexpr uint8_t ALT_CONFIG_COUNT = 2;
constexpr AltConfigDef alt_configs[ALT_CONFIG_COUNT] = {
    {1, I2C_PAD_MODE, line('B', 10), PERIPH_TYPE_I2C_SCL, 2},
    {1, I2C_PAD_MODE, line('B', 11), PERIPH_TYPE_I2C_SDA, 2},
};

/*
 * Analog channels of the first converter, in conversion order.
 */
struct ADCPinDef {
    uint8_t channel;
    uint8_t analog_pin;
    float scaling;  // volts per count
    Line line;
};
constexpr uint8_t ADC_CHANNEL_COUNT = 4;
constexpr ADCPinDef adc_pins[ADC_CHANNEL_COUNT] = {
    {10, 10, 3.3f / 4096, line('C', 0)},  // battery voltage
    {11, 11, 3.3f / 4096, line('C', 1)},  // battery 2 current
    {12, 12, 3.3f / 4096, line('C', 2)},  // battery 2 voltage
    {15, 15, 3.3f / 4096, line('C', 5)},  // battery current
};
// The servo-rail RSSI pseudo-pin.
constexpr uint8_t ANALOG_SERVO_VRSSI_PIN = 103;
constexpr float ADC_DEFAULT_SCALING = 3.3f / 4095;

/*
 * The RC input pad: timer 3 channel 2 (index 1) on PB5, its partner channel capturing the
 * other edge of the same input, the counter at 1 MHz.
 */
constexpr uint8_t RCIN_TIMER = 3;
constexpr uint8_t RCIN_CHANNEL = 1;
constexpr Line RCIN_PAD = line('B', 5);
constexpr uint8_t RCIN_ALTERNATE = 2;
constexpr uint8_t RCIN_INPUT_FILTER = 2;

} // namespace hwdef
} // namespace ChibiOS
