// The control table, the camera's control list, control values and the camera property record.
#include "sdk/core/CCameraBase.h"

bool CCameraBase::SetGamma(int gamma) {
    iGamma = gamma;
    return true;
}
int CCameraBase::GetGamma() { return iGamma; }
int CCameraBase::SetControlValue(int, int32_t, bool) { return BadControlType; }
int CCameraBase::GetControlValue(int, int32_t *, int32_t *) { return BadControlType; }
bool CCameraBase::FillControlCaps(ORQControlCaps *, int) { return false; }
int CCameraBase::BuildControlList() { return iControlCount; }
void CCameraBase::FillCameraProperty(ORQCameraInfo *) {}
