// The device bodies' side of the core's board release: what they made for
// a board (the volume optimiser's worker, the board's preview) ends before
// the engine lets go of the board. Registered as the library loads; the
// archive zarapi keeps this unit in every program that links it (the
// anchor below), as the shared library has it.

#include "zar_engine.h"
#include "zar_preview.h"
#include "zar_volume_maintenance.h"

namespace {

class CFrameDeviceServices final : public CDeviceServices {
public:
    void ReleaseBoard(uint32_t board) override
    {
        zarapi::EndVolumeOptimizer();
        zarapi::DestroyBoardPreview(board);
    }
};

CFrameDeviceServices services;

struct Registration {
    Registration() { ZarRegisterDevices(&services); }
} registration;

}  // namespace

// The anchor the archive's link keeps (-u): nothing reads it.
extern "C" const int zar_device_services_anchor = 0;
