// The registration points of the floors above the core, and their stand-ins.

#include "zar_engine.h"

namespace {

CEngineServices* registeredEngine = nullptr;
CDeviceServices* registeredDevices = nullptr;

}  // namespace

CEngineServices& ZarEngine()
{
    static CEngineServices standIn;
    return registeredEngine ? *registeredEngine : standIn;
}

void ZarRegisterEngine(CEngineServices* services) { registeredEngine = services; }

CDeviceServices& ZarDevices()
{
    static CDeviceServices standIn;
    return registeredDevices ? *registeredDevices : standIn;
}

void ZarRegisterDevices(CDeviceServices* services) { registeredDevices = services; }
