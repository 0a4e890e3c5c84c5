// OCSD thermal sensors: merging the daemon's readings into a card's 96-byte
// sensor array, with status, update counter and checksum.
//
// The library keeps no thermal state: counters and statuses live in the
// region and are read back before every merge, so they carry on across
// restarts of the agent.
#include <string.h>

#include "common_api/common_api_internals.h"
#include "platform/phys_mem.h"

namespace {

// The 5-degree margin applied to PHY-based (location 1) thresholds.
constexpr UINT32 PHY_SENSOR_LOCATION = 1;
constexpr UINT32 PHY_THRESHOLD_MARGIN = 5;

// Seconds-to-milliseconds; debug mode pretends the region asks for 60 s.
constexpr UINT32 DEBUG_UPDATE_INTERVAL_MS = 60000;

BOOLEAN ReadSensorArray(const COMMON_AGENT_GLOBALS *g, const SOS_OC *oc, HP_SOS_SENSOR_DATA *out)
{
    memset(out, 0, sizeof *out);
    if (g->g_CommonDebug) {
        if (oc->SosDebugMem == nullptr)
            return FALSE;
        memcpy(out, &oc->SosDebugMem->SosSensorData, sizeof *out);
        return TRUE;
    }
    return _ReadPhyMem(out, oc->AddrThermalInfo, sizeof *out) == 0;
}

BOOLEAN WriteSensorArray(const COMMON_AGENT_GLOBALS *g, SOS_OC *oc, HP_SOS_SENSOR_DATA *in)
{
    if (g->g_CommonDebug) {
        if (oc->SosDebugMem == nullptr)
            return FALSE;
        memcpy(&oc->SosDebugMem->SosSensorData, in, sizeof *in);
        return TRUE;
    }
    return _WritePhyMem(oc->AddrThermalInfo, in, sizeof *in) == 0;
}

}  // namespace

UINT32 _CalcSosThermalChecksum(UINT16 PciBus, UINT16 PciDevice,
                               HP_SOS_OCS_SENSOR_FIELDS *SensorFields)
{
    const HP_SOS_OCS_SENSOR_FIELDS &s = *SensorFields;
    UINT32 sum = 0;
    sum += s.Type;
    sum += s.Location;
    sum += s.CautionThreshold;
    sum += s.MaxContinousThreshold;
    sum += (static_cast<UINT32>(s.Status) << 16) + s.Config;
    sum += s.Reading;
    sum += s.UpdateCount;
    // The card's bus/device word, as it stands at offset 4 of its OCSD fields.
    sum += (static_cast<UINT32>(PciDevice) << 16) + PciBus;
    return 0u - sum;
}

void _FillThermalStructure(UINT16 PciBus, UINT16 PciDevice,
                           THERMAL_SENSOR_DATA *ThermalSensorData,
                           HP_SOS_SENSOR_DATA *SosSensorData)
{
    for (int k = 0; k < THERMAL_SENSOR_SLOTS; k++) {
        const THERMAL_DIODE_DATA &d = ThermalSensorData->diode[k];
        HP_SOS_OCS_SENSOR_FIELDS &s = SosSensorData->SensorData[k];

        if (d.location != 0) {
            s.Type = SOS_SENSOR_TYPE_TEMPERATURE;
            s.Location = d.location;
            if (d.location == PHY_SENSOR_LOCATION) {
                // Unsigned 32-bit on purpose: the region has always carried
                // the wrapped value for thresholds below the margin.
                s.CautionThreshold = static_cast<UINT32>(d.caution_thresh) - PHY_THRESHOLD_MARGIN;
                s.MaxContinousThreshold =
                    static_cast<UINT32>(d.max_op_thresh) - PHY_THRESHOLD_MARGIN;
            } else {
                s.CautionThreshold = d.caution_thresh;
                s.MaxContinousThreshold = d.max_op_thresh;
            }
            s.Config = SOS_SENSOR_CONFIG_REPORTED;
            s.Status = SOS_SENSOR_STATUS_PRESENT;
            s.Reading = d.temp;
        } else if ((s.Status & SOS_SENSOR_STATUS_REPORTED_BIT) == 0) {
            // Never reported, or already marked gone: leave the slot alone.
            continue;
        } else {
            // Reported before and gone now: mark it once.
            s.Status = SOS_SENSOR_STATUS_GONE;
            s.Reading = 0;
        }
        s.UpdateCount = s.UpdateCount + 1;
        s.Checksum = _CalcSosThermalChecksum(PciBus, PciDevice, &s);
    }
}

QRX_PHYSICAL_ADDRESS _GetSosUpdateIntervalAddr(QRX_PHYSICAL_ADDRESS AddrSosHdr)
{
    return AddrSosHdr + offsetof(HP_SOS_OCS_STRUCTURE_TABLE_HEADER, RequestInterval);
}

BOOLEAN WriteSosThermalInfo(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 SosOcId,
                            THERMAL_SENSOR_DATA *ThermalSensorData)
{
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(CommonAgentHandle);
    SOS_OC *oc = _FindSosOc(g, SosOcId);
    if (oc == nullptr || ThermalSensorData == nullptr)
        return FALSE;

    HP_SOS_SENSOR_DATA array;
    if (!ReadSensorArray(g, oc, &array))
        return FALSE;
    _FillThermalStructure(oc->PciBus, oc->PciDevice, ThermalSensorData, &array);
    return WriteSensorArray(g, oc, &array);
}

BOOLEAN ReadSosThermalInfo(COMMON_AGENT_HANDLE CommonAgentHandle, UINT16 SosOcId,
                           THERMAL_SENSOR_DATA *ThermalSensorData)
{
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(CommonAgentHandle);
    SOS_OC *oc = _FindSosOc(g, SosOcId);
    if (oc == nullptr || ThermalSensorData == nullptr)
        return FALSE;

    HP_SOS_SENSOR_DATA array;
    if (!ReadSensorArray(g, oc, &array))
        return FALSE;
    for (int k = 0; k < THERMAL_SENSOR_SLOTS; k++) {
        const HP_SOS_OCS_SENSOR_FIELDS &s = array.SensorData[k];
        THERMAL_DIODE_DATA &d = ThermalSensorData->diode[k];
        d.location = static_cast<UINT8>(s.Location);
        d.temp = static_cast<UINT8>(s.Reading);
        d.caution_thresh = static_cast<UINT8>(s.CautionThreshold);
        d.max_op_thresh = static_cast<UINT8>(s.MaxContinousThreshold);
    }
    return TRUE;
}

UINT32 GetSosUpdateInterval(COMMON_AGENT_HANDLE CommonAgentHandle)
{
    COMMON_AGENT_GLOBALS *g = _GetCommonAgentGlobals(CommonAgentHandle);
    if (g == nullptr)
        return 0;
    if (g->g_CommonDebug)
        return DEBUG_UPDATE_INTERVAL_MS;
    if (g->g_AddrSosUpdateInterval == 0)
        return 0;
    UINT32 seconds = 0;
    if (_ReadPhyMem(&seconds, g->g_AddrSosUpdateInterval, sizeof seconds) != 0)
        return 0;
    return seconds * 1000u;
}
