#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "core/hal/ZV_HAL_Namespace.h"

/*
 * A device on a bus. Besides the transfers it offers register helpers and a table of
 * checked registers: values the driver wrote that are read back one at a time, so a chip
 * that reset itself is noticed and repaired.
 */
class ZV_HAL::Device {
public:
    enum BusType : uint8_t {
        BUS_TYPE_UNKNOWN = 0,
        BUS_TYPE_I2C = 1,
        BUS_TYPE_SPI = 2,
        BUS_TYPE_DRONECAN = 3,
    };

    enum Speed : uint8_t {
        SPEED_HIGH = 0,
        SPEED_LOW = 1,
    };

    // Command header of memory-mapped serial flash transfers.
    struct CommandHeader {
        uint32_t cmd;
        uint32_t cfg;
        uint32_t addr;
        uint32_t alt;
        uint8_t dummy;
    };

    typedef void *PeriodicHandle;
    FUNCTOR_TYPEDEF(PeriodicCb, void);
    // Selects a register bank before a banked transfer; false refuses the transfer.
    FUNCTOR_TYPEDEF(BankSelectCb, bool, uint8_t);
    // Sees every successful register access: register, data, length, is-write.
    FUNCTOR_TYPEDEF(RegisterRWCb, void, uint8_t, uint8_t *, uint32_t, bool);

    // One checked register: its bank, number and the value it should hold.
    struct checkreg {
        uint8_t bank;
        uint8_t regnum;
        uint8_t value;
    };

    explicit Device(enum BusType type) { _bus_id = make_bus_id(type, 0, 0, 0); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    virtual ~Device();
    virtual void set_address(uint8_t address) {}
    virtual bool set_speed(Speed speed) = 0;
    virtual bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) = 0;
    virtual void set_cmd_header(const CommandHeader &cmd_hdr) {}
    virtual bool enter_xip_mode(void **map_ptr) { return false; }
    virtual bool exit_xip_mode() { return false; }
    virtual void set_register_rw_callback(RegisterRWCb register_rw_callback) { _register_rw_callback = register_rw_callback; }
    // The bus semaphore that every transfer needs.
    virtual ZV_HAL::Semaphore *get_semaphore() = 0;
    virtual PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb) = 0;
    virtual bool adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec) = 0;
    virtual bool unregister_callback(PeriodicHandle h) { return false; }
    virtual bool setup_bankselect_callback(BankSelectCb bank_select)
    {
        _bank_select = bank_select;
        return true;
    }
    virtual void deregister_bankselect_callback() { _bank_select = nullptr; }
    virtual void register_completion_callback(ZV_HAL::MemberProc proc) {}
    virtual void register_completion_callback(ZV_HAL::Proc proc) {}
    virtual bool set_chip_select(bool set) { return false; }
    virtual void set_retries(uint8_t retries) {}

    // Register helpers; each returns the transfer's result.
    bool read_registers(uint8_t first_reg, uint8_t *recv, uint32_t recv_len);
    bool write_register(uint8_t reg, uint8_t val, bool checked = false);
    bool transfer_bank(uint8_t bank, const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len);
    bool read_bank_registers(uint8_t bank, uint8_t first_reg, uint8_t *recv, uint32_t recv_len);
    bool write_bank_register(uint8_t bank, uint8_t reg, uint8_t val, bool checked = false);

    // Table of num_regs checked registers, one of which is checked every frequency calls.
    bool setup_checked_registers(uint8_t num_regs, uint8_t frequency = 10);
    void set_checked_register(uint8_t reg, uint8_t val) { set_checked_register(0, reg, val); }
    void set_checked_register(uint8_t bank, uint8_t reg, uint8_t val);
    // False when a register was found wrong (it has been rewritten).
    bool check_next_register(void);
    bool check_next_register(struct checkreg &fail);

    // ORed into the register address of reads.
    void set_read_flag(uint8_t flag) { _read_flag = flag; }

    uint32_t get_bus_id(void) const { return _bus_id; }
    uint8_t bus_num(void) const { return devid_get_bus(_bus_id); }
    uint8_t get_bus_address(void) const { return devid_get_address(_bus_id); }
    enum BusType bus_type(void) const { return devid_get_bus_type(_bus_id); }
    // This device's id with another device type.
    uint32_t get_bus_id_devtype(uint8_t devtype) const { return change_bus_id(_bus_id, devtype); }
    void set_device_type(uint8_t devtype) { _bus_id = change_bus_id(_bus_id, devtype); }

    // Bus id: bits 0-2 bus type, 3-7 bus number, 8-15 address, 16-23 device type.
    static uint32_t make_bus_id(enum BusType bus_type, uint8_t bus, uint8_t address, uint8_t devtype)
    {
        return (uint32_t(bus_type) & 0x7U) | ((uint32_t(bus) & 0x1FU) << 3) | (uint32_t(address) << 8) |
               (uint32_t(devtype) << 16);
    }
    static uint32_t change_bus_id(uint32_t old_id, uint8_t devtype)
    {
        return (old_id & 0xFF00FFFFU) | (uint32_t(devtype) << 16);
    }
    static enum BusType devid_get_bus_type(uint32_t dev_id) { return BusType(dev_id & 0x7U); }
    static uint8_t devid_get_bus(uint32_t dev_id) { return uint8_t((dev_id >> 3) & 0x1FU); }
    static uint8_t devid_get_address(uint32_t dev_id) { return uint8_t((dev_id >> 8) & 0xFFU); }
    static uint8_t devid_get_devtype(uint32_t dev_id) { return uint8_t((dev_id >> 16) & 0xFFU); }

protected:
    // For the board's constructors.
    void set_device_bus(uint8_t bus)
    {
        _bus_id = make_bus_id(bus_type(), bus, get_bus_address(), devid_get_devtype(_bus_id));
    }
    void set_device_address(uint8_t address)
    {
        _bus_id = make_bus_id(bus_type(), bus_num(), address, devid_get_devtype(_bus_id));
    }

    uint8_t _read_flag = 0;
    uint32_t _bus_id;
    BankSelectCb _bank_select;
    RegisterRWCb _register_rw_callback;

private:
    struct {
        uint8_t n_allocated;
        uint8_t n_set;
        uint8_t next;
        uint8_t frequency;
        uint8_t counter;
        struct checkreg last_reg_fail;
        struct checkreg *regs;
    } _checked{};
};
