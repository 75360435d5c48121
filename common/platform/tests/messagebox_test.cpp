/*
 * Tests the message-box and file-chooser layer: how MessageBoxA picks an answer and records each
 * box, and how ChooseFilesToOpen and ReadChosenPaths turn answers into path lists. MessageBoxTest
 * clears the recorded boxes before each test. After each test it also unplugs any presenter, so no
 * record or presenter carries into the next test. A scripted answer comes first from the list
 * given to MakeScriptedPresenter, then from ORVANE_MSGBOX_ANSWERS, and otherwise from
 * DefaultButton of the box's style. One test runs a child process and reads the box it logs as a
 * JSON line to the file named by ORVANE_MSGBOX_LOG.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "ovplatform/platform.h"
#include "ovtest/scoped_env.h"
#include "ovtest/temp_prefix.h"

namespace {

using EnvironmentScope = ovtest::ScopedEnv;

class MessageBoxTest : public ovtest::PrefixTest {
protected:
    void SetUp() override { ov::ClearShownMessageBoxes(); }
    // Setting the presenter back to null here keeps a FixedPresenter or scripted presenter from
    // answering the next test's boxes.
    void TearDown() override {
        ov::SetMessageBoxPresenter(nullptr);
        ov::ClearShownMessageBoxes();
    }
};

// The MB_DEFBUTTONn flag picks the nth button the style shows, and with no flag the first is the
// default; MB_YESNO | MB_ICONQUESTION shows that icon bits do not change the choice.
TEST(MessageBoxButtons, DefaultButtonFollowsTheStyle) {
    struct Case {
        UINT style;
        int expected;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {MB_RETRYCANCEL, IDRETRY},
        {MB_OK | MB_DEFBUTTON3, IDOK},  // no third button: the first
    };
    for (const auto& c : cases) {
        // The style is printed in hex on failure so its flag bits can be read.
        EXPECT_EQ(ov::DefaultButton(c.style), c.expected) << std::hex << c.style;
    }
}

TEST_F(MessageBoxTest, ScriptedAnswersComeFromTheListThenTheEnvironmentThenTheDefault) {
    // The list holds only IDNO, which answers the first box; every later box draws from the
    // environment.
    ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter({IDNO}));
    // Environment answers are used in order. IDCANCEL answers the second box. "bogus" is no
    // answer, so the third box gets IDNO, the default MB_DEFBUTTON2 picks. "no" answers the fourth
    // with IDNO although that style's default is IDYES. With both lists used up, the fifth gets
    // IDOK.
    EnvironmentScope answers("ORVANE_MSGBOX_ANSWERS", "IDCANCEL,bogus,no");
    // An arbitrary non-null owner, only compared with the recorded owner below.
    HWND owner = reinterpret_cast<HWND>(std::uintptr_t{0x1234});
    EXPECT_EQ(MessageBoxA(owner, "Send failed\n\nError: C-0007", "client error", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxA(nullptr, "second", "c", MB_YESNOCANCEL), IDCANCEL);
    EXPECT_EQ(MessageBoxA(nullptr, "bogus answer: default", "c", MB_YESNO | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(MessageBoxA(nullptr, "short name", "c", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxA(nullptr, "exhausted: default", "c", MB_OKCANCEL), IDOK);

    // Boxes answered by default are recorded too, so five calls give five records in call order.
    const auto shown = ov::ShownMessageBoxes();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].text, "Send failed\n\nError: C-0007");
    EXPECT_EQ(shown[0].caption, "client error");
    EXPECT_EQ(shown[0].style, MB_YESNO);
    EXPECT_EQ(shown[0].owner, owner);
    EXPECT_EQ(shown[0].answer, IDNO);
    ov::ClearShownMessageBoxes();
    EXPECT_TRUE(ov::ShownMessageBoxes().empty());
}

// Answers every box with IDRETRY and keeps the last text, so the test can see which box reached
// it.
class FixedPresenter : public ov::MessageBoxPresenter {
public:
    int Present(const ov::MessageBoxRecord& box) override {
        lastText = box.text;
        return IDRETRY;
    }
    std::string lastText;
};

TEST_F(MessageBoxTest, APluggedPresenterAnswersAndNullRestoresTheDefault) {
    auto presenter = std::make_shared<FixedPresenter>();
    ov::SetMessageBoxPresenter(presenter);
    EXPECT_EQ(MessageBoxA(nullptr, "retry?", nullptr, MB_RETRYCANCEL), IDRETRY);
    EXPECT_EQ(presenter->lastText, "retry?");
    EXPECT_EQ(ov::ShownMessageBoxes().at(0).caption, "Error");  // Windows' caption when none is given
    // With the default presenter back, MB_DEFBUTTON2 makes the expected answer IDCANCEL, which
    // FixedPresenter's IDRETRY could not produce.
    ov::SetMessageBoxPresenter(nullptr);
    // The tests run without a terminal: the default presenter is scripted.
    EXPECT_EQ(MessageBoxA(nullptr, "default presenter", "c", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
}

TEST_F(MessageBoxTest, BoxesOfAnotherProcessAreLoggedAsJsonLines) {
    const auto log = prefix_.path() / "boxes.jsonl";
    // Both variables are set before the child starts, so the child inherits the log path and the
    // answer.
    EnvironmentScope logScope("ORVANE_MSGBOX_LOG", log.string());
    EnvironmentScope answers("ORVANE_MSGBOX_ANSWERS", "IDNO");
    // The text holds quotes, backslashes and a tab, the caption ends in a non-ASCII byte, and the
    // style goes as a decimal string; the child exits with the box's answer.
    platformtest::Child child({"msgbox", "FAILED : \"C:\\x.ovk\"\tquoted", "print\xE4", std::to_string(MB_YESNO)});
    EXPECT_EQ(child.Wait(), IDNO);
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("\"caption\":\"print\xC3\xA4\""), std::string::npos) << line;  // UTF-8
    EXPECT_NE(line.find("\"text\":\"FAILED : \\\"C:\\\\x.ovk\\\"\\tquoted\""), std::string::npos) << line;
    // Style and answer are written as numbers: MB_YESNO is 4 and IDNO is 7.
    EXPECT_NE(line.find("\"style\":4"), std::string::npos) << line;
    EXPECT_NE(line.find("\"answer\":7"), std::string::npos) << line;
    // One box in the child gives exactly one line.
    EXPECT_FALSE(std::getline(in, line));
}

TEST_F(MessageBoxTest, FileChooserAnswersFromTheListThenTheEnvironment) {
    using Paths = std::vector<std::string>;
    // std::nullopt stands for a cancelled chooser, and "|" separates several paths within one
    // answer.
    ov::SetFileChooserAnswers({"C:\\forms\\fax.oft", std::nullopt, "/tmp/a b.txt|/tmp/c.txt"});
    EXPECT_EQ(ov::ChooseFilesToOpen("Open", "*.oft"), Paths{"C:\\forms\\fax.oft"});
    EXPECT_EQ(ov::ChooseFilesToOpen("Open", "*.oft"), std::nullopt);
    EXPECT_EQ(ov::ChooseFilesToOpen("Open", "*.*"), (Paths{"/tmp/a b.txt", "/tmp/c.txt"}));
    // Once the list is used up, answers come from ORVANE_FILE_CHOOSER one line at a time:
    // "/tmp/a.txt", an empty line, " /tmp/b.txt ||/tmp/c.txt|" and "|".
    EnvironmentScope files("ORVANE_FILE_CHOOSER", "/tmp/a.txt\n\n /tmp/b.txt ||/tmp/c.txt|\n|");
    EXPECT_EQ(ov::ChooseFilesToOpen("Open", "*.*"), Paths{"/tmp/a.txt"});
    EXPECT_EQ(ov::ChooseFilesToOpen("Open", "*.*"), std::nullopt);  // an empty line cancels
    // Blanks belong to the paths; empty pieces between separators are dropped.
    EXPECT_EQ(ov::ChooseFilesToOpen("Open", "*.*"), (Paths{" /tmp/b.txt ", "/tmp/c.txt"}));
    EXPECT_EQ(ov::ChooseFilesToOpen("Open", "*.*"), std::nullopt);  // separators only
    EXPECT_EQ(ov::ChooseFilesToOpen("Open", "*.*"), std::nullopt);  // no answer left
}

// Lines are read up to the first empty line or the end of input. A carriage return before the
// newline is dropped, and an empty first line or no input at all gives std::nullopt.
TEST(FileChooser, TypedPathsEndAtAnEmptyLine) {
    using Paths = std::vector<std::string>;
    struct Case {
        const char* typed;
        std::optional<Paths> chosen;
    };
    const Case cases[] = {
        {"/tmp/a.txt\n/tmp/my file.pdf\n\n/tmp/later.txt\n", Paths{"/tmp/a.txt", "/tmp/my file.pdf"}},
        {"C:\\doc.txt\r\n\r\n", Paths{"C:\\doc.txt"}},  // typed with carriage returns
        {"/tmp/a.txt", Paths{"/tmp/a.txt"}},                // the input ends instead
        {"\n/tmp/a.txt\n", std::nullopt},                   // an empty first line cancels
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.typed);
        EXPECT_EQ(ov::ReadChosenPaths(in), c.chosen) << c.typed;
    }
}

}  // namespace
