/*
 * Checks how ClientFromCommand cuts the program out of a command, how the environment scales
 * Timing, and the runs in which the control cannot be installed. Those runs use a scripted
 * message-box presenter and compare the list of shown boxes afterwards. A temporary prefix holds
 * the installation directory, and each run also checks that no handshake directory or mutex is
 * left behind.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "formsetup/installer.h"
#include "ovplatform/platform.h"
#include "ovtest/scoped_env.h"
#include "ovtest/temp_prefix.h"

namespace {

TEST(ClientCommand, KeepsTheProgramUpToItsExeEnding) {
    struct Case {
        const char* command;
        std::optional<std::string> client;
    };
    const Case cases[] = {
        {"\"C:\\Program Files\\Office\\OUTLOOK.EXE\" /f \"%1\"", "C:\\Program Files\\Office\\OUTLOOK.EXE"},
        {"\"/opt/orvane/bin/mailclient.exe\" /t \"%1\"", "/opt/orvane/bin/mailclient.exe"},
        {" \t\"\" C:\\mail\\client.Exe\n", "C:\\mail\\client.Exe"},
        // The last dot must start ".exe": a class name behind the program
        // or no extension at all leaves no program.
        {"\"C:\\Office\\OUTLOOK.EXE\" /c ipm.note", std::nullopt},
        {"C:\\bin\\mailclient /t %1", std::nullopt},
        {"\"\".exe", ".exe"},  // only the quotes go
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formsetup::ClientFromCommand(c.command), c.client) << c.command;
    }
}

TEST(Timing, IsTheProductsUnlessScaledAndEveryCountStays) {
    {
        ovtest::ScopedEnv unset("ORVANE_FORMSETUP_TIME_SCALE", nullptr);
        const auto timing = formsetup::TimingFromEnvironment();
        EXPECT_EQ(timing.pollMs, 1000u);
        EXPECT_EQ(timing.sliceMs, 60000u);
        EXPECT_EQ(timing.latePasses, 240u);
        EXPECT_EQ(timing.lateSleepMs, 1000u);
    }
    {
        ovtest::ScopedEnv scaled("ORVANE_FORMSETUP_TIME_SCALE", "100");
        const auto timing = formsetup::TimingFromEnvironment();
        EXPECT_EQ(timing.pollMs, 10u);
        EXPECT_EQ(timing.sliceMs, 600u);
        EXPECT_EQ(timing.latePasses, 240u);
        EXPECT_EQ(timing.lateSleepMs, 10u);
    }
    // Each bad value falls back to the product slice of 60,000 ms.
    for (const char* bad : {"0", "1001", "fast", "10x", "-5"}) {
        ovtest::ScopedEnv scaled("ORVANE_FORMSETUP_TIME_SCALE", bad);
        EXPECT_EQ(formsetup::TimingFromEnvironment().sliceMs, 60000u) << bad;
    }
}

// The roads on which the control cannot be installed: each tells its reason
// and code, and the run stops before the handshake directory or a question.
class ControlInstall : public ovtest::PrefixTest {
protected:
    void SetUp() override {
        ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter());
        // Each test starts from an empty list of shown boxes.
        ov::ClearShownMessageBoxes();
        install_ = prefix_.path() / "install";
        std::filesystem::create_directories(install_);
    }
    void TearDown() override { ov::SetMessageBoxPresenter(nullptr); }

    std::vector<std::string> RunAndListBoxes() {
        formsetup::Options options;
        // The installation directory becomes `install_`; the program file itself need not exist.
        options.programPath = (install_ / "formsetup").string();
        EXPECT_EQ(formsetup::Run(options), 0);
        std::vector<std::string> texts;
        for (const auto& box : ov::ShownMessageBoxes()) {
            EXPECT_EQ(box.caption, formsetup::kCaption);
            // Every box must have InstallControl's information style, so a box from any later step
            // would fail here.
            EXPECT_EQ(box.style, static_cast<UINT>(MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND)) << box.text;
            texts.push_back(box.text);
        }
        // Nothing began: no handshake directory, both mutexes gone.
        EXPECT_FALSE(std::filesystem::exists(ov::MapPath(formsetup::kHandshakeDirectory)));
        EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, formsetup::kInstallMutex), nullptr);
        EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, formsetup::kSingleInstanceMutex), nullptr);
        return texts;
    }
    void PlaceControl(const std::filesystem::path& from) {
        std::filesystem::copy_file(from, install_ / "ovexcsub.dll");
    }

    std::filesystem::path install_;
};

TEST_F(ControlInstall, EachFailureTellsItsReasonAndCode) {
    using Texts = std::vector<std::string>;
    // No control in the installation directory: the copy fails with 2.
    EXPECT_EQ(RunAndListBoxes(), Texts{"Failed to install Orvane ActiveX control: copy operation failed 2"});
    // Boxes are cleared between runs, so each list holds only that run's boxes.
    ov::ClearShownMessageBoxes();

    // A file that is no library.
    std::ofstream(install_ / "ovexcsub.dll") << "not a library";
    EXPECT_EQ(RunAndListBoxes(), Texts{"Failed to install Orvane ActiveX control: loading library failed : 31"});
    ov::ClearShownMessageBoxes();
    // The control is removed between cases so the next placement starts from no file.
    std::filesystem::remove(install_ / "ovexcsub.dll");

    // A library without DllRegisterServer.
    PlaceControl(ov::ProgramDirectory() / "platform_test_module.so");
    EXPECT_EQ(RunAndListBoxes(), Texts{"Failed to install Orvane ActiveX control"});
    ov::ClearShownMessageBoxes();
    std::filesystem::remove(install_ / "ovexcsub.dll");

    // Registration fails: its code in hexadecimal.
    PlaceControl(ov::ProgramDirectory() / "formsetup_failing_control.so");
    EXPECT_EQ(RunAndListBoxes(),
              Texts{"Failed to install Orvane ActiveX control: registration of server failed : 0x80070005"});
    // Registration fails only after the copy, so the control stays in the system directory.
    EXPECT_TRUE(std::filesystem::exists(ov::SystemDirectory() / "ovexcsub.dll"));
}

}  // namespace
