// Download items: loading, the failed load that keeps an item whole, reloads as new buffers, and the queries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/loger.h"
#include "station/download_thread.h"
#include "tests/station/station_fixture.h"

using namespace station_test;
using std::chrono::milliseconds;

namespace {

class DownloadParamTest : public StationDirTest {
protected:
    // An item made by hand (no file), appended to the live list.
    std::shared_ptr<CDownloadParam> Put(const std::string& name, bool enable, uint32_t addr = 0, uint8_t format = 0,
                                        const std::string& path = "", int bootType = BOOT_IMAGE_NONE)
    {
        auto item = CDownloadParam::Create();
        item->m_bEnable = enable;
        item->m_strName = name;
        item->m_strPath = path;
        item->m_nAddr = addr;
        // The size is set to the address plus one so size answers can be told apart from address
        // answers. For example, address 0x2000 gives size 0x2001.
        item->m_nSize = addr + 1;
        item->m_bFormat = format;
        item->m_nBootType = bootType;
        // The live list is read, extended and set back as a whole. The returned pointer still
        // refers to the stored item, so a test can change its fields afterwards, as the boot test
        // does with m_bootInfo.length.
        DownloadParamList list = GetDownloadParams();
        list.push_back(item);
        SetDownloadParams(std::move(list));
        return item;
    }
};

TEST_F(DownloadParamTest, EmptyListAnswersNoMatchEverywhere)
{
    // With no items, each lookup gives its no-match answer: null, 0, an empty string or false.
    // SetParamEnabled also reports false because no name matched. IsBootOnly and IsEfuseOnly still
    // answer true, since no item stands against them.
    EXPECT_EQ(CDownloadThread::GetBootInfo(1), nullptr);
    EXPECT_EQ(CDownloadThread::GetParamAddr("App"), 0u);
    EXPECT_EQ(CDownloadThread::GetParamSize("App"), 0u);
    EXPECT_EQ(CDownloadThread::GetBootFormat(), 0);
    EXPECT_EQ(CDownloadThread::GetParamFormat("FAT"), 0);
    EXPECT_FALSE(CDownloadThread::IsParamEnabled("Boot"));
    EXPECT_FALSE(CDownloadThread::SetParamEnabled(true, "Boot"));
    EXPECT_EQ(CDownloadThread::GetParamPath("Boot"), "");
    EXPECT_TRUE(CDownloadThread::IsBootOnly());
    EXPECT_TRUE(CDownloadThread::IsEfuseOnly());
    EXPECT_FALSE(CDownloadThread::IsBootSigned());
    EXPECT_FALSE(CDownloadThread::ReLoadBinFile("/nowhere/app.bin"));
    EXPECT_EQ(CDownloadThread::GetMCUName(), "");
    // The MCU name comes from the scatter info, not from the item list, so it changes only after
    // SetScatterInfo.
    SetScatterInfo("1913B", "P");
    EXPECT_EQ(CDownloadThread::GetMCUName(), "1913B");
}

TEST_F(DownloadParamTest, QueriesNeedingEnabledSkipADisabledItemOthersStopAtIt)
{
    // Both items have the same name apart from case, and the lookups below use "APP", "App" and
    // "aPP" alike. The first item is disabled, with format 1 at 0x1000. The second is enabled at
    // 0x2000.
    Put("App", false, 0x1000, 1, "/first/app.bin");
    Put("app", true, 0x2000, 0, "/second/app.bin");

    // Address and size need an enabled item, so they pass over the disabled first one.
    // IsParamEnabled, GetParamPath and GetParamFormat stop at the first name match whatever its
    // state.
    EXPECT_EQ(CDownloadThread::GetParamAddr("APP"), 0x2000u) << "needs enabled: goes on to the second";
    EXPECT_EQ(CDownloadThread::GetParamSize("App"), 0x2001u);
    EXPECT_FALSE(CDownloadThread::IsParamEnabled("App")) << "stops at the first, disabled";
    EXPECT_EQ(CDownloadThread::GetParamPath("aPP"), "/first/app.bin");
    EXPECT_EQ(CDownloadThread::GetParamFormat("App"), 1);

    // SetParamEnabled changes the first name match and returns true. The address lookup then stops
    // at that item's 0x1000 instead of going on to 0x2000.
    EXPECT_TRUE(CDownloadThread::SetParamEnabled(true, "APP"));
    EXPECT_TRUE(CDownloadThread::IsParamEnabled("App"));
    EXPECT_EQ(CDownloadThread::GetParamAddr("App"), 0x1000u);
}

TEST_F(DownloadParamTest, TwoBootItemsAnswerByBootTypeAndPathQueriesLookAtTheFirst)
{
    // The two Boot items differ by boot type: the 1902V2 one answers GetBootInfo(3) and the
    // default one answers GetBootInfo(1). Their lengths are set after insertion, through the
    // returned pointers.
    auto t3 = Put("Boot", true, 0, 1, "/img/boot_t.sig", BOOT_IMAGE_1902V2);
    auto t1 = Put("Boot", true, 0, 0, "/img/boot.hex", BOOT_IMAGE_DEFAULT);
    t3->m_bootInfo.length = 333;
    t1->m_bootInfo.length = 111;

    // Taking the log text first lets the counts below see only the lines written by these calls.
    const std::string before = LogText();
    auto info1 = CDownloadThread::GetBootInfo(1);
    auto info3 = CDownloadThread::GetBootInfo(3);
    ASSERT_NE(info1, nullptr);
    ASSERT_NE(info3, nullptr);
    EXPECT_EQ(info1->length, 111u);
    EXPECT_EQ(info3->length, 333u);
    // No item has boot type 2, so the lookup misses. The path, signed and format queries look at
    // the first Boot item: its path ends in ".sig" and its format is 1.
    EXPECT_EQ(CDownloadThread::GetBootInfo(2), nullptr);
    EXPECT_EQ(CDownloadThread::GetParamPath("Boot"), "/img/boot_t.sig");
    EXPECT_TRUE(CDownloadThread::IsBootSigned());
    EXPECT_EQ(CDownloadThread::GetBootFormat(), 1);

    // Each of the two hits writes one chip_type line, one of each wording, and the miss for type 2
    // writes none.
    const std::string log = LogText().substr(before.size());
    EXPECT_EQ(Count(log, "CDownloadThread::GetBootInfo chip_type:1902V2"), 1u);
    EXPECT_EQ(Count(log, "CDownloadThread::GetBootInfo chip_type:Not 1902V2"), 1u) << "no line for the miss";
}

TEST_F(DownloadParamTest, SignedMeansEnabledBootWhosePathEndsInLowerCaseSig)
{
    // The cases show that a boot is signed only when the item is enabled and its path ends in
    // lower-case "sig". ".SIG" fails, bare "sig" passes without a dot, "ig" is too short, and a
    // disabled item never counts.
    struct Case {
        std::string path;
        bool enabled;
        bool expected;
    } cases[] = {
        {"/a/boot.sig", true, true},  {"/a/boot.SIG", true, false}, {"/a/boot.hex", true, false},
        {"sig", true, true},          {"ig", true, false},          {"/a/boot.sig", false, false},
    };
    for (const auto& c : cases) {
        // Clearing the list for each case leaves exactly one Boot item to judge.
        SetDownloadParams({});
        Put("Boot", c.enabled, 0, 0, c.path, BOOT_IMAGE_DEFAULT);
        EXPECT_EQ(CDownloadThread::IsBootSigned(), c.expected) << c.path << " enabled " << c.enabled;
    }
}

TEST_F(DownloadParamTest, BootOnlyAndEfuseOnlyFollowTheirNameListsAndFormatFlags)
{
    struct Item {
        const char* name;
        bool enable;
        uint8_t format;
    };
    // From the cases: enabled Boot with RSA gives boot-only, and Efuse alone gives efuse-only. RSA
    // also fits efuse-only when Boot and Efuse are disabled. Disabled items alone leave both true.
    // An enabled unknown name such as "kernel" makes both false. So does any item with its format
    // flag set, even a disabled one.
    struct Case {
        std::vector<Item> items;
        bool bootOnly;
        bool efuseOnly;
    } cases[] = {
        {{{"Boot", true, 0}, {"RSA", true, 0}}, true, false},
        {{{"Efuse", true, 0}}, false, true},
        {{{"Boot", true, 0}, {"FAT", false, 1}}, false, false},   // a disabled FAT item with its format flag
        {{{"Boot", false, 0}, {"DRV", false, 0}}, true, true},
        {{{"kernel", true, 0}}, false, false},
        {{{"FATD", false, 1}}, false, false},
        {{{"Boot", false, 0}, {"RSA", true, 0}, {"Efuse", false, 0}}, true, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SetDownloadParams({});
        for (const auto& item : c.items)
            Put(item.name, item.enable, 0, item.format);
        EXPECT_EQ(CDownloadThread::IsBootOnly(), c.bootOnly) << "case " << index;
        EXPECT_EQ(CDownloadThread::IsEfuseOnly(), c.efuseOnly) << "case " << index;
        // A snapshot taken from the same list must give the same two answers as the static
        // queries.
        auto snapshot = TakeDownloadSnapshot();
        EXPECT_EQ(snapshot->IsBootOnly(), c.bootOnly) << "case " << index;
        EXPECT_EQ(snapshot->IsEfuseOnly(), c.efuseOnly) << "case " << index;
        ++index;
    }
}

TEST_F(DownloadParamTest, PlainItemSizeBounds)
{
    // Init rejects a file longer than the given size, and an equal length passes. For FAT a size
    // of 0 is a real limit and accepts only an empty file, while Efuse with size 0 accepts 4096
    // bytes. Very large sizes accept small files.
    struct Case {
        const char* name;
        uint32_t size;
        size_t fileLength;
        bool ok;
        std::string box;
    } cases[] = {
        {"App", 100, 100, true, ""},
        {"App", 100, 101, false, "Load %s file error! file size too big 101 > 100"},
        {"FAT", 0, 1, false, "Load %s file error! file size too big 1 > 0"},
        {"FAT", 0, 0, true, ""},
        {"Efuse", 0, 4096, true, ""},
        {"Kernel", 0x80000000u, 10, true, ""},
        {"DRV", 0xFFFFFFFFu, 3, true, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own file, with random bytes seeded by its index.
        const std::string path = Path("item" + std::to_string(index) + ".bin");
        const Bytes data = RandomBytes(c.fileLength, static_cast<uint32_t>(index));
        WriteFile(path, data);
        // Counting dialogs first checks that a failure shows exactly one box and a success shows
        // none.
        const size_t boxes = m_dialogs->callCount();
        auto item = CDownloadParam::Create();
        // The Init arguments are enable, name, path, address 0x10, the case size, format 0 and no
        // boot type.
        EXPECT_EQ(item->Init(true, c.name, path, 0x10, c.size, 0, BOOT_IMAGE_NONE), c.ok) << "case " << index;
        if (c.ok) {
            EXPECT_EQ(item->Data(), data);
            uint8_t digest[32];
            // On success the item holds the file bytes and their SHA-256 in m_sha256.
            CalcSha256(data.data(), static_cast<uint32_t>(data.size()), digest);
            EXPECT_EQ(0, std::memcmp(digest, item->m_sha256.data(), 32));
            EXPECT_TRUE(item->m_bEnable);
            EXPECT_EQ(m_dialogs->callCount(), boxes);
        } else {
            std::string box = c.box;
            // The expected box text has "%s" replaced by the full file path.
            box.replace(box.find("%s"), 2, path);
            ASSERT_EQ(m_dialogs->callCount(), boxes + 1);
            EXPECT_EQ(m_dialogs->calls().back().box.text, box);
            EXPECT_EQ(m_dialogs->calls().back().box.caption, "POS_VKR");
            EXPECT_FALSE(item->m_bEnable) << "a failed Init disables the item";
            EXPECT_EQ(item->m_strPath, "");
        }
        ++index;
    }
}

TEST_F(DownloadParamTest, InitWithoutFileOrDisabledLoadsNothing)
{
    // An empty path loads nothing: Init returns false but leaves the item enabled, sets a load
    // time and shows no box. Reload then reports success.
    auto none = CDownloadParam::Create();
    EXPECT_FALSE(none->Init(true, "App", "", 0, 10, 0, BOOT_IMAGE_NONE));
    EXPECT_TRUE(none->m_bEnable);
    EXPECT_NE(none->m_loadTime, 0);
    EXPECT_TRUE(none->Reload()) << "nothing to load counts as success";

    WriteFile(Path("app.bin"), RandomBytes(5, 1));
    auto disabled = CDownloadParam::Create();
    // A disabled item is not read at all: Init returns false, keeps its path, holds no data and
    // shows no box.
    EXPECT_FALSE(disabled->Init(false, "App", Path("app.bin"), 0, 10, 0, BOOT_IMAGE_NONE));
    EXPECT_TRUE(disabled->Data().empty());
    EXPECT_EQ(disabled->m_strPath, Path("app.bin"));
    EXPECT_TRUE(disabled->Reload());
    EXPECT_EQ(m_dialogs->callCount(), 0u);

    auto missing = CDownloadParam::Create();
    // A missing file differs from an empty path: it shows one "Open ... file error!" box and
    // disables the item.
    EXPECT_FALSE(missing->Init(true, "App", Path("missing.bin"), 0, 10, 0, BOOT_IMAGE_NONE));
    ASSERT_EQ(m_dialogs->callCount(), 1u);
    EXPECT_EQ(m_dialogs->calls()[0].box.text, "Open " + Path("missing.bin") + " file error!");
    EXPECT_FALSE(missing->m_bEnable);
}

TEST_F(DownloadParamTest, FailedReloadKeepsEveryKindOfItemWhole)
{
    // These are three kinds of item: a plain binary, a boot image in HEX and a key file. The byte
    // passed to WriteKeyFile shows up as modulus[0].
    const Bytes app1 = RandomBytes(100, 1);
    WriteFile(Path("app.bin"), app1);
    const Bytes boot1 = RandomBytes(3000, 2);
    WriteBootHex(Path("boot.hex"), boot1);
    const RsaPublicKey key1 = WriteKeyFile(Path("key.txt"), 0xC1);

    auto app = AddItem("App", Path("app.bin"), 0x1000, 100);
    auto boot = AddItem("Boot", Path("boot.hex"), 0x01000000, 0x100000, 0, true, BOOT_IMAGE_DEFAULT);
    auto rsa = AddItem("RSA", Path("key.txt"), 0, 0);
    ASSERT_EQ(app->Data(), app1);
    ASSERT_EQ(boot->m_bootInfo.length, boot1.size());
    ASSERT_EQ(rsa->m_rsaKey.modulus[0], 0xC1);
    // The hash, load time and image pointer are kept so the test can show that a failed Reload
    // leaves even the boot buffer itself in place, not just equal bytes.
    const auto appSha = app->m_sha256;
    const auto appTime = app->m_loadTime;
    const auto bootImage = boot->m_bootInfo.image;

    // Each file is broken in a different way: too long, not valid HEX, and a key line with too
    // short a modulus.
    WriteFile(Path("app.bin"), RandomBytes(101, 3));       // too long now
    WriteText(Path("boot.hex"), ":10000000ZZ\n");          // no longer HEX
    WriteText(Path("key.txt"), "Megahunt SCPU key config file\r\nKey length:2048\r\npub_key n:00\r\n");

    EXPECT_FALSE(app->Reload());
    EXPECT_FALSE(boot->Reload());
    EXPECT_FALSE(rsa->Reload());
    // Each failure shows one box, in call order. Only the plain item's text names its path.
    EXPECT_EQ((std::vector<std::string>{"Load " + Path("app.bin") + " file error! file size too big 101 > 100",
                                        "Load boot file error!", "Load rsa file error!"}),
              BoxTexts());

    // A failed Init disables the item and clears its path, but a failed Reload keeps the data,
    // hash, load time, enabled flag and path.
    EXPECT_EQ(app->Data(), app1);
    EXPECT_EQ(app->m_sha256, appSha);
    EXPECT_EQ(app->m_loadTime, appTime);
    EXPECT_TRUE(app->m_bEnable);
    EXPECT_EQ(app->m_strPath, Path("app.bin"));
    EXPECT_EQ(boot->m_bootInfo.image, bootImage);
    EXPECT_EQ(boot->m_bootInfo.length, boot1.size());
    EXPECT_EQ(0, std::memcmp(boot->m_bootInfo.image.get(), boot1.data(), boot1.size()));
    EXPECT_EQ(rsa->m_rsaKey.modulus, key1.modulus);
    EXPECT_EQ(rsa->m_rsaKey.bits, 2048u);
}

TEST_F(DownloadParamTest, ReloadGivesNewBuffersAndASnapshotKeepsTheOldBytes)
{
    const Bytes app1 = RandomBytes(64, 1);
    const Bytes boot1 = RandomBytes(1000, 2);
    WriteFile(Path("app.bin"), app1);
    WriteBootHex(Path("boot.hex"), boot1);
    auto app = AddItem("App", Path("app.bin"), 0, 1000);
    auto boot = AddItem("Boot", Path("boot.hex"), 0x01000000, 0x100000, 0, true, BOOT_IMAGE_DEFAULT);
    // The flag is set so the test can show that a successful Reload clears it.
    app->m_bNeedReload = true;

    // The snapshot is taken before the files change, so it must keep the first contents.
    auto snapshot = TakeDownloadSnapshot();
    const Bytes app2 = RandomBytes(70, 3);
    const Bytes boot2 = RandomBytes(1200, 4);
    WriteFile(Path("app.bin"), app2);
    WriteBootHex(Path("boot.hex"), boot2);
    // A successful Reload puts the new bytes into new buffers. The snapshot's item and boot info
    // still hold the old bytes, while the live GetBootInfo(1) shows the new image.
    ASSERT_TRUE(app->Reload());
    ASSERT_TRUE(boot->Reload());
    EXPECT_FALSE(app->m_bNeedReload);

    EXPECT_EQ(app->Data(), app2);
    EXPECT_EQ(snapshot->items[0].Data(), app1);
    const BootInfo* old = snapshot->GetBootInfo(1);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->length, boot1.size());
    EXPECT_EQ(0, std::memcmp(old->image.get(), boot1.data(), boot1.size()));
    EXPECT_EQ(0, std::memcmp(CDownloadThread::GetBootInfo(1)->image.get(), boot2.data(), boot2.size()));
}

TEST_F(DownloadParamTest, ReloadBinFileHonoursTheHalfSecondAndReloadsOnlyTheFirstMatch)
{
    WriteFile(Path("app.bin"), RandomBytes(10, 1));
    auto first = AddItem("App", Path("app.bin"), 0, 100);
    auto second = AddItem("System", Path("app.bin"), 0, 100);
    const Bytes fresh = RandomBytes(20, 2);
    WriteFile(Path("app.bin"), fresh);

    // A load time 400 ms in the past is within half a second, so ReLoadBinFile returns false at
    // once. At 600 ms it reloads and takes at least a full second.
    first->m_loadTime = SteadyNowNs() - 400LL * 1000000;
    second->m_loadTime = SteadyNowNs() - 400LL * 1000000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CDownloadThread::ReLoadBinFile(Path("app.bin")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500)) << "returns at once";

    first->m_loadTime = SteadyNowNs() - 600LL * 1000000;
    second->m_loadTime = SteadyNowNs() - 600LL * 1000000;
    std::string other = Path("APP.BIN");
    other.replace(0, 1, "\\");   // another case and a backslash still name the same file here
    start = std::chrono::steady_clock::now();
    // The path is matched against the items in list order, and only the first match, "App", is
    // reloaded.
    EXPECT_TRUE(CDownloadThread::ReLoadBinFile(other));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(first->Data(), fresh);
    EXPECT_NE(second->Data(), fresh) << "only the first item with that path";
    // The log line carries the path exactly as passed, backslash and case included.
    EXPECT_NE(LogText().find("CDownloadThread::ReLoadBinFile reLoadBin:" + other), std::string::npos);
}

TEST_F(DownloadParamTest, NeedReloadMarksTheFirstItemWithExactlyThatPath)
{
    Put("App", true, 0, 0, "/img/app.bin");
    auto sys = Put("System", true, 0, 0, "/img/sys.bin");
    // SetNeedToReloadWhenIdle makes separators alike but compares case exactly. So "/img/SYS.bin"
    // marks nothing, while "\img\sys.bin" marks the System item.
    CDownloadThread::SetNeedToReloadWhenIdle("/img/SYS.bin");
    EXPECT_FALSE(sys->m_bNeedReload) << "exact comparison";
    CDownloadThread::SetNeedToReloadWhenIdle("\\img\\sys.bin");
    EXPECT_TRUE(sys->m_bNeedReload) << "separators are written alike first";
}

TEST_F(DownloadParamTest, CalcSha256IsTheStandardDigest)
{
    uint8_t digest[32];
    // CalcSha256 returns true and writes a 32-byte digest, compared here as upper-case hex against
    // the fixed digest of "abc".
    EXPECT_TRUE(CalcSha256(reinterpret_cast<const uint8_t*>("abc"), 3, digest));
    EXPECT_EQ(Hex(digest, 32), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST_F(DownloadParamTest, SnapshotHoldsTheKeyOnlyWhenLoadedWhole)
{
    // This RSA item never loaded a key, so the snapshot has none. After a second, file-backed RSA
    // item is added, the snapshot returns that loaded key even though the keyless item comes first
    // in the list.
    Put("RSA", true);
    EXPECT_EQ(TakeDownloadSnapshot()->GetRsaKey(), nullptr) << "an item whose key never loaded";
    WriteKeyFile(Path("key.txt"), 0xAB);
    AddItem("RSA", Path("key.txt"), 0, 0);
    auto snapshot = TakeDownloadSnapshot();
    ASSERT_NE(snapshot->GetRsaKey(), nullptr);
    EXPECT_EQ(snapshot->GetRsaKey()->modulus[0], 0xAB);
}

}  // namespace
