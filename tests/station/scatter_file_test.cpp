// Loading a scatter file into the real main window: the items and rows it gives, the station switches it
// carries, the refused signed boot, texts from Windows stations, and the watch of its folder.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "kit/loger.h"
#include "tests/station/scatter_fixture.h"

using namespace station_test;
using station::IDC_CHECK_AUTOPOLLING;
using station::IDC_EDIT_SCAFILE;

namespace {

// Fixture for the scatter tests: before each test it writes every boot image and binary that the
// cases name into Fw(), the folder the scatter files are written to, so each path resolves to a
// real file.
class ScatterFile : public ScatterDialogTest {
protected:
    // The base fixture's SetUp runs first and sets up the fixture state; only then are the files
    // below written under Fw().
    void SetUp() override
    {
        ScatterDialogTest::SetUp();
        // Each boot name goes through WriteBoot, so both parts of every split path in the cases
        // exist as files.
        for (const char* name : {"boot.hex", "boot_1902V2.hex", "boot_a.hex", "boot_b.hex", "c.hex"})
            WriteBoot(name, 7);
        // Each binary is 300 random bytes. The size check in SectionsBecomeItemsAndRows expects
        // 300, and the "too big" message in RowsShowEachItemButTheKeyFile reads 300 > 16.
        for (const char* name : {"app.bin", "sys.bin", "font.bin", "images/app2.bin"})
            WriteFile(Fw() + name, RandomBytes(300, 8));
    }
};

// One case of the table: a label for SCOPED_TRACE, the scatter text, and the items the dialog must
// hold after loading it.
struct ScatterCase {
    const char* what;
    std::string text;
    std::vector<ItemView> expected;   // paths relative to the scatter folder ("" stays empty)
};

TEST_F(ScatterFile, SectionsBecomeItemsAndRows)
{
    CreateDialog();
    const std::string key = KeyPathFromExecutable();
    const std::string keyPath = station::JoinItemPath(station::FolderOf(platform::executablePath()), key);
    // Worked values in the hexadecimal case: "size=10000" reads as hex 0x10000. "1FFFFFFFF" ends
    // as 0xFFFFFFFF. "zz10" gives 0, and "0x1000qq" stops at the junk and gives 0x1000. "0x" and
    // an empty value both give 0. In the split cases the part naming 1902V2 always comes first
    // with BOOT_IMAGE_1902V2. A Boot section without a path still gives one enabled item with an
    // empty path.
    const ScatterCase cases[] = {
        {"sections 1, 2 and 4: the list ends at the missing 3",
         "[Download1]\ndownload=1\nname=App\npath=app.bin\naddr=0x20000\nsize=0x1000\n"
         "[Download2]\ndownload=1\nname=System\npath=sys.bin\naddr=0x40000\nsize=0x1000\nformat=1\n"
         "[Download4]\ndownload=1\nname=Font\npath=font.bin\nsize=0x1000\n",
         {{"App", "app.bin", BOOT_IMAGE_NONE, true, 0x20000, 0x1000, 0},
          {"System", "sys.bin", BOOT_IMAGE_NONE, true, 0x40000, 0x1000, 1}}},
        {"download 0 skips; rsa in any case is forced on",
         "[Download1]\ndownload=0\nname=App\npath=app.bin\nsize=0x1000\n"
         "[Download2]\ndownload=0\nname=rsa\npath=" + key + "\n"
         "[Download3]\ndownload=1\nname=System\npath=sys.bin\nsize=0x1000\n",
         {{"rsa", "<key>", BOOT_IMAGE_NONE, true, 0, 0, 0},
          {"System", "sys.bin", BOOT_IMAGE_NONE, true, 0, 0x1000, 0}}},
        {"Boot split, the 1902V2 image before the comma",
         "[Download1]\ndownload=1\nname=Boot\npath=boot_1902V2.hex,boot.hex\naddr=0x1000000\n",
         {{"Boot", "boot_1902V2.hex", BOOT_IMAGE_1902V2, true, 0x1000000, 0, 0},
          {"Boot", "boot.hex", BOOT_IMAGE_DEFAULT, true, 0x1000000, 0, 0}}},
        {"Boot split, the 1902V2 image after the comma",
         "[Download1]\ndownload=1\nname=Boot\npath=boot.hex,boot_1902V2.hex\naddr=0x1000000\n",
         {{"Boot", "boot_1902V2.hex", BOOT_IMAGE_1902V2, true, 0x1000000, 0, 0},
          {"Boot", "boot.hex", BOOT_IMAGE_DEFAULT, true, 0x1000000, 0, 0}}},
        {"Boot split, neither part names 1902V2: the part after the comma is the MH1902T image",
         "[Download1]\ndownload=1\nname=boot\npath=boot_a.hex,boot_b.hex\n",
         {{"boot", "boot_b.hex", BOOT_IMAGE_1902V2, true, 0, 0, 0},
          {"boot", "boot_a.hex", BOOT_IMAGE_DEFAULT, true, 0, 0, 0}}},
        {"several Boot sections resolve their own paths",
         "[Download1]\ndownload=1\nname=Boot\npath=boot_1902V2.hex,boot.hex\n"
         "[Download2]\ndownload=1\nname=Boot\npath=c.hex\n"
         "[Download3]\ndownload=1\nname=Boot\n",
         {{"Boot", "boot_1902V2.hex", BOOT_IMAGE_1902V2, true, 0, 0, 0},
          {"Boot", "boot.hex", BOOT_IMAGE_DEFAULT, true, 0, 0, 0},
          {"Boot", "c.hex", BOOT_IMAGE_DEFAULT, true, 0, 0, 0},
          {"Boot", "", BOOT_IMAGE_DEFAULT, true, 0, 0, 0}}},
        {"hexadecimal addr and size",
         "[Download1]\ndownload=1\nname=App\npath=app.bin\naddr=0x10000\nsize=10000\n"
         "[Download2]\ndownload=1\nname=System\npath=sys.bin\naddr=1FFFFFFFF\nsize=0XfFfFfFfF\n"
         "[Download3]\ndownload=1\nname=Font\npath=font.bin\naddr=zz10\nsize=0x1000qq\n"
         "[Download4]\ndownload=1\nname=EMV\naddr=0x\nsize=\n",
         {{"App", "app.bin", BOOT_IMAGE_NONE, true, 0x10000, 0x10000, 0},
          {"System", "sys.bin", BOOT_IMAGE_NONE, true, 0xFFFFFFFF, 0xFFFFFFFF, 0},
          {"Font", "font.bin", BOOT_IMAGE_NONE, true, 0, 0x1000, 0},
          {"EMV", "", BOOT_IMAGE_NONE, true, 0, 0, 0}}},
        {"backslashes separate folders",
         "[Download1]\ndownload=1\nname=App\npath=images\\app2.bin\nsize=0x1000\n",
         {{"App", "images/app2.bin", BOOT_IMAGE_NONE, true, 0, 0x1000, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_dlg->LoadScatterFile(WriteScatter(c.text));
        std::vector<ItemView> expected = c.expected;
        std::vector<std::string> rows;
        for (auto& e : expected) {
            // Expected paths are relative to Fw(). "<key>" becomes the executable-relative key
            // path, and an empty path stays empty rather than becoming Fw() alone.
            e.path = e.path == "<key>" ? keyPath : e.path.empty() ? "" : Fw() + e.path;
            // The RSA item is an item but never a row. IsRsaName matches both "rsa" and "RSA" as
            // used in these tests.
            if (!station::IsRsaName(e.name))
                rows.push_back(e.name);
        }
        EXPECT_EQ(Items(), expected);
        EXPECT_EQ(RowNames(), rows);
        // The streamed front() is evaluated only when the expectation fails, which is when the
        // list is not empty.
        EXPECT_TRUE(BoxTexts().empty()) << BoxTexts().front();
        // Every file was loaded.
        for (const auto& item : GetDownloadParams()) {
            // Boot items, pathless items and the key file are skipped. Only plain binaries must
            // hold the 300 bytes written in SetUp.
            if (item->m_nBootType == BOOT_IMAGE_NONE && !item->m_strPath.empty() &&
                !station::IsRsaName(item->m_strName)) {
                EXPECT_EQ(item->Data().size(), 300u) << item->m_strPath;
            }
        }
    }
}

TEST_F(ScatterFile, AnEmptyPartOfASplitBootPathIsRefusedAsABootFileThatFailsToLoad)
{
    CreateDialog();
    struct Case {
        const char* path;
        int refusedType;   // the item of the empty part
        const char* loaded;
    };
    // Which item the empty part becomes follows the split rule. In "boot.hex," neither part names
    // 1902V2, so the empty part after the comma is the 1902V2 item. In ",boot.hex" the empty part
    // before the comma is the default item. In "boot_1902V2.hex," the named part takes 1902V2,
    // leaving the empty part as the default item.
    const Case cases[] = {{"boot.hex,", BOOT_IMAGE_1902V2, "boot.hex"},
                          {",boot.hex", BOOT_IMAGE_DEFAULT, "boot.hex"},
                          {"boot_1902V2.hex,", BOOT_IMAGE_DEFAULT, "boot_1902V2.hex"}};
    // BoxTexts accumulates across loads, so after the n-th case exactly n copies of the boot error
    // are expected.
    size_t boxes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        m_dlg->LoadScatterFile(WriteScatter(std::string("[Download1]\ndownload=1\nname=Boot\npath=") + c.path + "\n"));
        const auto items = Items();
        ASSERT_EQ(items.size(), 2u);
        for (const auto& item : items) {
            if (item.bootType == c.refusedType) {
                EXPECT_FALSE(item.enabled) << item;
                EXPECT_EQ(item.path, "") << item;
            } else {
                EXPECT_TRUE(item.enabled) << item;
                EXPECT_EQ(item.path, Fw() + c.loaded) << item;
            }
        }
        ++boxes;
        EXPECT_EQ(BoxTexts(), std::vector<std::string>(boxes, "Load boot file error!"));
        // A job takes the block of the file that loaded, never an empty one of the refused part.
        EXPECT_EQ(CDownloadThread::GetBootInfo(c.refusedType), nullptr);
        const auto loaded = CDownloadThread::GetBootInfo(c.refusedType == BOOT_IMAGE_1902V2 ? BOOT_IMAGE_DEFAULT
                                                                                          : BOOT_IMAGE_1902V2);
        ASSERT_NE(loaded, nullptr);
        EXPECT_NE(loaded->image, nullptr);
    }
}

TEST_F(ScatterFile, RowsShowEachItemButTheKeyFile)
{
    CreateDialog();
    const std::string key = KeyPathFromExecutable();
    m_dlg->LoadScatterFile(WriteScatter(
        "[Info]\nproject=P1\nMCUName=1903S\n"
        "[Download1]\ndownload=1\nname=Boot\npath=boot_1902V2.hex,boot.hex\naddr=0x01000000\nsize=0x10000\n"
        "[Download2]\ndownload=1\nname=RSA\npath=" + key + "\n"
        "[Download3]\ndownload=1\nname=FAT\npath=app.bin\naddr=0x80000\nsize=0x20000\nformat=1\n"
        // A file that is too big for its size: Init refuses it, the row shows the item disabled and without path.
        "[Download4]\ndownload=1\nname=App\npath=sys.bin\naddr=0x20000\nsize=0x10\n"));
    using Cells = std::vector<std::string>;
    // Four rows for five sections: the Boot split gives two rows, and the RSA section gives none.
    const auto& rows = m_dlg->Controls().Rows();
    ASSERT_EQ(rows.size(), 4u);
    // Cells are: an empty first cell, name, format as YES or NO, addr and size as 0x plus eight
    // hex digits, and path. Both split rows share the section's addr and size.
    EXPECT_EQ(rows[0].cells, (Cells{"", "Boot", "NO", "0x01000000", "0x00010000", Fw() + "boot_1902V2.hex"}));
    EXPECT_EQ(rows[1].cells, (Cells{"", "Boot", "NO", "0x01000000", "0x00010000", Fw() + "boot.hex"}));
    EXPECT_EQ(rows[2].cells, (Cells{"", "FAT", "YES", "0x00080000", "0x00020000", Fw() + "app.bin"}));
    // size 0x10 = 16 is below the 300 bytes of sys.bin. The row keeps its name, addr and size but
    // loses its path and its check.
    EXPECT_EQ(rows[3].cells, (Cells{"", "App", "NO", "0x00020000", "0x00000010", ""}));
    EXPECT_TRUE(rows[0].checked && rows[1].checked && rows[2].checked);
    EXPECT_FALSE(rows[3].checked);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Load " + Fw() + "sys.bin file error! file size too big 300 > 16"}));
    // [Info] feeds both the MCU name held by CDownloadThread and the banner, which shows the
    // project followed by a space.
    EXPECT_EQ(CDownloadThread::GetMCUName(), "1903S");
    EXPECT_EQ(Control(station::IDC_BANNER).text, "P1 ");
}

TEST_F(ScatterFile, SignedBootWithoutKeyFileIsRefused)
{
    // A signed boot image (form B) named ".sig".
    Bytes sig = {'M', 'H', 'S', 'I', 'G', '_', 'B', 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00};
    sig.resize(sig.size() + 1024 + 16, 0x5A);
    // Written as ".sig", so the signed boot header above is the file's content.
    WriteFile(Fw() + "boot.sig", sig);
    // The settings store names old.ini, and old.ini is written empty, so the dialog opens it when
    // created, as the assert checks.
    ResetSettingsStore("[Setup]\r\nScaFile=" + Fw() + "old.ini\r\n");
    WriteScatter("", "old.ini");
    CreateDialog();
    ASSERT_EQ(m_dlg->m_strScaFile, Fw() + "old.ini");

    // The RSA section is present but has an empty path, which a signed boot does not accept.
    const std::string noKey = WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot.sig\n"
                                           "[Download2]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"
                                           "[Download3]\ndownload=1\nname=RSA\npath=\n");
    m_dlg->LoadScatterFile(noKey);
    // Exactly one dialog call, the refusal. The load also clears the items, the rows, the scatter
    // path and its edit box, so old.ini is not kept either.
    const auto calls = m_dialogs->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].box.text, "Boot is signed but the RSA file name is not set");
    EXPECT_EQ(calls[0].box.caption, "POS_VKR");
    EXPECT_EQ(calls[0].box.type, platform::MB_OK);
    EXPECT_TRUE(Items().empty());
    EXPECT_TRUE(m_dlg->Controls().Rows().empty());
    EXPECT_EQ(m_dlg->m_strScaFile, "");
    EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, "");
    // Saved at close as an empty "ScaFile".
    ASSERT_TRUE(m_dlg->OnClose());
    EXPECT_NE(SettingsText().find("ScaFile=\r\n"), std::string::npos) << SettingsText();
}

