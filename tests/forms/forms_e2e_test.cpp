// The forms installer and the print launcher as users run them: separate
// processes in a fresh prefix, message boxes answered by script and logged,
// the submit control loaded by the form opener in its own process.
//
// The opener of form templates is registered in the prefix as the mail client
// registers itself: HKEY_CLASSES_ROOT\.oft names a file type whose
// shell\open\command starts the program with "/t "%1"". The program is the
// stand-in "formopener.exe" (form_opener.cpp); OpenerCommand() is the one
// place that names it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "formsetup/installer.h"
#include "ovcom/com.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"
#include "ovtest/files.h"
#include "ovtest/scoped_env.h"
#include "ovtest/shell.h"
#include "ovtest/temp_prefix.h"

namespace {

using Texts = std::vector<std::string>;

// Box texts are compared exactly, so these copies must match the installer's wording. This warning
// opens the box sequence of every run here that gets past the mutex and mail-system checks, except
// when the in-use notice comes first.
const char* const kMacroWarning =
    "Due to security reasons, Outlook will warn against form macros.\nYou must click 'Enable macros' when "
    "prompted.\nOtherwise the Orvane forms will not be correctly installed.";
const char* const kFirstQuestion = "Do you want to install the Orvane submit form ?";
// Asked next, for the status templates. When the submission form stays silent, its result box
// comes after this question, as the handshake test shows.
const char* const kSecondQuestion =
    "Do you want to install the Orvane Queued, Blocked, Cancelled, Success, Sending and Failed forms ?";
// Shown last, as a bare MB_OK, only when both forms are confirmed. A run with one form short, or
// with both declined, ends without it.
const char* const kLogOffAdvice =
    "You should exit and log off from Outlook in case it is open to complete the installation of the Orvane form.";
// Shown before the macro warning when the system copy of the control is held by a running process
// and had to be moved aside.
const char* const kInUse = "One or more files is in use by Outlook.\nPlease restart Outlook after installation has "
                           "completed.";

// One line of the box log that the message-box layer writes under ORVANE_MSGBOX_LOG. style holds
// the MB_* flags the program passed, compared as unsigned.
struct Box {
    std::string text;
    std::string caption;
    unsigned style = 0;
};

// Gives each test an installation directory laid out as the installer expects, a helper for class
// registrations, and readers for the two logs the child processes write. The logs lie inside the
// prefix, so a test that shows no box reads an empty list.
class FormsTest : public ovtest::PrefixTest {
protected:
    // formsetup runs from its installed copy, so the templates, control and icons it looks for
    // beside itself must be in install_ before a test starts it. The submission template holds
    // "signal 2" and the status template "signal 1", the same number as the READY.2 file the
    // handshake test plants for the submission form. Each icon file holds its own name.
    void SetUp() override {
        bin_ = ovtest::BinaryDirectory();
        install_ = prefix_.path() / "drive_c" / "Program Files" / "Orvane Fax";
        std::filesystem::create_directories(install_ / "icons");
        std::filesystem::copy_file(bin_ / "formsetup", install_ / "formsetup");
        std::filesystem::copy_file(bin_ / "ovexcsub.dll", install_ / "ovexcsub.dll");
        std::ofstream(install_ / "submit.oft") << "signal 2\n";
        std::ofstream(install_ / "status.oft") << "signal 1\n";
        for (const char* icon : formsetup::kIcons) std::ofstream(install_ / "icons" / icon) << icon;
        // Both logs start absent. Boxes and OpenerRuns read a missing file as no entries, and
        // tests delete a log between runs so that they read one run alone.
        boxLog_ = prefix_.path() / "boxes.jsonl";
        openerLog_ = prefix_.path() / "opener.log";
    }

    // The result is "<bin>/formopener.exe" /t "%1". The class registration puts the template's
    // path in place of %1, which gives the /t <template> pair logged by each opener run.
    std::string OpenerCommand() const { return "\"" + (bin_ / "formopener.exe").string() + "\" /t \"%1\""; }

