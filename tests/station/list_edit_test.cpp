// Editing the download list of the real main window: the Choose button and a typed path, a click in the
// "Location" column, and the rows' check boxes, with the open-file dialogs answered by a recording presenter.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/station/scatter_fixture.h"

using namespace station_test;
using platform::RecordingDialogPresenter;
using station::IDC_EDIT_SCAFILE;
using station::IDC_LIST_DL;

namespace {

constexpr int kLocation = 5;
constexpr const char* kBusyText = "请先停止所有下载!";

class DownloadList : public ScatterDialogTest {
protected:
    void SetUp() override
    {
        ScatterDialogTest::SetUp();
        WriteBoot("boot.hex", 1);
        for (const char* name : {"app.bin", "sys.bin", "new.bin", "images/firmware"})
            WriteFile(Fw() + name, RandomBytes(100, 2));
        std::filesystem::create_directories(Fw() + "v1.2");
        WriteFile(Fw() + "v1.2/firmware", RandomBytes(100, 3));
        WriteFile(Fw() + "big.bin", RandomBytes(0x2000, 4));
    }

    std::vector<RecordingDialogPresenter::Call> FileCalls() const
    {
        std::vector<RecordingDialogPresenter::Call> out;
        for (const auto& c : m_dialogs->calls())
            if (c.kind == RecordingDialogPresenter::Call::Kind::OpenFile)
                out.push_back(c);
        return out;
    }

    std::string Location(int row) const { return m_dlg->Controls().Rows().at(static_cast<size_t>(row)).cells.at(5); }

    // Typing into the path box: the view hands each edit to the box's text.
    void Type(const std::string& text)
    {
        m_dlg->Controls().SetText(IDC_EDIT_SCAFILE, text);
        m_dlg->UpdateData(true);
    }
};

// The two ways of confirming a typed path.
struct Confirm {
    const char* how;
    void (CPOS_VKRDlg::*handler)(const std::string&);
};
const Confirm kConfirms[] = {
    {"Enter", &CPOS_VKRDlg::OnScaFileEntered},
    {"leaving the box", &CPOS_VKRDlg::OnEnKillfocusScaFile},
};

TEST_F(DownloadList, ChooseOffersScatterFilesAndLoadsTheChosenOne)
{
    CreateDialog();
    const std::string superUser = WriteScatter("[Setup]\nSuperUser=1\n[Download1]\ndownload=1\nname=App\n"
                                               "path=app.bin\nsize=0x1000\n", "super.ini");
    const std::string plain = WriteScatter("[Download1]\ndownload=1\nname=System\npath=sys.bin\nsize=0x1000\n");

    m_dialogs->queueFile(superUser);
    m_dlg->OnBnClickedChoose();
    auto calls = FileCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file.filter, "Sca File(*.ini)|*.ini|All Files(*.*)|*.*||");
    EXPECT_EQ(calls[0].file.defaultExt, "sca");
    EXPECT_EQ(calls[0].file.fileName, "");
    EXPECT_EQ(calls[0].file.flags, platform::OFN_HIDEREADONLY);
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"App"}));
    EXPECT_EQ(m_dlg->m_strScaFile, superUser);
    EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, superUser);
    EXPECT_TRUE(Control(IDC_LIST_DL).enabled);

    m_dialogs->queueFile(plain);
    m_dlg->OnBnClickedChoose();
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"System"}));
    EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, plain);
    EXPECT_FALSE(Control(IDC_LIST_DL).enabled);

    // Cancelled: nothing changes.
    const auto items = GetDownloadParams();
    m_dialogs->queueFile(std::nullopt);
    m_dlg->OnBnClickedChoose();
    EXPECT_EQ(FileCalls().size(), 3u);
    EXPECT_EQ(GetDownloadParams(), items);
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"System"}));
    EXPECT_EQ(m_dlg->m_strScaFile, plain);
    EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, plain);
    EXPECT_TRUE(BoxTexts().size() == 3u);   // the three file dialogs, no message box
}