TEST_F(ScatterFile, SignedBootWithKeyFileLoadsAndShowsSigned)
{
    Bytes sig = {'M', 'H', 'S', 'I', 'G', '_', 'B', 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00};
    sig.resize(sig.size() + 1024 + 16, 0x5A);
    WriteFile(Fw() + "boot.sig", sig);
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot.sig\n"
                                        "[Download2]\ndownload=1\nname=RSA\npath=" + KeyPathFromExecutable() + "\n"));
    // With the key file present there is no box. The key stays out of the rows, and the title
    // gains " Signed ".
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"Boot"}));
    EXPECT_NE(m_dlg->Controls().Title().find(" Signed "), std::string::npos) << m_dlg->Controls().Title();
    // WriteScatter without a name writes ScatterFile.ini in Fw().
    EXPECT_EQ(m_dlg->m_strScaFile, Fw() + "ScatterFile.ini");
}

TEST_F(ScatterFile, SetupSwitchesComeFromTheFileAndAreOffWithoutIt)
{
    // The settings store turns both switches on at creation. The checkbox mirrors m_bAutoPolling.
    ResetSettingsStore("[Setup]\r\nAutoPolling=1\r\nSuperUser=1\r\n");
    CreateDialog();
    ASSERT_EQ(m_dlg->m_bAutoPolling, 1);
    ASSERT_EQ(Control(IDC_CHECK_AUTOPOLLING).check, 1);

    // A scatter file without [Setup] turns every switch off and MCUType to 0, overriding the
    // stored settings.
    m_dlg->LoadScatterFile(WriteScatter("[Info]\nproject=X\n"));
    EXPECT_EQ(m_dlg->m_bAutoPolling, 0);
    EXPECT_EQ(m_dlg->m_bSuperUser, 0);
    EXPECT_EQ(m_dlg->m_nMCUType, 0);
    EXPECT_EQ(Control(IDC_CHECK_AUTOPOLLING).check, 0);

    // With [Setup] present, each switch takes its value from the file, and the edit box shows the
    // loaded file's path.
    m_dlg->LoadScatterFile(WriteScatter("[Setup]\nMCUType=3\nAutoPolling=1\nSuperUser=1\n"));
    EXPECT_EQ(m_dlg->m_bAutoPolling, 1);
    EXPECT_EQ(m_dlg->m_bSuperUser, 1);
    EXPECT_EQ(m_dlg->m_nMCUType, 3);
    EXPECT_EQ(Control(IDC_CHECK_AUTOPOLLING).check, 1);
    EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, Fw() + "ScatterFile.ini");
}