    // Writes the unnamed default value of a key under HKEY_CLASSES_ROOT, creating the key if
    // needed. The size counts the terminating NUL, which REG_SZ data includes. An ASSERT_EQ
    // failure returns only from this helper, so the calling test goes on.
    void SetClassesDefault(const std::string& keyPath, const std::string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The extension names the file type, and the type's shell\open\command holds the command run
    // for a template. The installer's worker and the print launcher both reach the opener through
    // this pair.
    void RegisterOpener(const std::string& command) {
        SetClassesDefault(".oft", "Orvane.FormTemplate");
        SetClassesDefault("Orvane.FormTemplate\\shell\\open\\command", command);
    }

    // Runs a program of the build (or the installed formsetup) with the
    // given environment; standard error is kept for the failure messages.
    std::string CommandFor(const std::filesystem::path& program, const std::string& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment) const {
        // cd / keeps the program independent of the test's working directory. LD_LIBRARY_PATH lets
        // the build's shared libraries load, and the two log variables point the message-box layer
        // and the opener at the prefix's log files. A caller's pair with a name already set wins,
        // because the shell applies the later assignment.
        std::string command = "cd / && LD_LIBRARY_PATH=" + ovtest::ShellQuote(bin_.string()) +
                              " ORVANE_MSGBOX_LOG=" + ovtest::ShellQuote(boxLog_.string()) +
                              " FORM_OPENER_LOG=" + ovtest::ShellQuote(openerLog_.string());
        for (const auto& [name, value] : environment) command += " " + name + "=" + ovtest::ShellQuote(value);
        // The arguments are pasted in unquoted, so callers quote whatever must stay one word; the
        // tests wrap Windows paths in single quotes. stdin from /dev/null keeps a program from
        // blocking on input, and 2>&1 puts standard error into the output.
        return command + " " + ovtest::ShellQuote(program.string()) + " " + arguments + " </dev/null 2>&1";
    }
    ovtest::ShellResult RunProgram(const std::filesystem::path& program, const std::string& arguments,
                                   const std::vector<std::pair<std::string, std::string>>& environment) {
        return ovtest::Shell(CommandFor(program, arguments, environment));
    }
    // answers is a comma-separated list of IDOK, IDYES and IDNO, used one per box in display
    // order, so its entries follow the boxes a road shows. timeScale goes to
    // ORVANE_FORMSETUP_TIME_SCALE as given. environment is taken by value, so these additions
    // leave the caller's list alone.
    ovtest::ShellResult RunFormsetup(const std::string& answers, const std::string& timeScale,
                                     std::vector<std::pair<std::string, std::string>> environment = {}) {
        environment.emplace_back("ORVANE_MSGBOX_ANSWERS", answers);
        environment.emplace_back("ORVANE_FORMSETUP_TIME_SCALE", timeScale);
        return RunProgram(install_ / "formsetup", "", environment);
    }

    // Parses each line as one JSON object. at() throws on a missing field, which fails the test
    // instead of yielding a partial Box. A missing log leaves the stream failed, so the loop never
    // runs and an empty list comes back.
    std::vector<Box> Boxes() const {
        std::vector<Box> boxes;
        std::ifstream in(boxLog_);
        std::string line;
        while (std::getline(in, line)) {
            auto json = nlohmann::json::parse(line);
            boxes.push_back({json.at("text").get<std::string>(), json.at("caption").get<std::string>(),
                             json.at("style").get<unsigned>()});
        }
        return boxes;
    }
    // A wrong caption is reported per box, together with its text. The text is still collected, so
    // the sequence comparison still runs.
    Texts BoxTexts(const char* caption) const {
        Texts texts;
        for (const auto& box : Boxes()) {
            EXPECT_EQ(box.caption, caption) << box.text;
            texts.push_back(box.text);
        }
        return texts;
    }
    // Splits each line on tabs into one run's fields. The full install, for example, logs six
    // fields: the directory, "/t", the template path, then "icons 12", "installing -1" and
    // "signalled -1". An empty line yields a run with no fields.
    std::vector<std::vector<std::string>> OpenerRuns() const {
        std::vector<std::vector<std::string>> runs;
        std::ifstream in(openerLog_);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::stringstream items(line);
            std::string item;
            while (std::getline(items, item, '\t')) fields.push_back(item);
            runs.push_back(fields);
        }
        return runs;
    }
    // The opener writes its line when it ends, which may be after the
    // installer has seen its signal.
    std::vector<std::vector<std::string>> OpenerRunsWhenThere(std::size_t count) const {
        // Polls every 10 ms while fewer than count runs are logged, and only sleep time counts
        // toward the 30000 ms limit. It returns whatever is there at the end, so a shortfall is
        // reported by the caller's size check, not by this loop.
        for (int waited = 0; waited < 30000 && OpenerRuns().size() < count; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return OpenerRuns();
    }
    std::string Setting(const char* section, const char* key) const {
        char value[256];
        GetPrivateProfileStringA(section, key, "<none>", value, sizeof value, "ovprog.ini");
        return value;
    }
    // Forms' signals show up here as ready files; READY.2 is the name planted for the submission
    // form.
    std::filesystem::path Handshake() const { return prefix_.path() / "drive_c" / "dadadiri.whb"; }
    // The error_code overload turns a missing directory into an empty list instead of an
    // exception. Sorting lets the result be compared with fixed lists.
    std::vector<std::string> Listing(const std::filesystem::path& directory) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // What every road must leave: no installer mutex, no handshake files,
    // nothing half-copied in the system directory.
    void ExpectNothingLeftBehind(bool handshakeDirectoryExpected = false) {
        // A named mutex exists only while some handle to it is open, so a null result shows the
        // installer closed both. Tests that hold one themselves close it before calling here.
        EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, formsetup::kInstallMutex), nullptr);
        EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, formsetup::kSingleInstanceMutex), nullptr);
        // A directory that existed before the run must survive, but without icons and without
        // ready files in either spelling. Otherwise, the installer must have removed the directory
        // it made.
        if (handshakeDirectoryExpected) {
            for (const auto& name : Listing(Handshake())) {
                EXPECT_EQ(name.find(".ico"), std::string::npos) << name;
                EXPECT_NE(name.substr(0, 6), "ready.") << name;
                EXPECT_NE(name.substr(0, 6), "READY.") << name;
            }
        } else {
            EXPECT_FALSE(std::filesystem::exists(Handshake()));
        }
        // Any other name in the system directory, or any file at all in the temp directory, counts
        // as a leftover.
        for (const auto& name : Listing(ov::SystemDirectory())) {
            EXPECT_TRUE(name == "ovexcsub.dll" || name == "ovexcsub.dl_") << name;
        }
        EXPECT_TRUE(Listing(ov::TempDirectory()).empty());
    }
    // Creating the object by its ProgID shows the class is registered, and Release drops the
    // reference CreateObject handed back. The byte comparison shows that the system copy is the
    // installed file.
    void ExpectControlRegistered() {
        ov::com::IDispatch* control = nullptr;
        ASSERT_EQ(ov::com::CreateObject("Ovfaxexchsub.ovfaxexchsubmit", &control), S_OK);
        control->Release();
        EXPECT_EQ(ovtest::ReadFile(ov::SystemDirectory() / "ovexcsub.dll"), ovtest::ReadFile(install_ / "ovexcsub.dll"));
    }

    std::filesystem::path bin_;
    std::filesystem::path install_;
    std::filesystem::path boxLog_;
    std::filesystem::path openerLog_;
};

