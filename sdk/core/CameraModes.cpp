// Camera modes: what the FPGA offers of trigger modes and hardware variants.
#include "sdk/core/CCameraBase.h"

namespace {

// FPGA register 28: the capability byte. 160..191 trigger modes of group A, 192 and above groups A
// and B; 5 and 6 name two hardware variants.
constexpr uint16_t kRegCapability = 28;
constexpr uint8_t kTriggerGroupA = 160;
constexpr uint8_t kTriggerGroupsAB = 192;
constexpr uint8_t kVariant5 = 5;
constexpr uint8_t kVariant6 = 6;

}  // namespace

bool CCameraBase::ReadFPGACapability() {
    uint8_t c = 0;  // a closed device leaves no capability
    const bool ok = ReadFPGAReg(kRegCapability, c);
    bCapFlags[kCapTriggerCamera] = c >= kTriggerGroupA;
    bCapFlags[kCapTriggerA] = c >= kTriggerGroupA;
    bCapFlags[kCapTriggerB] = c >= kTriggerGroupsAB;
    if (c == kVariant5) bCapFlags[kCapFPGAVariant5] = 1;
    if (c == kVariant6) bCapFlags[kCapFPGAVariant6] = 1;
    return ok;
}
