// The frame marks of the ORQK07 FX3 re-editions live with those of ORQK15 in OwnFx3Frames.h.
#pragma once

#include "sdk/models/ownframe/OwnFx3Frames.h"