// Both forms: the opener is started with each template from the installation
// directory, the forms' signals arrive through the control in the opener's
// process while the installer holds its mutex, and everything is tidied.
TEST_F(FormsTest, BothFormsInstallThroughTheRegisteredOpener) {
    // Answers in display order: OK to the macro warning, YES and OK for the submission form, YES
    // and OK for the status forms, and OK to the log-off advice.
    RegisterOpener(OpenerCommand());
    auto run = RunFormsetup("IDOK,IDYES,IDOK,IDYES,IDOK,IDOK", "10");
    EXPECT_EQ(run.exitCode, 0) << run.output;

    EXPECT_EQ(BoxTexts(formsetup::kCaption),
              (Texts{kMacroWarning, kFirstQuestion, formsetup::kSubmitJob.success, kSecondQuestion,
                     formsetup::kStatusJob.success, kLogOffAdvice}))
        << run.output;
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 6u);
    // The opening warning and the closing advice lack MB_SETFOREGROUND. Boxes 3 and 4 are not
    // checked here.
    EXPECT_EQ(boxes[0].style, static_cast<unsigned>(MB_OK | MB_ICONINFORMATION));
    EXPECT_EQ(boxes[1].style, static_cast<unsigned>(MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND));
    EXPECT_EQ(boxes[2].style, static_cast<unsigned>(MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND));
    EXPECT_EQ(boxes[5].style, static_cast<unsigned>(MB_OK));

    // The templates open in order, submission first. The first field equals install_, and the
    // template path is built from it with a backslash.
    const auto runs = OpenerRunsWhenThere(2);
    ASSERT_EQ(runs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const char* form = i == 0 ? "submit.oft" : "status.oft";
        EXPECT_EQ(runs[i], (std::vector<std::string>{install_.string(), "/t", install_.string() + "\\" + form,
                                                      "icons 12", "installing -1", "signalled -1"}));
    }
    // The class is written in upper case once the submission form is confirmed. The road where
    // both forms are declined leaves the key absent.
    EXPECT_EQ(Setting("General", "MessageClass"), "IPM.NOTE.OVFAX.SUBMIT");
    ExpectControlRegistered();
    ExpectNothingLeftBehind();
}

// The mail client itself as the opener, as a user installs: the client
// registers itself for ".oft", its own templates and icons lie in the
// installation directory, and its forms' scripts signal through the control.
TEST_F(FormsTest, BothFormsInstallThroughTheMailClient) {
    // Templates and icons from the build replace the files SetUp wrote, so the mail client gets
    // templates it can install.
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    for (const char* form : {"submit.oft", "status.oft"}) {
        std::filesystem::copy_file(bin_ / form, install_ / form, overwrite);
    }
    for (const char* icon : formsetup::kIcons) {
        std::filesystem::copy_file(bin_ / "icons" / icon, install_ / "icons" / icon, overwrite);
    }
    // The client writes its own .oft registration, so this test does without RegisterOpener.
    auto registered = RunProgram(bin_ / "mailclient", "--register", {});
    ASSERT_EQ(registered.exitCode, 0) << registered.output;

    auto run = RunFormsetup("IDOK,IDYES,IDOK,IDYES,IDOK,IDOK", "10");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption),
              (Texts{kMacroWarning, kFirstQuestion, formsetup::kSubmitJob.success, kSecondQuestion,
                     formsetup::kStatusJob.success, kLogOffAdvice}))
        << run.output;
    EXPECT_EQ(Setting("General", "MessageClass"), "IPM.NOTE.OVFAX.SUBMIT");

    // The client installed both forms once their scripts had run.
    std::vector<ovmapi::FormRegistration> forms;
    // The client installs the forms on its own, possibly after the installer has exited. The list
    // is read again every 20 ms until two forms are there or the 30000 ms count runs out, and the
    // class check below then reports any shortfall.
    for (int waited = 0; waited < 30000; waited += 20) {
        forms.clear();
        ASSERT_EQ(ovmapi::ListForms(forms), S_OK);
        if (forms.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Texts classes;
    for (const auto& form : forms) classes.push_back(form.messageClass);
    std::sort(classes.begin(), classes.end());
    // The registered classes are spelled "IPM.Note.…", unlike the upper-case value in ovprog.ini.
    // Sorting makes the order returned by ListForms irrelevant.
    EXPECT_EQ(classes, (Texts{"IPM.Note.OVFAX.STATUS", "IPM.Note.OVFAX.SUBMIT"}));
    ExpectControlRegistered();
    ExpectNothingLeftBehind();
}

// Declining both forms still leaves the control installed and registered. No opener starts, no
// class is recorded and no advice box follows.
TEST_F(FormsTest, BothAnswersNoNeitherWaitsNorAdvises) {
    RegisterOpener(OpenerCommand());
    auto run = RunFormsetup("IDOK,IDNO,IDNO", "1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption), (Texts{kMacroWarning, kFirstQuestion, kSecondQuestion}));
    EXPECT_TRUE(OpenerRuns().empty());
    EXPECT_EQ(Setting("General", "MessageClass"), "<none>");
    ExpectControlRegistered();
    ExpectNothingLeftBehind();
}

// The status forms never signal: their failure comes after the late wait;
// the submission form's class is recorded and, one form short, no advice.
TEST_F(FormsTest, OnlyTheSubmissionFormConfirmed) {
    // FORM_OPENER_SILENT names the template whose run gives no signal. The opener still runs and
    // logs for both templates, and the status failure box, with MB_ICONWARNING, ends the run after
    // five answers.
    RegisterOpener(OpenerCommand());
    auto run = RunFormsetup("IDOK,IDYES,IDOK,IDYES,IDOK", "20", {{"FORM_OPENER_SILENT", "status.oft"}});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption), (Texts{kMacroWarning, kFirstQuestion, formsetup::kSubmitJob.success,
                                                    kSecondQuestion, formsetup::kStatusJob.failure}));
    EXPECT_EQ(Boxes().back().style, static_cast<unsigned>(MB_OK | MB_ICONWARNING | MB_SETFOREGROUND));
    EXPECT_EQ(OpenerRunsWhenThere(2).size(), 2u);
    EXPECT_EQ(Setting("General", "MessageClass"), "IPM.NOTE.OVFAX.SUBMIT");
    ExpectNothingLeftBehind();
}