TEST_F(DownloadList, ATypedPathIsLoadedAsAChosenOneWhenConfirmed)
{
    CreateDialog();
    const std::string first = WriteScatter("[Info]\nproject=First\n"
                                           "[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n",
                                           "first.ini");
    const std::string superUser = WriteScatter("[Info]\nproject=Second\n[Setup]\nSuperUser=1\n"
                                               "[Download1]\ndownload=1\nname=System\npath=sys.bin\nsize=0x1000\n",
                                               "second.ini");
    for (const Confirm& confirm : kConfirms) {
        SCOPED_TRACE(confirm.how);
        m_dlg->LoadScatterFile(first);
        ASSERT_EQ(RowNames(), (std::vector<std::string>{"App"}));
        Type(superUser);
        EXPECT_EQ(RowNames(), (std::vector<std::string>{"App"}));   // typing alone loads nothing
        (m_dlg.get()->*confirm.handler)(superUser);
        EXPECT_EQ(RowNames(), (std::vector<std::string>{"System"}));
        EXPECT_EQ(Items(), (std::vector<ItemView>{{"System", Fw() + "sys.bin", BOOT_IMAGE_NONE, true, 0, 0x1000, 0}}));
        EXPECT_EQ(m_dlg->m_strScaFile, superUser);
        EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, superUser);
        EXPECT_EQ(Control(station::IDC_BANNER).text, "Second ");
        EXPECT_TRUE(Control(IDC_LIST_DL).enabled);   // the new file's super user, as after Choose
        // Back to the first file, which has no super user.
        Type(first);
        (m_dlg.get()->*confirm.handler)(first);
        EXPECT_EQ(RowNames(), (std::vector<std::string>{"App"}));
        EXPECT_EQ(Control(station::IDC_BANNER).text, "First ");
        EXPECT_FALSE(Control(IDC_LIST_DL).enabled);
    }
    EXPECT_TRUE(BoxTexts().empty());

    // The loaded path once more: leaving the box does nothing, Enter loads the file again (as choosing it again
    // does).
    const auto items = GetDownloadParams();
    m_dlg->OnEnKillfocusScaFile(first);
    EXPECT_EQ(GetDownloadParams(), items);
    m_dlg->OnScaFileEntered(first);
    EXPECT_NE(GetDownloadParams(), items);
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"App"}));
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(DownloadList, ATypedPathMeetsTheErrorsAndTheRuleOfChoose)
{
    // A signed boot image (form B) named ".sig".
    Bytes sig = {'M', 'H', 'S', 'I', 'G', '_', 'B', 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00};
    sig.resize(sig.size() + 1024 + 16, 0x5A);
    WriteFile(Fw() + "boot.sig", sig);
    CreateDialog();
    const std::string app = WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n", "app.ini");
    const std::string noKey = WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot.sig\n"
                                           "[Download2]\ndownload=1\nname=RSA\npath=\n",
                                           "nokey.ini");
    m_dlg->LoadScatterFile(app);

    // A signed boot without key file: the scatter file's message; no items, no path.
    Type(noKey);
    m_dlg->OnScaFileEntered(noKey);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Boot is signed but the RSA file name is not set"}));
    EXPECT_TRUE(RowNames().empty());
    EXPECT_TRUE(GetDownloadParams().empty());
    EXPECT_EQ(m_dlg->m_strScaFile, "");
    EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, "");

    Type(app);
    m_dlg->OnEnKillfocusScaFile(app);
    ASSERT_EQ(RowNames(), (std::vector<std::string>{"App"}));
    const auto items = GetDownloadParams();
    for (const Confirm& confirm : kConfirms) {
        SCOPED_TRACE(confirm.how);
        // An empty box names no file: nothing is loaded, the box shows the loaded file again.
        Type("");
        (m_dlg.get()->*confirm.handler)("");
        EXPECT_EQ(GetDownloadParams(), items);
        EXPECT_EQ(m_dlg->m_strScaFile, app);
        EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, app);
    }

    // The station started: the box is disabled with Choose, and a confirm (the focus leaving the box as it is
    // disabled) loads nothing.
    m_dlg->m_bStarted = 1;
    m_dlg->UpdateStartStopButtons();
    EXPECT_FALSE(Control(station::IDC_BTN_CHOOSE).enabled);
    EXPECT_FALSE(Control(IDC_EDIT_SCAFILE).enabled);
    for (const Confirm& confirm : kConfirms) {
        SCOPED_TRACE(confirm.how);
        (m_dlg.get()->*confirm.handler)(noKey);
        EXPECT_EQ(GetDownloadParams(), items);
    }
    m_dlg->m_bStarted = 0;
    m_dlg->UpdateStartStopButtons();
    EXPECT_TRUE(Control(station::IDC_BTN_CHOOSE).enabled);
    EXPECT_TRUE(Control(IDC_EDIT_SCAFILE).enabled);
    EXPECT_EQ(BoxTexts().size(), 1u);
}

