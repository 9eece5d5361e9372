// The per-user settings store and the camera settings kept in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/SettingsStore.h"
#include "sdk/core/Log.h"
#include "support/FakeUsb.h"
#include "support/LogCapture.h"
#include "support/TestCamera.h"

namespace {

using namespace orq::test;
using orq::platform::SettingsKey;
using orq::platform::SettingType;
using orq::platform::SettingValue;

namespace fs = std::filesystem;

// The tests go through real files in a temporary user folder: a key is filled and closed, then
// read back through another key or by a camera that loads its settings. The first group checks the
// store alone, including file names, damaged content and two writers. The rest checks how a camera
// corrects what it loads and which names it saves under. This key name is the one the test camera
// uses, so both sides meet in the same file. A fresh folder for each test or case keeps stored
// values from leaking into the next.
constexpr char kKey[] = "SOFTWARE\\Test Camera";

// A missing folder gives an empty list, since the error code takes the place of an exception.
// Directory order is not fixed, so callers compare with lists of one name.
std::vector<std::string> StoreFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(orq::platform::SettingsDir(), ec))
        names.push_back(entry.path().filename().string());
    return names;
}

// Writes past SettingsKey, so the content can be damaged in ways the store itself would not
// produce. The stream is a temporary and is closed by the end of the statement, before the test
// opens the key. A failed ASSERT leaves only this helper, not the calling test.
void WriteRaw(const std::string &key, const std::string &content) {
    ASSERT_TRUE(orq::platform::MakeDirectories(orq::platform::SettingsDir()));
    std::ofstream(orq::platform::SettingsDir() + "/" + orq::platform::EncodeName(key), std::ios::binary) << content;
}

// A key that cannot be opened gives the value of missing, which differs from the numbers the tests
// store.
uint32_t DWordOf(const std::string &key, const std::string &name, uint32_t missing = 0xDEADBEEF) {
    SettingsKey k;
    uint32_t v = missing;
    if (k.Open(key)) k.QueryDWord(name, v);
    return v;
}

// False both when the key does not exist and when it lacks the value.
bool Has(const std::string &key, const std::string &name) {
    SettingsKey k;
    SettingValue v;
    return k.Open(key) && k.Query(name, v);
}

// ---- The store ------------------------------------------------------------------------------

TEST(SettingsNames, EncodeStaysInsideTheFolderAndDecodesBack) {
    const std::string names[] = {"SOFTWARE\\ORQK41MC-Pro", "SOFTWARE\\ORQK22MM Mini", "..", ".", "a/../../b",
                                 "/etc/passwd", "x\ny", "Zoé 100%", "SOFTWARE\\..\\..\\evil"};
    for (const std::string &name : names) {
        const std::string file = orq::platform::EncodeName(name);
        // Without slashes and dots a file name can neither leave the folder nor be "." or "..",
        // whatever the key is called.
        EXPECT_EQ(file.find('/'), std::string::npos) << name;
        EXPECT_EQ(file.find('.'), std::string::npos) << name;
        std::string back;
        ASSERT_TRUE(orq::platform::DecodeName(file, back)) << name;
        EXPECT_EQ(back, name);
    }
    // A backslash becomes %5C and a space %20, in upper-case digits, while letters stay as they
    // are.
    EXPECT_EQ(orq::platform::EncodeName("SOFTWARE\\ORQK22MM Mini"), "SOFTWARE%5CORQK22MM%20Mini");
    std::string out;
    // Besides broken escapes, this refuses spellings the encoder does not produce: %41 stands for
    // a plain "A", and %2f uses a lower-case digit. Accepting them would let two files decode to
    // one key name.
    for (const char *notAName : {"", ".", "..", "a.tmp.12", "a/b", "%2", "%4", "%41", "%2f", "%zz"})
        EXPECT_FALSE(orq::platform::DecodeName(notAName, out)) << notAName;
}

