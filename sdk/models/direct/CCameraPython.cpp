/*
 * Keeps the sensor's register programming as constant tables of steps and plays a table, in order,
 * through the camera's sensor-register writers. RunPythonSequence is the one interpreter; the
 * class's methods only choose what it plays, so a change to the programming is a change to a
 * table. A readout load is two tables, a common head and then one of two tails that place their
 * blocks behind the head's. The block offsets are computed from the array sizes, and the
 * assertions stop the build when a length changes.
 */
#include "sdk/models/direct/CCameraPython.h"

namespace orq::direct {

namespace {

// Bits lo to hi are inclusive and the value is counted from bit lo: F(32, 12, 14, 2) puts 2 into
// the three bits 12-14, which is 0x2000 in the register.
constexpr PythonStep F(uint16_t reg, uint8_t lo, uint8_t hi, uint16_t value) {
    return {PythonStep::Bits, reg, lo, hi, value};
}
constexpr PythonStep B(uint16_t reg, uint8_t bit, uint16_t value) { return F(reg, bit, bit, value); }
constexpr PythonStep W(uint16_t reg, uint16_t value) { return {PythonStep::Whole, reg, 0, 0, value}; }
// The step only views the words, so the array behind it must outlive the step; the arrays passed
// here are namespace constants.
constexpr PythonStep Block(uint16_t reg, std::span<const uint16_t> words) {
    return {PythonStep::Words, reg, 0, 0, 0, words};
}

// Bits 12-14 of register 32 are written twice, first 0 and then 2. Merging or sorting steps by
// register would lose that intermediate 0.
constexpr PythonStep kStartup1[] = {
    B(2, 0, 0),        B(2, 1, 0),         B(32, 3, 0),       B(32, 2, 1),       F(32, 12, 14, 0),
    F(32, 12, 14, 2),  F(32, 4, 5, 0),     B(20, 0, 0),       F(17, 13, 14, 1),  F(17, 8, 12, 1),
    F(17, 0, 7, 19),   F(26, 0, 7, 128),   F(26, 8, 10, 2),   F(26, 12, 14, 2),  F(27, 0, 7, 45),
    F(27, 8, 15, 61),  F(8, 0, 3, 0),      F(8, 4, 7, 0),     B(16, 2, 0),       B(16, 0, 1),
    B(16, 1, 1),
};
// Catches a step dropped or added by accident; it says nothing about the values.
static_assert(std::size(kStartup1) == 21);

constexpr PythonStep kStartup2[] = {F(9, 0, 3, 0), B(32, 1, 1), B(34, 0, 1), B(128, 15, 0)};

// Registers such as 129 and 211 are visited several times, each visit setting other bits, so the
// steps for one register can't be replaced by a whole write without knowing the bits none of them
// touches.
constexpr PythonStep kStartup3[] = {
    B(65, 0, 1),       B(129, 13, 0),      F(211, 4, 6, 4),   B(192, 15, 0),     F(194, 6, 7, 0),
    W(197, 1),         F(224, 0, 3, 2),    F(224, 4, 7, 0),   F(129, 1, 9, 0),   B(129, 0, 1),
    B(211, 3, 1),      F(207, 0, 7, 0),    B(129, 15, 1),     F(128, 0, 7, 20),  F(128, 8, 10, 7),
    F(128, 11, 14, 8), F(204, 0, 4, 3),    F(204, 5, 12, 15), F(41, 8, 10, 0),   F(41, 11, 12, 1),
    F(42, 4, 6, 1),    B(211, 1, 0),       B(215, 1, 1),      B(215, 2, 1),      B(215, 3, 1),
    B(215, 4, 1),      B(215, 9, 0),       B(215, 11, 0),     B(215, 12, 1),     B(227, 4, 0),
    B(43, 1, 0),       B(43, 2, 0),        B(43, 3, 1),       B(43, 0, 0),       F(70, 0, 3, 1),
    F(70, 4, 7, 1),    F(70, 8, 11, 1),    F(70, 12, 15, 1),  F(67, 0, 3, 5),    F(67, 4, 7, 6),
    F(67, 8, 11, 6),   F(67, 12, 15, 0),   F(66, 0, 3, 6),    F(66, 4, 7, 12),   F(68, 0, 3, 5),
    B(194, 9, 1),      F(192, 11, 13, 1),
};
static_assert(std::size(kStartup3) == 47);

constexpr PythonStep kStartup4[] = {
    B(32, 0, 1),  F(10, 0, 3, 0), F(10, 4, 7, 0), F(10, 8, 11, 0), B(64, 0, 1),
    B(72, 0, 1),  B(72, 1, 1),    B(72, 2, 1),    B(42, 0, 1),     B(42, 1, 1),
    B(40, 0, 1),  B(40, 1, 1),    B(40, 2, 0),    B(48, 0, 1),     F(112, 0, 2, 7),
};
static_assert(std::size(kStartup4) == 15);

// One step for register 192, then the same 15 fields as kStartup4 in the same order, not reversed.
// Bit 2 of register 40 is 0 in both tables. A field added to one table needs its counterpart in
// the other.
constexpr PythonStep kShutdown[] = {
    B(192, 0, 0), B(32, 0, 0),  F(10, 0, 3, 9), F(10, 4, 7, 9), F(10, 8, 11, 9), B(64, 0, 0),
    B(72, 0, 0),  B(72, 1, 0),  B(72, 2, 0),    B(42, 0, 0),    B(42, 1, 0),     B(40, 0, 0),
    B(40, 1, 0),  B(40, 2, 0),  B(48, 0, 0),    F(112, 0, 2, 0),
};
static_assert(std::size(kShutdown) == 16);

// ---- Readout programs ---------------------------------------------------------------------------
// Five blocks of words from register 384; each block's offset from 384 goes to a 7-bit field.
constexpr uint16_t kProgramBase = 384;

constexpr uint16_t kBlock0[] = {0xC800, 0xFB1F, 0xFB1F, 0xFB12, 0xF903, 0xF802, 0xF30F, 0xF30F, 0xF30F, 0xF30A, 0xF101,
                                0xF00A, 0xF24B, 0xF226, 0xF001, 0xF402, 0xF001, 0xF402, 0xF001, 0xF401, 0xF007, 0xF20F,
                                0xF20F, 0xF202, 0xF006, 0xEC02, 0xE801, 0xEC02, 0xE801, 0xEC02, 0xC801, 0xC800};
constexpr uint16_t kBlock1[] = {0xC800, 0xCC02, 0xC801, 0xCC02, 0xC801, 0xCC02, 0xC805, 0xC800};
constexpr uint16_t kBlock2[] = {0x0030, 0x2076, 0x2071, 0x0071, 0x107F, 0x1072, 0x1074, 0x0076, 0x0031,
                                0x21BB, 0x20B1, 0x00B1, 0x10BF, 0x10B2, 0x10B4, 0x00B1, 0x0030};
constexpr uint16_t kBlock3[] = {0x0030, 0x217B, 0x2071, 0x2071, 0x0071, 0x107F, 0x1072, 0x1074, 0x0076,
                                0x0031, 0x20B6, 0x00B1, 0x10BF, 0x10B2, 0x10B4, 0x00B1, 0x0030};
constexpr uint16_t kBlock4[] = {0x0030, 0x20F3, 0x2071, 0x0071, 0x0179, 0x0078, 0x1074, 0x0076, 0x0031,
                                0x21BD, 0x20B1, 0x00B1, 0x10BF, 0x10B2, 0x10B4, 0x00B1, 0x0030};
// The high-speed blocks are longer than their normal counterparts (18, 19 and 18 words against 17
// each), so blocks 3 and 4 start at other offsets.
constexpr uint16_t kBlock2HS[] = {0x0030, 0x207C, 0x2071, 0x0074, 0x107F, 0x1072, 0x1074, 0x0076, 0x0031,
                                  0x21BB, 0x20B1, 0x20B1, 0x00B1, 0x10BF, 0x10B2, 0x10B4, 0x00B1, 0x0030};
constexpr uint16_t kBlock3HS[] = {0x0030, 0x217B, 0x2071, 0x2071, 0x0074, 0x107F, 0x1072, 0x1074, 0x0076, 0x0031,
                                  0x20BB, 0x20B1, 0x20B1, 0x00B1, 0x10BF, 0x10B2, 0x10B4, 0x00B1, 0x0030};
constexpr uint16_t kBlock4HS[] = {0x0030, 0x207C, 0x2071, 0x0073, 0x017A, 0x0078, 0x1074, 0x0076, 0x0031,
                                  0x21BB, 0x20B1, 0x20B1, 0x00B1, 0x10BF, 0x10B2, 0x10B4, 0x00B1, 0x0030};

// Each offset is the previous one plus the previous block's length: 32 words in block 0 and 8 in
// block 1 put block 2 at 40.
constexpr uint16_t kOff1 = std::size(kBlock0), kOff2 = kOff1 + std::size(kBlock1);
constexpr uint16_t kOff3 = kOff2 + std::size(kBlock2), kOff4 = kOff3 + std::size(kBlock3);
// Blocks 0 to 2 start at the same place in both programs, so the high-speed chain branches off at
// kOff2: 40 + 18 = 58, then 58 + 19 = 77.
constexpr uint16_t kOff3HS = kOff2 + std::size(kBlock2HS), kOff4HS = kOff3HS + std::size(kBlock3HS);
// The offsets go into 7-bit fields, so none may exceed 127; the highest here is 77.
static_assert(kOff1 == 32 && kOff2 == 40 && kOff3 == 57 && kOff4 == 74 && kOff3HS == 58 && kOff4HS == 77);

// Output off, the readout set-up, blocks 0 and 1 (the same in both programs).
constexpr PythonStep kProgramHead[] = {
    B(192, 0, 0),      B(192, 1, 0),      B(194, 0, 0),      B(194, 1, 0),     F(42, 12, 15, 4),
    B(43, 0, 0),       F(42, 8, 10, 1),   F(42, 4, 6, 1),    F(43, 4, 6, 0),   F(72, 4, 6, 1),
    F(72, 8, 10, 0),   F(72, 12, 14, 0),  B(215, 10, 0),     F(41, 0, 3, 15),  F(65, 12, 15, 3),
    Block(kProgramBase, kBlock0),         F(216, 0, 6, 0),
    Block(kProgramBase + kOff1, kBlock1), F(219, 0, 6, kOff1),
};

// Register 220 carries two offsets, block 2 in bits 0-6 and block 3 in bits 8-14, while block 4's
// offset goes to both 221 and 222. This program ends at register 474; loaded after the high-speed
// one, it leaves that program's last four words in 475-478, where no offset points.
constexpr PythonStep kProgramNormal[] = {
    B(192, 2, 0),  B(192, 3, 0),  F(204, 0, 4, 3),  F(65, 4, 7, 8),
    Block(kProgramBase + kOff2, kBlock2), F(220, 0, 6, kOff2),
    Block(kProgramBase + kOff3, kBlock3), F(220, 8, 14, kOff3),
    Block(kProgramBase + kOff4, kBlock4), F(221, 0, 6, kOff4), F(222, 0, 6, kOff4),
};

// Sets the same fields as kProgramNormal with other values, so either program can be loaded over
// the other without a reset of these fields.
constexpr PythonStep kProgramHS[] = {
    B(192, 2, 1),  B(192, 3, 1),  F(204, 0, 4, 1),  F(65, 4, 7, 2),
    Block(kProgramBase + kOff2, kBlock2HS), F(220, 0, 6, kOff2),
    Block(kProgramBase + kOff3HS, kBlock3HS), F(220, 8, 14, kOff3HS),
    Block(kProgramBase + kOff4HS, kBlock4HS), F(221, 0, 6, kOff4HS), F(222, 0, 6, kOff4HS),
};

}  // namespace

// An empty sequence writes nothing. Steps must run strictly in table order, since later steps may
// set a field again.
void RunPythonSequence(CCameraBase &cam, PythonSequence steps) {
    for (const PythonStep &s : steps) {
        switch (s.kind) {
        case PythonStep::Bits:
            cam.WriteSensorRegBits(s.reg, s.lo, s.hi, s.value);
            break;
        case PythonStep::Whole:
            cam.WriteSensorReg16(s.reg, s.value);
            break;
        case PythonStep::Words:
            // Consecutive words go to consecutive registers: block 2 starts at 384 + 40, so its
            // first word lands in register 424 and its second in 425.
            for (size_t i = 0; i < s.words.size(); ++i)
                cam.WriteSensorReg16(static_cast<uint16_t>(s.reg + i), s.words[i]);
            break;
        }
    }
}

}  // namespace orq::direct