// A typed path that names no file (in a folder that does not exist, a misspelt name in the scatter folder, a
// folder) is refused with a box: the loaded scatter file stays, with its items, rows, banner, the box's text and
// the setting saved at close.
TEST_F(DownloadList, ATypedPathToNoFileKeepsTheLoadedScatterFile)
{
    ResetSettingsStore("[Setup]\r\nScaFile=\r\n");
    CreateDialog();
    const std::string app = WriteScatter("[Info]\nproject=Kept\n[Setup]\nSuperUser=1\n"
                                         "[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n",
                                         "app.ini");
    m_dialogs->queueFile(app);
    m_dlg->OnBnClickedChoose();
    ASSERT_EQ(RowNames(), (std::vector<std::string>{"App"}));
    const auto items = GetDownloadParams();
    const std::vector<std::string> rowNames = RowNames();
    struct Typo {
        const char* name;
        std::string path;
        const char* reason;
    };
    const Typo typos[] = {
        {"a missing folder", Path("nowhere") + "/app.ini", "No such file or directory"},
        {"a misspelt name", Fw() + "ap.ini", "No such file or directory"},
        {"a folder", Fw() + "images", "Is a directory"},
    };
    size_t boxes = m_dialogs->callCount();
    for (const Confirm& confirm : kConfirms) {
        for (const Typo& typo : typos) {
            SCOPED_TRACE(std::string(confirm.how) + ", " + typo.name);
            Type(typo.path);
            (m_dlg.get()->*confirm.handler)(typo.path);
            ASSERT_EQ(m_dialogs->callCount(), ++boxes);
            EXPECT_EQ(m_dialogs->calls().back().box.text,
                      "Failed to open scatter file:\n" + typo.path + "\n" + typo.reason);
            EXPECT_EQ(GetDownloadParams(), items);
            EXPECT_EQ(RowNames(), rowNames);
            EXPECT_EQ(Control(station::IDC_BANNER).text, "Kept ");
            EXPECT_TRUE(Control(IDC_LIST_DL).enabled);
            EXPECT_EQ(m_dlg->m_strScaFile, app);
            EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, app);
        }
    }
    // Choose keeps its rules: a chosen path is loaded as it is.
    const std::string gone = Fw() + "gone.ini";
    m_dialogs->queueFile(gone);
    m_dlg->OnBnClickedChoose();
    EXPECT_TRUE(RowNames().empty());
    EXPECT_EQ(m_dlg->m_strScaFile, gone);
    m_dialogs->queueFile(app);
    m_dlg->OnBnClickedChoose();
    Type(Fw() + "ap.ini");
    m_dlg->OnEnKillfocusScaFile(Fw() + "ap.ini");
    ASSERT_TRUE(m_dlg->OnClose());
    EXPECT_NE(SettingsText().find("ScaFile=" + app), std::string::npos) << SettingsText();
}

TEST_F(DownloadList, ClickInTheLocationColumnOffersFilesOfTheSameExtension)
{
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"
                                        "[Download2]\ndownload=1\nname=System\npath=images\\firmware\nsize=0x1000\n"
                                        "[Download3]\ndownload=1\nname=Font\npath=v1.2/firmware\nsize=0x1000\n"
                                        "[Download4]\ndownload=1\nname=EMV\nsize=0x1000\n"));
    struct Case {
        int row;
        std::string filter;
        std::string defaultExt;
    };
    const Case cases[] = {
        {0, ".bin|*.bin|", ".bin"},
        {1, "Binary Files (*.*)|*.*|", ""},
        // A dotted folder and a file name without one: the "extension" runs from the folder's dot.
        {2, ".2/firmware|*.2/firmware|", ".2/firmware"},
        {3, "Binary Files (*.*)|*.*|", ""},
    };
    const auto items = Items();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const size_t before = FileCalls().size();
        m_dialogs->queueFile(std::nullopt);   // cancelled: nothing changes
        m_dlg->OnNMClickListDl(c.row, kLocation);
        const auto calls = FileCalls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().file.filter, c.filter);
        EXPECT_EQ(calls.back().file.defaultExt, c.defaultExt);
        EXPECT_EQ(calls.back().file.fileName, "");
        EXPECT_EQ(calls.back().file.flags, platform::OFN_HIDEREADONLY | platform::OFN_OVERWRITEPROMPT);
    }
    EXPECT_EQ(Items(), items);
    EXPECT_EQ(Location(0), Fw() + "app.bin");

    // Other columns, and no row, do nothing.
    for (int column = 0; column < kLocation; ++column)
        m_dlg->OnNMClickListDl(0, column);
    m_dlg->OnNMClickListDl(-1, kLocation);
    m_dlg->OnNMClickListDl(4, kLocation);
    EXPECT_EQ(FileCalls().size(), 4u);
}