TEST_F(ScatterFile, AMissingScatterFileIsNotReported)
{
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Info]\nproject=Before\n[Setup]\nAutoPolling=1\n"
                                        "[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"));
    ASSERT_EQ(Items().size(), 1u);
    // The missing file still clears the items, rows, switches and banner, whose text is the empty
    // project plus the space. m_strScaFile keeps the missing path, and the watch on its existing
    // folder stays on.
    m_dlg->LoadScatterFile(Fw() + "missing.ini");
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_TRUE(Items().empty());
    EXPECT_TRUE(m_dlg->Controls().Rows().empty());
    EXPECT_EQ(m_dlg->m_strScaFile, Fw() + "missing.ini");
    EXPECT_EQ(m_dlg->m_bAutoPolling, 0);
    EXPECT_EQ(Control(station::IDC_BANNER).text, " ");
    EXPECT_TRUE(m_dlg->m_dirWatcher.IsWatching(Fw()));
}

TEST_F(ScatterFile, AGb18030FileFromAWindowsStationShowsItsChineseTexts)
{
    // project=中文项目, path=固件\app.bin, written in the Windows station's code page.
    const std::string firmware = "\xE5\x9B\xBA\xE4\xBB\xB6";   // 固件 in UTF-8
    std::filesystem::create_directories(Fw() + firmware);
    WriteFile(Fw() + firmware + "/app.bin", RandomBytes(64, 3));
    // CRLF line ends and a backslash separator, as written on the Windows station. The project and
    // folder bytes are in that code page.
    WriteText(Fw() + "gb.ini", "[Info]\r\nproject=\xD6\xD0\xCE\xC4\xCF\xEE\xC4\xBF\r\n"
                               "[Download1]\r\ndownload=1\r\nname=App\r\npath=\xB9\xCC\xBC\xFE\\app.bin\r\n"
                               "size=0x1000\r\n");
    CreateDialog();
    m_dlg->LoadScatterFile(Fw() + "gb.ini");
    EXPECT_TRUE(BoxTexts().empty());
    // The banner must hold the UTF-8 form of the project, again followed by a space.
    EXPECT_EQ(Control(station::IDC_BANNER).text, "\xE4\xB8\xAD\xE6\x96\x87\xE9\xA1\xB9\xE7\x9B\xAE ");
    const auto items = GetDownloadParams();
    ASSERT_EQ(items.size(), 1u);
    // The converted folder is joined with a forward slash and matches the UTF-8 folder created
    // above.
    EXPECT_EQ(items[0]->m_strPath, Fw() + firmware + "/app.bin");
    EXPECT_EQ(items[0]->Data().size(), 64u);
}