// A handshake directory from before stays, with what it held apart from a
// stale READY file, which must not pass for the submission form's signal.
TEST_F(FormsTest, AHandshakeDirectoryFromBeforeStaysAndItsStaleReadyFileIsIgnored) {
    // A stale READY.2 and an unrelated file exist before the run. With the submission form
    // silenced, taking READY.2 as its signal would show the success box; its failure instead comes
    // after the status result, once the late wait is over.
    std::filesystem::create_directories(Handshake());
    std::ofstream(Handshake() / "READY.2") << "";
    std::ofstream(Handshake() / "notes.txt") << "kept";
    RegisterOpener(OpenerCommand());
    auto run = RunFormsetup("IDOK,IDYES,IDYES,IDOK,IDOK", "20", {{"FORM_OPENER_SILENT", "submit.oft"}});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption), (Texts{kMacroWarning, kFirstQuestion, kSecondQuestion,
                                                    formsetup::kStatusJob.success, formsetup::kSubmitJob.failure}));
    // READY.2 is gone afterwards, while notes.txt stays.
    EXPECT_EQ(Listing(Handshake()), Texts{"notes.txt"});
    EXPECT_EQ(Setting("General", "MessageClass"), "<none>");
    ExpectNothingLeftBehind(true);
}

TEST_F(FormsTest, ASecondInstanceOnlySaysSo) {
    RegisterOpener(OpenerCommand());
    // Holding the single-instance mutex in the test process makes the installer see a running
    // instance. It shows one warning and stops before copying the control.
    HANDLE first = CreateMutexA(nullptr, TRUE, formsetup::kSingleInstanceMutex);
    ASSERT_NE(first, nullptr);
    auto run = RunFormsetup("", "1000");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption),
              Texts{"An instance of Orvane Forms Install is already running.\nPlease allow up to 5 minutes for the "
                    "previous instance to complete."});
    EXPECT_EQ(Boxes().at(0).style, static_cast<unsigned>(MB_OK | MB_ICONWARNING));
    EXPECT_FALSE(std::filesystem::exists(ov::SystemDirectory() / "ovexcsub.dll"));
    // The handle must be closed before the leftovers check, which would otherwise find the mutex.
    CloseHandle(first);
    ExpectNothingLeftBehind();
}

TEST_F(FormsTest, AnInstallationAlreadyRunningStopsBeforeTheControl) {
    // With the installation mutex already held, the installer fails to create its own and stops
    // before touching the system directory. No opener registration is needed, since no form is
    // reached.
    HANDLE running = CreateMutexA(nullptr, TRUE, formsetup::kInstallMutex);
    ASSERT_NE(running, nullptr);
    auto run = RunFormsetup("", "1000");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption), Texts{"Failed to create installation mutex"});
    EXPECT_FALSE(std::filesystem::exists(ov::SystemDirectory() / "ovexcsub.dll"));
    CloseHandle(running);
    ExpectNothingLeftBehind();
}

TEST_F(FormsTest, TheMailSystemFailingStopsWithItsMessage) {
    struct Case {
        const char* faults;
        const char* message;
    };
    // Each fault is "function=HRESULT" for the mail-system layer. The GetMsgStoresTable and
    // OpenMsgStore failures share one message.
    const Case cases[] = {
        {"MAPILogonEx=0x80040111",
         "Failed to logon using MAPI.\nPlease check that your Exchange server is running, and your MAPI profile "
         "settings are correct."},
        {"IMAPISession::GetMsgStoresTable=0x80004005",
         "Failed to open default messagestore.\nPlease check that your MAPI profile settings are correct."},
        {"IMAPISession::OpenMsgStore=0x8004010F",
         "Failed to open default messagestore.\nPlease check that your MAPI profile settings are correct."},
    };
    for (const auto& c : cases) {
        // The box log is removed for each case so that each run is judged alone. The mutexes and
        // the system directory are checked after every case.
        std::filesystem::remove(boxLog_);
        auto run = RunFormsetup("", "1000", {{"ORVANE_MAPI_FAULTS", c.faults}});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(BoxTexts(formsetup::kCaption), Texts{c.message}) << c.faults;
        ASSERT_FALSE(Boxes().empty());
        EXPECT_EQ(Boxes()[0].style, static_cast<unsigned>(MB_OK | MB_ICONWARNING | MB_SETFOREGROUND));
        EXPECT_FALSE(std::filesystem::exists(ov::SystemDirectory() / "ovexcsub.dll")) << c.faults;
        ExpectNothingLeftBehind();
    }
}