TEST_F(DownloadList, RowsMapToItemsPastEveryKeyFile)
{
    CreateDialog();
    const std::string key = KeyPathFromExecutable();
    const std::string boot = "name=Boot\npath=boot.hex\n";
    const std::string app = "name=App\npath=app.bin\nsize=0x1000\n";
    const std::string system = "name=System\npath=sys.bin\nsize=0x1000\n";
    const std::string rsa = "name=RSA\npath=" + key + "\n";
    struct Layout {
        const char* what;
        std::vector<std::string> sections;
        std::vector<int> itemOfRow;
    };
    const Layout layouts[] = {
        {"RSA at item 2", {boot, app, rsa, system}, {0, 1, 3}},
        {"rsa at item 0 and RSA at item 3", {"name=rsa\npath=" + key + "\n", boot, app, rsa, system}, {1, 2, 4}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        std::string text;
        for (size_t i = 0; i < layout.sections.size(); ++i)
            text += "[Download" + std::to_string(i + 1) + "]\ndownload=1\n" + layout.sections[i];
        m_dlg->LoadScatterFile(WriteScatter(text));
        ASSERT_EQ(RowNames(), (std::vector<std::string>{"Boot", "App", "System"}));
        // Rows 2 and 1 get another file each; row 0 (Boot) keeps its own.
        for (int row : {2, 1}) {
            const auto before = Items();
            const size_t index = static_cast<size_t>(layout.itemOfRow[static_cast<size_t>(row)]);
            const std::string line = "CPOS_VKRDlg::OnNMClickListDl " + before[index].name + " change " +
                                     before[index].path + " to " + Fw() + "new.bin pass\n";
            const size_t lines = Count(LogText(), line);
            m_dialogs->queueFile(Fw() + "new.bin");
            m_dlg->OnNMClickListDl(row, kLocation);
            auto expected = before;
            expected[index].path = Fw() + "new.bin";
            EXPECT_EQ(Items(), expected) << "row " << row;
            EXPECT_EQ(Location(row), Fw() + "new.bin");
            EXPECT_EQ(Count(LogText(), line), lines + 1);
        }
        EXPECT_EQ(Location(0), Fw() + "boot.hex");
    }
    EXPECT_TRUE(FileCalls().size() == 4u && BoxTexts().size() == 4u);   // the file dialogs, no message box
}

TEST_F(DownloadList, AFailedReplacementKeepsTheRowsText)
{
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"));
    m_dialogs->queueFile(Fw() + "big.bin");
    m_dlg->OnNMClickListDl(0, kLocation);
    EXPECT_EQ(Location(0), Fw() + "app.bin");
    // Init's own message, and the item as a failed Init leaves it.
    const auto texts = BoxTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "Load " + Fw() + "big.bin file error! file size too big 8192 > 4096");
    EXPECT_EQ(Items()[0], (ItemView{"App", "", BOOT_IMAGE_NONE, false, 0, 0x1000, 0}));
    EXPECT_EQ(Count(LogText(), "CPOS_VKRDlg::OnNMClickListDl App change " + Fw() + "app.bin to " + Fw() +
                                   "big.bin fail\n"),
              1u);
}

TEST_F(DownloadList, EachCheckBoxSwitchesItsOwnItem)
{
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot_1902V2.hex,boot.hex\n"
                                        "format=1\n"
                                        "[Download2]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"));
    ASSERT_EQ(RowNames(), (std::vector<std::string>{"Boot", "Boot", "App"}));
    EXPECT_TRUE(BoxTexts().size() == 1u);   // boot_1902V2.hex does not exist: its item is off
    ASSERT_FALSE(Items()[0].enabled);
    EXPECT_NE(Control(station::IDC_BANNER).text.find("&Format All"), std::string::npos);

    // The second Boot row is the item of the other chips, not the first item named Boot.
    m_dlg->OnLvnItemchangedListDl(1, true, false);
    EXPECT_FALSE(Items()[1].enabled);
    EXPECT_FALSE(Items()[0].enabled);
    EXPECT_FALSE(m_dlg->Controls().Rows()[1].checked);
    // The title follows: no enabled Boot item formats any more.
    EXPECT_EQ(Control(station::IDC_BANNER).text.find("&Format All"), std::string::npos);

    m_dlg->OnLvnItemchangedListDl(0, false, true);
    EXPECT_TRUE(Items()[0].enabled);
    EXPECT_FALSE(Items()[1].enabled);
    EXPECT_NE(Control(station::IDC_BANNER).text.find("&Format All"), std::string::npos);

    // Changes that are not a switch of the box do nothing.
    m_dlg->OnLvnItemchangedListDl(2, true, true);
    m_dlg->OnLvnItemchangedListDl(2, false, false);
    EXPECT_TRUE(Items()[2].enabled);
    m_dlg->OnLvnItemchangedListDl(2, true, false);
    EXPECT_FALSE(Items()[2].enabled);
}

