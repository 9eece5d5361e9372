// Per-model camera settings in the per-user settings store.
#include "sdk/core/CCameraBase.h"

void CCameraBase::LoadSetting() {}
void CCameraBase::SaveSetting() {}
void CCameraBase::BuildRegKeyName() {}