// A mail client has the control loaded: the loaded file is moved aside to
// "ovexcsub.dl_" (the client keeps running on it), the new one takes its
// name and is registered, and the user is told to restart the client.
TEST_F(FormsTest, AControlInUseIsMovedAsideAndReplaced) {
    // An earlier control is put in place, registered, and its inode recorded. A rename keeps the
    // inode and a fresh copy gets a new one, so the two can be told apart.
    const auto systemControl = ov::SystemDirectory() / "ovexcsub.dll";
    std::filesystem::copy_file(bin_ / "ovexcsub.dll", systemControl);
    ASSERT_EQ(ov::com::RegisterServerModule(systemControl.string()), S_OK);
    struct stat before {};
    ASSERT_EQ(::stat(systemControl.c_str(), &before), 0);

    const auto ready = prefix_.path() / "holding";
    const auto stop = prefix_.path() / "stop";
    // The holder loads the control, creates ready, and ends when stop appears. Waiting for ready
    // makes sure the control is held before the installer runs.
    long holder = ov::StartProcess((bin_ / "formopener.exe").string(), {"/hold", ready.string(), stop.string()});
    ASSERT_GT(holder, 0);
    for (int waited = 0; waited < 30000 && !std::filesystem::exists(ready); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(ready));

    // OK to the in-use notice, OK to the macro warning, then NO to both questions, so only the
    // control step is exercised.
    auto run = RunFormsetup("IDOK,IDOK,IDNO,IDNO", "1000");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption), (Texts{kInUse, kMacroWarning, kFirstQuestion, kSecondQuestion}));

    struct stat aside {};
    struct stat after {};
    ASSERT_EQ(::stat((ov::SystemDirectory() / "ovexcsub.dl_").c_str(), &aside), 0);
    ASSERT_EQ(::stat(systemControl.c_str(), &after), 0);
    EXPECT_EQ(aside.st_ino, before.st_ino);  // the file the client runs on
    EXPECT_NE(after.st_ino, before.st_ino);
    ExpectControlRegistered();

    // A second client loads the new control while the first still runs on
    // the old one: neither can be moved out of the way, and the user is
    // asked to log off first.
    const auto secondReady = prefix_.path() / "second holding";
    long second = ov::StartProcess((bin_ / "formopener.exe").string(), {"/hold", secondReady.string(), stop.string()});
    ASSERT_GT(second, 0);
    for (int waited = 0; waited < 30000 && !std::filesystem::exists(secondReady); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(secondReady));
    // Only the second run's boxes are read. The unchanged inode afterwards shows the installer
    // left the file in place when it failed.
    std::filesystem::remove(boxLog_);
    run = RunFormsetup("", "1000");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption),
              Texts{"Failed to install Orvane ActiveX control.\nPlease exit and log off from Outlook, and run "
                    "installation again."});
    struct stat unchanged {};
    ASSERT_EQ(::stat(systemControl.c_str(), &unchanged), 0);
    EXPECT_EQ(unchanged.st_ino, after.st_ino);

    // Creating stop releases both holders. Each must exit with 0 within 30 seconds before the
    // leftovers check.
    std::ofstream(stop) << "";
    for (long pid : {holder, second}) {
        auto ended = ov::WaitProcess(pid, std::chrono::seconds(30));
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exitCode, 0);
    }
    ExpectNothingLeftBehind();
}

// The product's timing divided by 1000, every count kept: a form that never
// signals costs its worker exactly one slice (60 ms here, a minute in the
// product) and the late wait all 240 passes before its failure is told.
TEST_F(FormsTest, AFormThatNeverSignalsIsGivenUpAfterOneSliceAndTheLateWait) {
    // The installer runs in this process through formsetup::Run, so its RunReport can be read.
    // ScopedEnv makes the silence and log variables reach the opener the worker starts, and
    // restores them afterwards.
    RegisterOpener(OpenerCommand());
    ovtest::ScopedEnv silent("FORM_OPENER_SILENT", "submit.oft");
    ovtest::ScopedEnv log("FORM_OPENER_LOG", openerLog_.string());
    // Scripted answers: OK, YES for the submission form, NO for the status forms, then OK to the
    // failure. The shown boxes are cleared first so that ShownMessageBoxes holds this run only,
    // and the presenter is reset after the run.
    ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter({IDOK, IDYES, IDNO, IDOK}));
    ov::ClearShownMessageBoxes();
    formsetup::Options options;
    options.programPath = (install_ / "formsetup").string();
    // Only the 60 ms slice and the 240 late passes are checked below.
    options.timing = formsetup::Timing{1, 60, 240, 1};
    formsetup::RunReport report;
    EXPECT_EQ(formsetup::Run(options, &report), 0);
    ov::SetMessageBoxPresenter(nullptr);

    // Index 0 is the submission worker, with exactly one expired slice. Index 1 never ran. All 240
    // late passes ran, and no form counted as installed.
    EXPECT_EQ(report.expiredSlices[0], 1u);
    EXPECT_EQ(report.expiredSlices[1], 0u);  // declined
    EXPECT_EQ(report.latePasses, 240u);
    EXPECT_EQ(report.installed, 0);
    Texts texts;
    for (const auto& box : ov::ShownMessageBoxes()) texts.push_back(box.text);
    EXPECT_EQ(texts, (Texts{kMacroWarning, kFirstQuestion, kSecondQuestion, formsetup::kSubmitJob.failure}));
    ASSERT_EQ(OpenerRunsWhenThere(1).size(), 1u);
    // The opener's last field, "silent", shows it skipped the signal for this template.
    EXPECT_EQ(OpenerRuns()[0].back(), "silent");
    ExpectNothingLeftBehind();
}