TEST_F(DownloadList, CheckingAnItemLoadsItsFileAnew)
{
    CreateDialog();
    m_dlg->LoadScatterFile(WriteScatter("[Download1]\ndownload=1\nname=Boot\npath=boot.hex\n"
                                        "[Download2]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n"));
    ASSERT_EQ(RowNames(), (std::vector<std::string>{"Boot", "App"}));
    const auto items = GetDownloadParams();
    const auto bootImage = [&] {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        const BootInfo& info = items[0]->m_bootInfo;
        return info.image ? Bytes(info.image.get(), info.image.get() + info.length) : Bytes();
    };
    const auto appData = [&] {
        std::lock_guard<std::mutex> lock(DownloadParamsMutex());
        return items[1]->Data();
    };

    // Both files change while their items are off: checked again, the items hold the new files.
    m_dlg->OnLvnItemchangedListDl(0, true, false);
    m_dlg->OnLvnItemchangedListDl(1, true, false);
    const Bytes boot = WriteBoot("boot.hex", 5);
    const Bytes app = RandomBytes(100, 6);
    WriteFile(Fw() + "app.bin", app);
    m_dlg->OnLvnItemchangedListDl(0, false, true);
    m_dlg->OnLvnItemchangedListDl(1, false, true);
    EXPECT_EQ(bootImage(), boot);
    EXPECT_EQ(appData(), app);
    EXPECT_TRUE(Items()[0].enabled && Items()[1].enabled);
    EXPECT_TRUE(BoxTexts().empty());

    // A file that no longer loads leaves its item off, its row unchecked.
    std::filesystem::remove(Fw() + "app.bin");
    m_dlg->OnLvnItemchangedListDl(1, true, false);
    m_dlg->OnLvnItemchangedListDl(1, false, true);
    EXPECT_FALSE(Items()[1].enabled);
    EXPECT_FALSE(m_dlg->Controls().Rows()[1].checked);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Open " + Fw() + "app.bin file error!"}));
}

TEST_F(DownloadList, NothingChangesWhileAJobIsActive)
{
    CreateDialog();
    const std::string scatter =
        WriteScatter("[Download1]\ndownload=1\nname=App\npath=app.bin\nsize=0x1000\n");
    m_dlg->LoadScatterFile(scatter);
    const auto items = GetDownloadParams();
    HoldJobActive(0);

    m_dlg->OnBnClickedChoose();
    m_dlg->OnNMClickListDl(0, kLocation);
    m_dlg->OnLvnItemchangedListDl(0, true, false);
    // A typed path, confirmed both ways while the box is enabled (a stop may still be ending the job then): the
    // box shows the loaded file again.
    const std::string other =
        WriteScatter("[Download1]\ndownload=1\nname=System\npath=sys.bin\nsize=0x1000\n", "other.ini");
    m_dlg->Controls().SetEnabled(IDC_EDIT_SCAFILE, true);
    for (const Confirm& confirm : kConfirms) {
        Type(other);
        (m_dlg.get()->*confirm.handler)(other);
        EXPECT_EQ(Control(IDC_EDIT_SCAFILE).text, scatter) << confirm.how;
    }
    EXPECT_TRUE(FileCalls().empty());
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>(5, kBusyText)));
    EXPECT_EQ(GetDownloadParams(), items);
    EXPECT_TRUE(Items()[0].enabled);
    EXPECT_TRUE(m_dlg->Controls().Rows()[0].checked);
    EXPECT_EQ(m_dlg->m_strScaFile, scatter);
    EndHeldJob(0);

    // Once the job is over the list acts again.
    m_dlg->OnLvnItemchangedListDl(0, true, false);
    EXPECT_FALSE(Items()[0].enabled);
}

}  // namespace
