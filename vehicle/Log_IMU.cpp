// The inertial sensors' records that go to the vehicle's logger: the batch sampler's and the
// raw samples (a refused record is reported, so the sampler can retry it) and IREG.
#include "vehicle/Vanemast.h"

bool Vanemast_Hooks::write_log_record(const void *record, uint16_t size)
{
    return vanemast.logger.WriteBlock_first_succeed(record, size);
}

void Vanemast_Hooks::write_register_change(uint32_t bus_id, const ZV_HAL::Device::checkreg &reg)
{
    vanemast.logger.Write("IREG", "TimeUS,DevID,Bank,Reg,Val", "QIBBB", ZV_HAL::micros64(), bus_id, reg.bank,
                          reg.regnum, reg.value);
}