// Without a usable opener registration the worker finds no client: nothing
// is started and the form fails after the waits.
TEST_F(FormsTest, AnOpenerCommandWithoutExeStartsNothing) {
    // The command names formopener without .exe. The answers decline the submission form and
    // accept the status forms, so only the status failure box follows, and no opener is logged.
    RegisterOpener("\"" + (bin_ / "formopener").string() + "\" /t \"%1\"");
    auto run = RunFormsetup("IDOK,IDNO,IDYES,IDOK", "1000");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(BoxTexts(formsetup::kCaption),
              (Texts{kMacroWarning, kFirstQuestion, kSecondQuestion, formsetup::kStatusJob.failure}));
    EXPECT_TRUE(OpenerRuns().empty());
    ExpectNothingLeftBehind();
}

// ------------------------------------------------------------- printstart

class PrintstartTest : public FormsTest {
protected:
    // wait_ goes to ORVANE_PRINTSTART_WAIT_MS. It is "0" by default and raised by tests that need
    // the form to stay up.
    ovtest::ShellResult RunPrintstart(const std::string& arguments,
                                      std::vector<std::pair<std::string, std::string>> environment = {}) {
        environment.emplace_back("ORVANE_PRINTSTART_WAIT_MS", wait_);
        return RunProgram(bin_ / "printstart", arguments, environment);
    }
    // Maps a Windows path into the prefix, creates its directories and writes a page there. The
    // host path is returned so a test can check whether the launcher deleted the file.
    std::filesystem::path Printed(const std::string& windowsPath) {
        const std::filesystem::path path = ov::MapPath(windowsPath);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "printed page";
        return path;
    }
    // The language lives in ovclient.ini, not ovprog.ini, and is written again before every run.
    void SetLanguage(const char* language) {
        WritePrivateProfileStringA("Options", "Language", language, "ovclient.ini");
    }
    std::string wait_ = "0";
};

