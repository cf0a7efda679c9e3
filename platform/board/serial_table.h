/*
 * The board's serial ports: which chip peripheral each SERIALn is, its pins and its DMA
 * streams. Constant data read by ChibiOS::UARTDriver; the board builds one driver per row.
 */
#pragma once

#include <stdint.h>

#include "platform/mcu/SerialPort.h"

namespace ChibiOS {

// DMA stream ids: 0..7 are DMA1 streams 0..7, 8..15 DMA2 streams 0..7.
constexpr uint8_t DMA_STREAM_NONE = 0xFF;
constexpr uint8_t dma_stream_id(uint8_t controller, uint8_t stream)
{
    return uint8_t((controller - 1) * 8 + stream);
}

// A pad: port letter and pin number ('C', 6 is PC6).
struct SerialPin {
    char port;
    uint8_t pad;
};

constexpr SerialPin SERIAL_PIN_NONE{'\0', 0};
constexpr int16_t SERIAL_LINE_NONE = -1;

struct SerialDef {
    uint8_t serial_num;      // SERIALn
    mcu::SerialId id;        // the chip peripheral
    bool is_usb;
    uint8_t instance;        // peripheral number in names: OTG1, UART6
    SerialPin tx_pin;        // SERIAL_PIN_NONE on the USB device
    SerialPin rx_pin;
    uint8_t rx_dma_stream;   // DMA_STREAM_NONE without RX DMA
    uint8_t rx_dma_channel;
    uint8_t tx_dma_stream;   // DMA_STREAM_NONE without TX DMA
    uint8_t tx_dma_channel;
    bool tx_dma_shared;      // another peripheral uses the TX stream too
    int16_t rts_line;        // SERIAL_LINE_NONE: no pin
    int16_t cts_line;
};

constexpr uint8_t NUM_BOARD_SERIAL = 4;

constexpr SerialDef serial_table[NUM_BOARD_SERIAL] = {
    {0, mcu::SerialId::USB_OTG1, true, 1, SERIAL_PIN_NONE, SERIAL_PIN_NONE,
     DMA_STREAM_NONE, 0, DMA_STREAM_NONE, 0, false, SERIAL_LINE_NONE, SERIAL_LINE_NONE},
    {1, mcu::SerialId::USART6, false, 6, {'C', 6}, {'C', 7},
     DMA_STREAM_NONE, 0, dma_stream_id(2, 6), 5, false, SERIAL_LINE_NONE, SERIAL_LINE_NONE},
    // DMA1 stream 4 is shared with another peripheral.
    {2, mcu::SerialId::USART3, false, 3, {'B', 10}, {'B', 11},
     dma_stream_id(1, 1), 4, dma_stream_id(1, 4), 7, true, SERIAL_LINE_NONE, SERIAL_LINE_NONE},
    {3, mcu::SerialId::USART1, false, 1, {'A', 9}, {'A', 10},
     dma_stream_id(2, 2), 4, dma_stream_id(2, 7), 4, false, SERIAL_LINE_NONE, SERIAL_LINE_NONE},
};

} // namespace ChibiOS