using orq::direct::PythonSequence;
using orq::direct::RunPythonSequence;

// A number outside 1 to 4 gives an empty sequence, which runs as no writes at all. The views refer
// to constant tables and stay valid for the whole run of the program.
PythonSequence CCameraPython::Startup(int n) {
    switch (n) {
    case 1: return orq::direct::kStartup1;
    case 2: return orq::direct::kStartup2;
    case 3: return orq::direct::kStartup3;
    case 4: return orq::direct::kStartup4;
    default: return {};
    }
}
PythonSequence CCameraPython::Shutdown() { return orq::direct::kShutdown; }

void CCameraPython::SensorStartup1() { RunPythonSequence(*this, Startup(1)); }
void CCameraPython::SensorStartup2() { RunPythonSequence(*this, Startup(2)); }
void CCameraPython::SensorStartup3() { RunPythonSequence(*this, Startup(3)); }
void CCameraPython::SensorStartup4() { RunPythonSequence(*this, Startup(4)); }
void CCameraPython::SensorShutdown() { RunPythonSequence(*this, Shutdown()); }

// The head goes first: it switches the output off before program words are replaced, and loads the
// two blocks that the tail's offsets assume in front of it.
void CCameraPython::LoadReadoutProgram() {
    RunPythonSequence(*this, orq::direct::kProgramHead);
    RunPythonSequence(*this, orq::direct::kProgramNormal);
}

void CCameraPython::LoadReadoutProgramHS() {
    RunPythonSequence(*this, orq::direct::kProgramHead);
    RunPythonSequence(*this, orq::direct::kProgramHS);
}