TEST_F(PrintstartTest, TheRegisteredOpenerComposesTheFormAndTheFileGoesLater) {
    RegisterOpener(OpenerCommand());
    // The blanks and the case are deliberate: the opener receives "IPM.note.ovfax.submit",
    // trimmed, with only the IPM prefix upper-cased.
    WritePrivateProfileStringA("General", "MessageClass", " ipm.note.ovfax.submit ", "ovprog.ini");
    const auto file = Printed("C:\\spool\\job 1.ovk");
    // Unquoted, as the system hands a path on: the launcher takes the rest
    // of its command line as the argument.
    long pid = ov::StartProcess(
        "/bin/sh", {"-c", CommandFor(bin_ / "printstart", "C:\\\\spool\\\\job 1.ovk",
                                     {{"ORVANE_PRINTSTART_WAIT_MS", "1500"}})});
    // sh receives C:\\spool\\job 1.ovk and unescapes it to C:\spool\job and 1.ovk. The launcher
    // runs in the background, so the file can be checked during its 1500 ms wait.
    ASSERT_GT(pid, 0);
    // The opener's log line means the opener has run, while the launcher is still in its wait.
    for (int waited = 0; waited < 30000 && OpenerRuns().empty(); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The opener has the file while the launcher waits.
    EXPECT_TRUE(std::filesystem::exists(file));
    auto ended = ov::WaitProcess(pid, std::chrono::seconds(60));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 0);
    // The printed file is deleted once the launcher ends.
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(OpenerRuns().size(), 1u);
    // The file goes in unquoted, so a path with a blank arrives in two words.
    const auto runs = OpenerRuns();
    const auto& args = runs[0];
    // The first field, the directory, is skipped. The rest holds /c, the normalised class and the
    // path split at its blank.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"/c", "IPM.note.ovfax.submit", "C:\\spool\\job", "1.ovk"}));
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(PrintstartTest, TheMessageClassIsCheckedBeforeItGoesToTheOpener) {
    RegisterOpener(OpenerCommand());
    struct Case {
        std::string iniValue;  // written into ovprog.ini as it stands
        std::vector<std::string> arguments;
    };
    // 4 + 1996 = 2000 characters, of which the launcher passes the first 255.
    const std::string longClass = "IPM." + std::string(1996, 'L');
    // A class with control bytes or a non-ASCII byte, "IPM." alone, or a class without the IPM
    // prefix falls back to IPM.Note. An over-long class is cut, and "IP" and the empty value pass
    // unchanged.
    const Case cases[] = {
        {"IPM.Fax\x01\x02", {"/c", "IPM.Note", "C:\\p.ovk"}},
        {longClass, {"/c", longClass.substr(0, 255), "C:\\p.ovk"}},
        {"IP", {"/c", "IP", "C:\\p.ovk"}},
        {"IPM.", {"/c", "IPM.Note", "C:\\p.ovk"}},
        {"Note", {"/c", "IPM.Note", "C:\\p.ovk"}},
        {"IPM.Fax\xe4", {"/c", "IPM.Note", "C:\\p.ovk"}},
        {"", {"/c", "", "C:\\p.ovk"}},  // "/c  FILE": the empty class stays
    };
    for (const auto& c : cases) {
        // Written with ofstream, so control and non-ASCII bytes reach the file as they stand.
        std::ofstream(ov::WindowsDirectory() / "ovprog.ini") << "[General]\nMessageClass=" << c.iniValue << "\n";
        std::filesystem::remove(openerLog_);
        Printed("C:\\p.ovk");
        // The single quotes keep the path one word for sh.
        auto run = RunPrintstart("'C:\\p.ovk'");
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ASSERT_EQ(OpenerRunsWhenThere(1).size(), 1u) << c.iniValue;
        auto args = OpenerRuns()[0];
        args.erase(args.begin());
        if (c.iniValue.empty()) {
            // Split by the Windows rules, "/c  C:\p.ovk" has no empty word.
            EXPECT_EQ(args, (std::vector<std::string>{"/c", "C:\\p.ovk"}));
        } else {
            EXPECT_EQ(args, c.arguments) << c.iniValue;
        }
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(PrintstartTest, WithoutAFileTheOpenerStillGetsTheClassAndNothingIsDeleted) {
    RegisterOpener(OpenerCommand());
    // Files named with * and ? exist on the host. A wildcard argument matching them must be
    // neither passed on nor deleted.
    const auto wild = Printed("C:\\spool\\*.ovk");
    const auto question = Printed("C:\\spool\\job?.ovk");
    struct Case {
        const char* argument;
        std::vector<std::string> openerArguments;
    };
    // A wildcard argument leaves only /c and the class. A plain missing path is passed on as it
    // stands.
    const Case cases[] = {
        {"'C:\\spool\\*.ovk'", {"/c", "IPM.Note"}},
        {"'C:\\spool\\job?.ovk'", {"/c", "IPM.Note"}},
        {"'C:\\spool\\missing.ovk'", {"/c", "IPM.Note", "C:\\spool\\missing.ovk"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(openerLog_);
        auto run = RunPrintstart(c.argument);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const auto runs = OpenerRunsWhenThere(1);
        ASSERT_EQ(runs.size(), 1u) << c.argument;
        EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 1, runs[0].end()), c.openerArguments) << c.argument;
    }
    EXPECT_TRUE(std::filesystem::exists(wild));
    EXPECT_TRUE(std::filesystem::exists(question));
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(PrintstartTest, AStartProgramTakesTheArgumentAsItIsAndKeepsTheFile) {
    RegisterOpener(OpenerCommand());  // not used when a start program is set
    const auto out = prefix_.path() / "start.out";
    // The script writes its arguments one per line under a temporary name and then renames it, so
    // the poll below never reads half a file.
    const auto script = ov::MapPath("C:\\tools\\fax start.sh");
    std::filesystem::create_directories(std::filesystem::path(script).parent_path());
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".tmp'\nmv '" << out.string()
                          << ".tmp' '" << out.string() << "'\n";
    ::chmod(script.c_str(), 0700);
    // With StartProgram set, the launcher runs that program with its arguments. It neither starts
    // the registered opener nor deletes the file.
    WritePrivateProfileStringA("OnPrint", "StartProgram", "C:\\tools\\fax start.sh", "ovprog.ini");
    const auto file = Printed("C:\\spool\\a.ovk");
    auto run = RunPrintstart("'C:\\spool\\a.ovk' second");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (int waited = 0; waited < 30000 && !std::filesystem::exists(out); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Two arguments arrive: the quoted path as one word, then "second".
    EXPECT_EQ(ovtest::ReadFile(out), "C:\\spool\\a.ovk\nsecond\n");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(OpenerRuns().empty());
    EXPECT_TRUE(Boxes().empty());
}

// Without an opener, Simple MAPI composes a message in the mail system with
// the file attached and shows it in the form host; the file goes afterwards.
// The mail client as the registered opener: its submission form, installed
// from its template, opens on a new message with the printed file attached.
TEST_F(PrintstartTest, TheMailClientOpensTheSubmissionFormWithThePrintedFile) {
    // The submission form's script talks to the submit control.
    const auto control = ov::SystemDirectory() / "ovexcsub.dll";
    std::filesystem::copy_file(bin_ / "ovexcsub.dll", control);
    // The control is registered before the client installs the template.
    ASSERT_EQ(ov::com::RegisterServerModule(control.string()), S_OK);
    auto registered = RunProgram(bin_ / "mailclient", "--register", {});
    ASSERT_EQ(registered.exitCode, 0) << registered.output;
    // Running the client with /t installs the submission template, as the installer's opener
    // would.
    auto installed = RunProgram(bin_ / "mailclient", "/t " + ovtest::ShellQuote((bin_ / "submit.oft").string()), {});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    WritePrivateProfileStringA("General", "MessageClass", "IPM.NOTE.OVFAX.SUBMIT", "ovprog.ini");
    const auto formLog = prefix_.path() / "forms.jsonl";
    const auto file = Printed("C:\\spool\\job 1.ovk");
    // At 8000 ms the launcher keeps waiting while the client shows the form and logs it.
    wait_ = "8000";
    auto run = RunPrintstart("'C:\\spool\\job 1.ovk'", {{"ORVANE_FORM_LOG", formLog.string()}});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::ifstream in(formLog);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << run.output;
    auto shown = nlohmann::json::parse(line);
    // The class is compared without regard to case, because ovprog.ini holds the upper-case
    // spelling.
    EXPECT_TRUE(ov::EqualsNoCase(shown.at("class").get<std::string>(), "IPM.Note.OVFAX.SUBMIT")) << line;
    EXPECT_EQ(shown.at("new"), true);
    // The attachment keeps only the file name, blank included, and the printed file is deleted
    // afterwards.
    EXPECT_EQ(shown.at("attachments"), nlohmann::json::array({"job 1.ovk"}));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PrintstartTest, WithoutAnOpenerSimpleMapiComposesTheMessage) {
    const auto formLog = prefix_.path() / "forms.jsonl";
    const auto file = Printed("C:\\spool\\letter.ovk");
    // No opener is registered, so the class logged is IPM.Note. ORVANE_FORM_ACTIONS is "save"
    // here, where the failure test uses "fail" for its error road.
    auto run = RunPrintstart("'C:\\spool\\letter.ovk'",
                             {{"ORVANE_FORM_ACTIONS", "save"}, {"ORVANE_FORM_LOG", formLog.string()}});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::ifstream in(formLog);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << run.output;
    auto shown = nlohmann::json::parse(line);
    EXPECT_EQ(shown.at("class"), "IPM.Note");
    EXPECT_EQ(shown.at("new"), true);
    EXPECT_EQ(shown.at("attachments"), nlohmann::json::array({"letter.ovk"}));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PrintstartTest, EachFailureShowsItsStringInEnglishAndGerman) {
    struct Case {
        const char* road;
        std::function<void()> arrange;
        std::string argument;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string english;
        std::string german;  // UTF-8
        bool keepsFile = false;
    };
    // The expected text echoes this command without its leading quote, e.g. C:\Office\…EXE" /c
    // ipm.note.
    const std::string badOpener = "\"C:\\Office\\OUTLOOK.EXE\" /c ipm.note";
    // keepsFile is set only on the start-program road and the missing-file road. Every other road
    // deletes the file it hands over.
    const Case cases[] = {
        {"start program missing",
         [] { WritePrivateProfileStringA("OnPrint", "StartProgram", "C:\\nowhere\\fax.exe", "ovprog.ini"); },
         "'C:\\spool\\a.ovk'", {},
         "FAILED : On launching startup application: 'C:\\nowhere\\fax.exe'.",
         "FEHLER : Beim Start der Startanwendung: 'C:\\nowhere\\fax.exe'.", true},
        {"opener command without exe", [&] { RegisterOpener(badOpener); }, "'C:\\spool\\a.ovk'", {},
         "FAILED : On launching Outlook : 'C:\\Office\\OUTLOOK.EXE\" /c ipm.note'.",
         "FEHLER : Beim Start von Outlook : 'C:\\Office\\OUTLOOK.EXE\" /c ipm.note'."},
        {"no mail system", [] { std::ofstream(ov::SystemDirectory() / "MAPI32.DLL") << "not a library"; },
         "'C:\\spool\\a.ovk'", {}, "FAILED : Unable to access mapi32.dll.",
         "FEHLER : Kann nicht auf mapi32.dll zugreifen."},
        {"form fails", [] {}, "'C:\\spool\\a.ovk'", {{"ORVANE_FORM_ACTIONS", "fail"}},
         "FAILED : One or more unspecified errors occurred while sending the message. It is not known if the "
         "message was sent.",
         "FEHLER : Beim Senden der Nachricht ist ein oder mehrere unbestimmte Fehler aufgetreten. Es ist "
         "unbekannt, ob die Nachricht gesendet wurde."},
        {"logon fails", [] {}, "'C:\\spool\\a.ovk'", {{"ORVANE_MAPI_FAULTS", "MAPILogonEx=0x80040111"}},
         "FAILED : On logging on a MAPI session.", "FEHLER : Beim einloggen in eine MAPI-Session."},
        {"out of memory", [] {}, "'C:\\spool\\a.ovk'", {{"ORVANE_MAPI_FAULTS", "MAPISendDocuments=0x8007000E"}},
         "FAILED : Unsufficient memory to proceed.", "FEHLER : Nicht genügend Arbeitsspeicher, um fortzufahren."},
        {"missing file", [] {}, "'C:\\spool\\missing.ovk'", {},
         "FAILED : One or more Attachments could not be located.",
         "FEHLER : Eine oder mehrere ANlagen wurden nicht gefunden.", true},
        {"attachment not written", [] {}, "'C:\\spool\\a.ovk'",
         {{"ORVANE_MAPI_FAULTS", "IMessage::CreateAttach=0x80004005"}},
         "FAILED : An attachment could not be written to a temporary file.",
         "FEHLER : Eine Anlage konnte nicht in eine temporäre Datei geschrieben werden."},
    };
    for (const auto& c : cases) {
        // French has no strings of its own, so it is expected to show the English text.
        for (const char* language : {"English", "German", "French"}) {
            // A fresh configuration for each road.
            std::filesystem::remove(ov::WindowsDirectory() / "ovprog.ini");
            // A fake MAPI32.DLL from the "no mail system" case must not reach the next run.
            std::filesystem::remove(ov::SystemDirectory() / "MAPI32.DLL");
            // Clearing the registry directory drops any opener registration an earlier case made.
            std::filesystem::remove_all(ov::RegistryDirectory());
            std::filesystem::create_directories(ov::RegistryDirectory());
            std::filesystem::remove(boxLog_);
            SetLanguage(language);
            // arrange runs after the reset, so each case sets up only its own condition.
            c.arrange();
            const auto file = Printed("C:\\spool\\a.ovk");
            auto run = RunPrintstart(c.argument, c.environment);
            EXPECT_EQ(run.exitCode, 0) << run.output;
            const auto boxes = Boxes();
            ASSERT_EQ(boxes.size(), 1u) << c.road << " " << language << "\n" << run.output;
            const std::string expected = std::string(language) == "German" ? c.german : c.english;
            EXPECT_EQ(boxes[0].text, expected) << c.road << " " << language;  // the log holds UTF-8
            EXPECT_EQ(boxes[0].caption, "Orvane");
            EXPECT_EQ(boxes[0].style, static_cast<unsigned>(MB_OK | MB_ICONWARNING));
            // The start program's road never deletes; the others delete the
            // file handed over (with a missing file, the one printed stays).
            EXPECT_EQ(std::filesystem::exists(file), c.keepsFile) << c.road;
        }
    }
}

}  // namespace
