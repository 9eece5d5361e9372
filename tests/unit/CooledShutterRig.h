// A driver object of an ORQK12 or ORQK13 class opened directly on a simulated camera, with the
// family state of the object, and the names of the shared rigs their tests use.
#pragma once

#include <string>

#include "sdk/models/cooled/K12Camera.h"
#include "sdk/models/cooled/K13Camera.h"
#include "sdk/models/cooled/ShutterSimGeometry.h"
#include "support/LogCapture.h"
#include "tests/unit/ApiPatternRig.h"
#include "tests/unit/CooledDriverRig.h"

namespace orq::cooled::test {

using orq::test::ApiRig;
using orq::test::Deadline;
using orq::test::LogCapture;
using orq::test::Shot;

template <class State, State *(*StateOf)(CCameraBase *), void (*Install)()>
class ShutterRig : public CooledDriverRig {
public:
    explicit ShutterRig(const std::string &className, bool usb3 = true)
        : CooledDriverRig(className, Install, usb3), state(StateOf(cam.get())) {}
    // InitCamera and the full frame at bin 1, as the exported initialisation does.
    bool Init() {
        return cam->InitCamera() && cam->SetResolution(cam->iMaxWidth, cam->iMaxHeight, 1, 0);
    }

    State *state;
};

using K12Rig = ShutterRig<K12State, &K12StateOf, &InstallK12SimGeometry>;
using K13Rig = ShutterRig<K13State, &K13StateOf, &InstallK13SimGeometry>;

}  // namespace orq::cooled::test