TEST_F(ScatterFile, AJobInFlightKeepsTheItems)
{
    CreateDialog();
    const std::string first = WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n");
    m_dlg->LoadScatterFile(first);
    const auto before = GetDownloadParams();
    // Job 0 is held active, so the next load must be refused without a message. The pointers, rows
    // and scatter path all stay those of the first file.
    HoldJobActive(0);
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=System\npath=sys.bin\nsize=0x1000\n",
                                        "other.ini"));
    EXPECT_EQ(GetDownloadParams(), before);
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"App"}));
    EXPECT_EQ(m_dlg->m_strScaFile, first);
    // The held job is ended before the test returns.
    EndHeldJob(0);
}

// ---- the watch of the scatter folder ----

class ScatterWatchThreaded : public ScatterDialogTest {};

TEST_F(ScatterWatchThreaded, LoadingTwiceLeavesOneWatchAndAnotherFolderKeepsItsOwn)
{
    CreateDialog();
    const std::string text = "[Info]\nproject=W\n";
    const std::string scatter = WriteScatter(text);
    m_dlg->LoadScatterFile(scatter);
    // The second load of the same file stops and restarts the watch on the same folder. The count
    // stays 1, the log shows two starts and one stop.
    m_dlg->LoadScatterFile(scatter);
    EXPECT_TRUE(m_dlg->m_dirWatcher.IsWatching(Fw()));
    EXPECT_EQ(m_dlg->GetWatchCount(), 1);
    // The start and stop lines are logged asynchronously, so the test pumps until both starts
    // appear before counting the stop.
    ASSERT_TRUE(PumpUntil([&] { return Count(LogText(), "CPOS_VKRDlg::On_WatchStarted dwError0 dir:" + Fw()) == 2; }));
    EXPECT_EQ(Count(LogText(), "CPOS_VKRDlg::On_WatchStopped " + Fw() + "\n"), 1u);

    // A scatter file in another folder: the first folder's watch keeps running.
    std::filesystem::create_directories(Path("other"));
    WriteText(Path("other/ScatterFile.ini"), text);
    // Loading from another folder adds a second watch and leaves the first one running. Watched
    // folder paths end with "/".
    m_dlg->LoadScatterFile(Path("other/ScatterFile.ini"));
    EXPECT_TRUE(m_dlg->m_dirWatcher.IsWatching(Fw()));
    EXPECT_TRUE(m_dlg->m_dirWatcher.IsWatching(Path("other") + "/"));
    EXPECT_EQ(m_dlg->GetWatchCount(), 2);
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(ScatterWatchThreaded, AScatterPathWithoutFolderResolvesInTheWorkingFolderAndTheWatchFails)
{
    WriteFile(Path("app.bin"), RandomBytes(40, 2));
    WriteText(Path("ScatterFile.ini"), "[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n");
    CreateDialog();
    // A bare file name resolves in the working folder, where Path() wrote app.bin, and the item
    // path stays "app.bin". The folder of the name is empty, so starting the watch fails.
    m_dlg->LoadScatterFile("ScatterFile.ini");
    const auto items = GetDownloadParams();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->m_strPath, "app.bin");
    EXPECT_EQ(items[0]->Data().size(), 40u);
    const auto calls = m_dialogs->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The fixed text and the platform text for EINVAL must agree, which checks how the failing
    // watch's error is worded.
    EXPECT_EQ(calls[0].box.text, "Failed to start watch:\nInvalid argument");
    EXPECT_EQ(calls[0].box.text, "Failed to start watch:\n" + Loger::getSystemErrorText(EINVAL));
    EXPECT_EQ(calls[0].box.caption, "POS_VKR");
    // The failed start leaves no watch counted.
    EXPECT_EQ(m_dlg->GetWatchCount(), 0);
}

}  // namespace