TEST(SettingsStore, KeysLiveInTheUsersConfigFolder) {
    TempUserFolders folders;
    EXPECT_EQ(orq::platform::SettingsDir(), folders.Path() + "/config/orqcamerasdk");
    SettingsKey key;
    EXPECT_FALSE(key.Open("SOFTWARE\\..\\..\\evil"));  // nothing there yet
    ASSERT_TRUE(key.Create("SOFTWARE\\..\\..\\evil"));
    key.SetDWord("Gain", 7);
    ASSERT_TRUE(key.Close());
    // Each dot is written as %2E and each backslash as %5C, so a key that looks like a path up the
    // tree is still a single file in the settings folder.
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{"SOFTWARE%5C%2E%2E%5C%2E%2E%5Cevil"});
    EXPECT_EQ(DWordOf("SOFTWARE\\..\\..\\evil", "Gain"), 7u);
}

TEST(SettingsStore, ValuesKeepTypeAndSize) {
    TempUserFolders folders;
    {
        SettingsKey key;
        ASSERT_TRUE(key.Create(kKey));
        key.SetDWord("Gain", 0x12345678);
        key.SetBinary("FlipRow", "\x01", 1);
        // An empty value is stored as a value of zero bytes, which the query below must find,
        // unlike the name "Missing".
        key.SetBinary("BMPPATH", "", 0);
        ASSERT_TRUE(key.Close());
    }
    SettingsKey key;
    ASSERT_TRUE(key.Open(kKey));
    SettingValue v;
    ASSERT_TRUE(key.Query("Gain", v));
    EXPECT_EQ(v.type, SettingType::DWord);
    // The bytes are kept lowest first: 0x12345678 is stored as 78 56 34 12.
    EXPECT_EQ(v.data, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    ASSERT_TRUE(key.Query("FlipRow", v));
    EXPECT_EQ(v.type, SettingType::Binary);
    EXPECT_EQ(v.data, std::vector<uint8_t>{1});
    ASSERT_TRUE(key.Query("BMPPATH", v));
    EXPECT_TRUE(v.data.empty());
    uint32_t d = 0;
    EXPECT_FALSE(key.QueryDWord("FlipRow", d));  // one byte is no DWORD
    EXPECT_FALSE(key.Query("Missing", v));
}

// A damaged file loses only its damaged lines, and no other key.
TEST(SettingsStore, DamagedFilesLoseOnlyTheirDamagedValues) {
    TempUserFolders folders;
    {
        // A second, intact key in the same folder, to show at the end that the damage stays within
        // one file.
        SettingsKey other;
        ASSERT_TRUE(other.Create("SOFTWARE\\Other"));
        other.SetDWord("Gain", 5);
        ASSERT_TRUE(other.Close());
    }
    // After the header, a line holds the encoded name, the type, the byte count and the data as
    // hexadecimal digits. The last line announces 8 bytes but has 12 digits, which are 6 bytes.
    // FlipRow stands behind the damaged lines, so it survives only if reading goes on after them.
    WriteRaw(kKey,
             "ORQSETTINGS 1\n"
             "Gain dword 4 0A000000\n"
             "Brightness dword 4 0A00\n"        // size and digits disagree
             "Fclk dword 2 0A00\n"              // a DWORD of two bytes
             "Pattern dword 4 0A0000ZZ\n"       // not hexadecimal
             "Bad%2 binary 1 01\n"              // name not encoded
             "\x01\x02\xff garbage\n"
             "FlipRow binary 1 01\n"
             "BMPPATH binary 8 2F746D702F64");  // cut off inside the last line
    SettingsKey key;
    ASSERT_TRUE(key.Open(kKey));
    uint32_t v = 0;
    EXPECT_TRUE(key.QueryDWord("Gain", v));
    // 0A000000 read lowest byte first is 10.
    EXPECT_EQ(v, 10u);
    SettingValue flip;
    EXPECT_TRUE(key.Query("FlipRow", flip));
    for (const char *lost : {"Brightness", "Fclk", "Pattern", "BMPPATH"}) EXPECT_FALSE(key.Query(lost, flip)) << lost;
    key.Close();
    EXPECT_EQ(DWordOf("SOFTWARE\\Other", "Gain"), 5u);

    // Bytes that are no settings file at all read as an empty key.
    WriteRaw(kKey, std::string("\0\xff\x10\n\n\xfe", 6));
    // The open succeeds even though nothing in the file is usable, so a camera with such a file
    // meets an empty key and not a missing one.
    ASSERT_TRUE(key.Open(kKey));
    EXPECT_FALSE(key.QueryDWord("Gain", v));
    key.Close();

    // A file far larger than any key is not read.
    WriteRaw(kKey, std::string(SettingsKey::kMaxFileBytes + 1, '\n'));
    // The file is one byte over the limit and consists of line ends, so its size alone causes the
    // refusal. Here the open itself fails, unlike with the unreadable content above.
    EXPECT_FALSE(key.Open(kKey));
}

// Two keys open on one name (two cameras of one model) keep each other's values.
TEST(SettingsStore, TwoWritersOfOneKeyKeepEachOthersValues) {
    TempUserFolders folders;
    SettingsKey a, b;
    ASSERT_TRUE(a.Create(kKey));
    // Both keys are opened before either has a value, so neither has seen what the other is going
    // to write.
    ASSERT_TRUE(b.Create(kKey));
    a.SetDWord("FPSPercentageUSB3", 80);
    b.SetDWord("FPSPercentageUSB2", 40);
    ASSERT_TRUE(a.Close());
    // The later close must merge its own value into the file. Writing out just what b knows would
    // drop the 80 that a has saved.
    ASSERT_TRUE(b.Close());
    EXPECT_EQ(DWordOf(kKey, "FPSPercentageUSB3"), 80u);
    EXPECT_EQ(DWordOf(kKey, "FPSPercentageUSB2"), 40u);
}

// ---- Loading ----------------------------------------------------------------------------------

// The model's defaults as the test driver sets them, before the settings are loaded.
std::unique_ptr<TestCamera> Loaded() { return std::make_unique<TestCamera>(TestCamera::Options{.loadSettings = true}); }

struct LoadCase {
    const char *name;
    std::function<void(SettingsKey &)> store;  // null: no key at all
    std::function<void(TestCamera &)> check;
};

// Each case fills a key, lets a camera load it and checks the fields. Some limits lie in the cases
// near the end: 0x7FFFFFFF seconds times 1000 does not fit into 32 bits and must still end at
// 60000 ms, and a dark path of 255 bytes is taken whole while one of 256 is ignored, not cut.
TEST(CameraLoadSetting, Rules) {
    const std::vector<LoadCase> cases = {
        {"first run keeps the model's defaults", nullptr,
         [](TestCamera &c) {
             // Without a key the fields keep what the driver set before loading.
             EXPECT_EQ(c.lExpTime, 10000u);
             EXPECT_EQ(c.iGamma, 50);
             EXPECT_EQ(c.iBandwidthPercUSB3, 100);
             EXPECT_EQ(c.iAutoExpMaxMs, 30000);
             EXPECT_FALSE(c.bCutDark);
         }},
        {"exposure capped at 100000 us", [](SettingsKey &k) { k.SetDWord("Exposure", 5000000); },
         [](TestCamera &c) { EXPECT_EQ(c.lExpTime, 100000u); }},
        {"exposure below the cap", [](SettingsKey &k) { k.SetDWord("Exposure", 99999); },
         [](TestCamera &c) { EXPECT_EQ(c.lExpTime, 99999u); }},
        {"older AutoExpMax in seconds", [](SettingsKey &k) { k.SetDWord("AutoExpMax", 20); },
         [](TestCamera &c) { EXPECT_EQ(c.iAutoExpMaxMs, 20000); }},
        {"AutoExpMaxMs wins over AutoExpMax",
         [](SettingsKey &k) {
             // Alone, this would give 20 * 1000 = 20000 ms; the value in milliseconds has to
             // replace it.
             k.SetDWord("AutoExpMax", 20);
             k.SetDWord("AutoExpMaxMs", 1500);
         },
         [](TestCamera &c) { EXPECT_EQ(c.iAutoExpMaxMs, 1500); }},
        {"missing cooler power reads as 0", [](SettingsKey &k) { k.SetDWord("Gain", 3); },
         [](TestCamera &c) {
             // The key exists but holds nothing except Gain, so this is a missing value and not a
             // missing key.
             EXPECT_EQ(c.fCoolerPower, 0.0f);
             EXPECT_EQ(c.iGain, 3);
         }},
        {"negative numbers", [](SettingsKey &k) { k.SetDWord("TargetTemp", static_cast<uint32_t>(-15)); },
         [](TestCamera &c) { EXPECT_EQ(c.iTargetTemp, -15); }},
        {"values of another size are left alone",
         [](SettingsKey &k) {
             // Each value has the wrong size for its field: one byte for a number, four for a
             // switch, two for the exposure. None of them may be read in part or padded.
             k.SetBinary("Gain", "\x05", 1);
             k.SetDWord("FlipRow", 1);
             k.SetBinary("Exposure", "\x01\x02", 2);
         },
         [](TestCamera &c) {
             EXPECT_EQ(c.iGain, 0);
             EXPECT_FALSE(c.bFlipRow);
             EXPECT_EQ(c.lExpTime, 10000u);
         }},
        {"automatic-exposure values brought into their controls' ranges",
         [](SettingsKey &k) {
             k.SetDWord("AutoGainMax", 0xFFFFFFFF);
             k.SetDWord("AutoExpMaxMs", 0xFFFFFFFF);
             k.SetDWord("DestBrightness", 0x80000000);
         },
         [](TestCamera &c) {
             // The stored numbers are taken as signed. 0xFFFFFFFF is -1, which rises to the lower
             // limits 0 and 1, and 0x80000000 is the smallest 32-bit number, which rises to 50.
             EXPECT_EQ(c.iAutoGainMax, 0);
             EXPECT_EQ(c.iAutoExpMaxMs, 1);
             EXPECT_EQ(c.iTargetBrightness, 50);
         }},
        {"every loaded control within its range",
         [](SettingsKey &k) {
             k.SetDWord("Exposure", 5);
             k.SetDWord("Gain", 100000);
             k.SetDWord("Brightness", static_cast<uint32_t>(-5));
             k.SetDWord("WB_Red", 500);
             k.SetDWord("WB_Blue", 0);
             k.SetDWord("FPSPercentageUSB3", 7);
             k.SetDWord("FPSPercentageUSB2", 1000);
             k.SetDWord("TargetTemp", static_cast<uint32_t>(-100));
             k.SetDWord("CoolPowerPctg", 300);
             k.SetDWord("OverCLKPerc", 99);
             k.SetDWord("AutoGainMax", 700);
             k.SetDWord("DestBrightness", 161);
         },
         [](TestCamera &c) {
             // Every value stored above lies outside its range and moves to the nearer end:
             // exposure 5 rises to 32, gain 100000 falls to 600, and the target temperature -100
             // rises to -40.
             EXPECT_EQ(c.lExpTime, 32u);
             EXPECT_EQ(c.iGain, 600);
             EXPECT_EQ(c.iOffset, 0);
             EXPECT_EQ(c.iWB_R, 99);
             EXPECT_EQ(c.iWB_B, 1);
             // The two stored percentages go to different fields: the USB 3 value 7 rises to 40
             // here, and the USB 2 value 1000 falls to 100 in iBandwidthPerc.
             EXPECT_EQ(c.iBandwidthPercUSB3, 40);
             EXPECT_EQ(c.iBandwidthPerc, 100);
             EXPECT_EQ(c.iTargetTemp, -40);
             EXPECT_EQ(c.fCoolerPower, 100.0f);
             EXPECT_EQ(c.iOverclock, 30);
             EXPECT_EQ(c.iAutoGainMax, 600);
             // 161 is just one above the upper end.
             EXPECT_EQ(c.iTargetBrightness, 160);
         }},
        {"older AutoExpMax beyond the range", [](SettingsKey &k) { k.SetDWord("AutoExpMax", 0x7FFFFFFF); },
         [](TestCamera &c) { EXPECT_EQ(c.iAutoExpMaxMs, 60000); }},
        {"hardware bin cleared on a model that cannot bin in hardware",
         [](SettingsKey &k) { k.SetBinary("HardwareBin", "\x01", 1); },
         [](TestCamera &c) { EXPECT_FALSE(c.bHardwareBin); }},
        {"empty dark path", [](SettingsKey &k) { k.SetBinary("BMPPATH", "", 0); },
         [](TestCamera &c) { EXPECT_STREQ(c.szDarkPath, ""); }},
        {"dark path of 255 bytes", [](SettingsKey &k) { k.SetBinary("BMPPATH", std::string(255, 'p').data(), 255); },
         [](TestCamera &c) { EXPECT_EQ(std::string(c.szDarkPath), std::string(255, 'p')); }},
        {"dark path longer than 255 bytes is left alone",
         [](SettingsKey &k) { k.SetBinary("BMPPATH", std::string(256, 'p').data(), 256); },
         [](TestCamera &c) { EXPECT_STREQ(c.szDarkPath, ""); }},
    };
    for (const LoadCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        TempUserFolders folders;
        // With no function there is not even a file, as on a user's first run.
        if (tc.store) {
            SettingsKey key;
            ASSERT_TRUE(key.Create(kKey));
            tc.store(key);
            ASSERT_TRUE(key.Close());
        }
        // Has to exist before the camera, which loads its settings while it is being created.
        LogCapture log;
        auto camera = Loaded();
        // The log line appears exactly when there was a key to load.
        EXPECT_EQ(log.Contains("[CCameraBase::LoadSetting]: LoadSetting"), tc.store != nullptr);
        tc.check(*camera);
    }
}

// A saved log switch turns the log on, never off.
TEST(CameraLoadSetting, DebugPrintSwitchesTheLogOnOnly) {
    for (bool saved : {false, true})
        for (bool wasOn : {false, true}) {
            TempUserFolders folders;
            {
                SettingsKey key;
                ASSERT_TRUE(key.Create(kKey));
                const uint8_t b = saved;
                key.SetBinary("DebugPrint", &b, 1);
                ASSERT_TRUE(key.Close());
            }
            // Sets the state the log switch has before the load, so that the four passes cover
            // each pair of earlier and saved state.
            LogCapture log(wasOn);
            auto camera = Loaded();
            // The camera's own field follows the saved value even where the log stays on: saved
            // false with the log on gives false here and true below.
            EXPECT_EQ(camera->bDebugLog, saved);
            EXPECT_EQ(orq::LogIsEnabled(), wasOn || saved) << saved << wasOn;
        }
}

// With dark subtraction on (saved, or the model's default), the region becomes the full sensor at
// bin 1 before the dark file is read.
TEST(CameraLoadSetting, CutDarkSwitchesToTheFullFrame) {
    for (bool fromStore : {true, false}) {
        TempUserFolders folders;
        // Built without loading, so that a small region at bin 2 can be set first and the change
        // by LoadSetting is visible.
        TestCamera camera;
        camera.iWidth = 16;
        camera.iHeight = 12;
        camera.iBin = 2;
        if (fromStore) {
            SettingsKey key;
            ASSERT_TRUE(key.Create(kKey));
            key.SetBinary("CutDark", "\x01", 1);
            // Twelve bytes are the characters of the path without the terminating zero. The region
            // must change to the full frame whether or not the dark file can be read.
            key.SetBinary("BMPPATH", "/no/dark.bmp", 12);
            ASSERT_TRUE(key.Close());
        } else {
            camera.bCutDark = true;
        }
        // In the second pass the folder holds no key, so the switch must also happen when dark
        // subtraction comes from the model's default.
        camera.LoadSetting();
        EXPECT_EQ(camera.iWidth, 64) << fromStore;
        EXPECT_EQ(camera.iHeight, 48) << fromStore;
        EXPECT_EQ(camera.iBin, 1) << fromStore;
        if (fromStore) {
            EXPECT_STREQ(camera.szDarkPath, "/no/dark.bmp");
        }
    }
    TempUserFolders folders;
    TestCamera camera;
    camera.iWidth = 16;
    camera.LoadSetting();
    EXPECT_EQ(camera.iWidth, 16);  // off: the region stays
}

// An 8-bit BMP of the test sensor (64 x 48), every pixel 9.
std::string DarkBmp() {
    // The pixels start behind the 14-byte file header and the 40-byte info header. A row of 64
    // bytes is a multiple of four and needs no padding, so the file has 54 + 64 * 48 = 3126 bytes.
    constexpr uint32_t kOffset = 54, kW = 64, kH = 48;
    std::string f(kOffset + kW * kH, '\x09');
    // Writes the number lowest byte first, as BMP headers need it, whatever the byte order of the
    // host.
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put(2, static_cast<uint32_t>(f.size()), 4);
    put(6, 0, 4);
    put(10, kOffset, 4);
    put(14, 40, 4);
    put(18, kW, 4);
    put(22, kH, 4);
    put(26, 1, 2);
    put(28, 8, 2);
    // The string was filled with 9, so the header fields not set above have to be cleared or they
    // would be read as numbers.
    std::fill(f.begin() + 30, f.begin() + kOffset, '\0');  // no compression, no palette
    return f;
}

TEST(CameraLoadSetting, SavedDarkFrameIsLoaded) {
    TempUserFolders folders;
    const std::string path = folders.Path() + "/dark.bmp";
    std::ofstream(path, std::ios::binary) << DarkBmp();
    {
        SettingsKey key;
        ASSERT_TRUE(key.Create(kKey));
        key.SetBinary("CutDark", "\x01", 1);
        key.SetBinary("BMPPATH", path.data(), path.size());
        ASSERT_TRUE(key.Close());
    }
    auto camera = Loaded();
    EXPECT_TRUE(camera->bCutDark);
    // The saved switch and path alone do not prove that the file was read; the frame has to be
    // there as well.
    EXPECT_TRUE(camera->pDarkFull);
    EXPECT_STREQ(camera->szDarkPath, path.c_str());
}

// ---- Saving -----------------------------------------------------------------------------------

TEST(CameraSaveSetting, BandwidthUnderTheHostTypesName) {
    for (bool usb3 : {true, false}) {
        TempUserFolders folders;
        {
            SettingsKey key;
            ASSERT_TRUE(key.Create(kKey));
            // Both names hold a value beforehand, so the test can tell the one that is rewritten
            // from the one that is kept.
            key.SetDWord("FPSPercentageUSB3", 90);
            key.SetDWord("FPSPercentageUSB2", 30);
            ASSERT_TRUE(key.Close());
        }
        TestCamera camera;
        camera.bUSB3Host = usb3;
        camera.iBandwidthPerc = 55;
        LogCapture log;
        camera.SaveSetting();
        EXPECT_TRUE(log.Contains("[CCameraBase::SaveSetting]: save REG"));
        // On a USB 3 host 55 replaces the 90 and the 30 stays; on a USB 2 host the 90 stays and 55
        // replaces the 30.
        EXPECT_EQ(DWordOf(kKey, "FPSPercentageUSB3"), usb3 ? 55u : 90u);
        EXPECT_EQ(DWordOf(kKey, "FPSPercentageUSB2"), usb3 ? 30u : 55u);
    }
}

TEST(CameraSaveSetting, CoolerPowerTruncatedAndAutoExpMaxNeverWritten) {
    TempUserFolders folders;
    {
        SettingsKey key;
        ASSERT_TRUE(key.Create(kKey));
        // Only the older name is stored, in seconds. The load turns it into 20000 ms, and the save
        // puts that under AutoExpMaxMs.
        key.SetDWord("AutoExpMax", 20);
        ASSERT_TRUE(key.Close());
    }
    auto camera = Loaded();
    camera->fCoolerPower = 45.7f;
    camera->SaveSetting();
    // 45.7 is cut to 45; rounding would give 46.
    EXPECT_EQ(DWordOf(kKey, "CoolPowerPctg"), 45u);
    EXPECT_EQ(DWordOf(kKey, "AutoExpMaxMs"), 20000u);
    EXPECT_EQ(DWordOf(kKey, "AutoExpMax"), 20u);  // left as it was, never rewritten
    SettingsKey key;
    ASSERT_TRUE(key.Open(kKey));
    SettingValue path;
    ASSERT_TRUE(key.Query("BMPPATH", path));
    EXPECT_TRUE(path.data.empty());  // the path's characters only, no terminating zero
}

TEST(CameraSaveSetting, UnwritableStoreIsSkippedSilently) {
    TempUserFolders folders;
    // A plain file occupies the name of the config folder, so the settings folder below it cannot
    // be created.
    std::ofstream(folders.Path() + "/config") << "a file where the folder should be";
    TestCamera camera;
    LogCapture log;
    camera.SaveSetting();
    // The line is logged only once the key is available, so its absence shows that the save ended
    // early.
    EXPECT_FALSE(log.Contains("save REG"));
    EXPECT_FALSE(Has(kKey, "Gain"));
}

// Every value written by one camera comes back in the next camera of the model.
TEST(CameraSettings, RoundTripOfEveryValue) {
    TempUserFolders folders;
    TestCamera a;
    // Decides which name the 77 below is saved under, and therefore that it comes back in
    // iBandwidthPercUSB3.
    a.bUSB3Host = true;
    a.lExpTime = 54321;
    a.iGain = 123;
    a.iOffset = 17;
    a.iCMOSClk = 20000;
    a.iBandwidthPerc = 77;
    // The fraction does not survive the save: 33.9 is stored as 33 and comes back as 33.0.
    a.fCoolerPower = 33.9f;
    a.iTargetTemp = -12;
    a.iOverclock = 9;
    a.iPattern = 4;
    a.iAutoGainMax = 250;
    a.iAutoExpMaxMs = 12000;
    a.iTargetBrightness = 140;
    a.iWB_R = 61;
    a.iWB_B = 88;
    a.bAutoBL = true;
    a.byOO = 1;
    a.byEE = 1;
    a.byOE = 1;
    a.byEO = 1;
    a.bFlipRow = true;
    a.bFlipColumn = true;
    a.bAutoBandwidth = true;
    a.bAutoExp = true;
    a.bAutoGain = true;
    a.bAutoWB = true;
    a.bRawOutput = true;
    a.bHighSpeed = true;
    a.bHPC = true;
    a.bHardwareBin = true;
    a.bDebugLog = true;
    a.bCutDark = true;
    std::strcpy(a.szDarkPath, "/home/user/darks/dark 1.bmp");
    a.SaveSetting();
    {
        SettingsKey key;
        ASSERT_TRUE(key.Open(kKey));
        SettingValue cutDark;
        // CutDark is checked in the store itself. The second camera is asked for its effect
        // instead, the return to bin 1.
        ASSERT_TRUE(key.Query("CutDark", cutDark));
        EXPECT_EQ(cutDark.data, std::vector<uint8_t>{1});
    }

    LogCapture log(false);  // the saved log switch turns the log on; LogCapture restores it
    // A model on which every saved value is in range, hardware bin and pattern included.
    auto b = std::make_unique<TestCamera>(TestCamera::Options{.loadSettings = true, .hardwareBin = true});
    EXPECT_EQ(b->lExpTime, 54321u);
    EXPECT_EQ(b->iGain, 123);
    EXPECT_EQ(b->iOffset, 17);
    EXPECT_EQ(b->iCMOSClk, 20000);
    EXPECT_EQ(b->iBandwidthPercUSB3, 77);
    EXPECT_EQ(b->fCoolerPower, 33.0f);
    EXPECT_EQ(b->iTargetTemp, -12);
    EXPECT_EQ(b->iOverclock, 9);
    EXPECT_EQ(b->iPattern, 4);
    EXPECT_EQ(b->iAutoGainMax, 250);
    EXPECT_EQ(b->iAutoExpMaxMs, 12000);
    EXPECT_EQ(b->iTargetBrightness, 140);
    EXPECT_EQ(b->iWB_R, 61);
    EXPECT_EQ(b->iWB_B, 88);
    // Pointers are used because an atomic cannot be copied into the list.
    for (const std::atomic<bool> *flag : {&b->bAutoBL, &b->bFlipRow, &b->bFlipColumn, &b->bAutoBandwidth, &b->bAutoExp,
                                          &b->bAutoGain, &b->bAutoWB, &b->bRawOutput, &b->bHighSpeed, &b->bHPC,
                                          &b->bHardwareBin, &b->bDebugLog})
        EXPECT_TRUE(flag->load());
    for (const std::atomic<uint8_t> *flag : {&b->byOO, &b->byEE, &b->byOE, &b->byEO}) EXPECT_EQ(flag->load(), 1);
    EXPECT_STREQ(b->szDarkPath, "/home/user/darks/dark 1.bmp");
    EXPECT_EQ(b->iBin, 1);  // dark subtraction was on: full frame for the dark file
    // All values share the model's one file, and the save leaves no other file behind in the
    // folder.
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{"SOFTWARE%5CTest%20Camera"});
}

}  // namespace
