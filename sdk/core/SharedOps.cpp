// Slot bodies that driver classes of several families share.
#include "sdk/core/CCameraBase.h"

int CCameraBase::GetGain(bool *autoOut) {
    if (autoOut) *autoOut = bAutoGain;
    return iGain;
}
