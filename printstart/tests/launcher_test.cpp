/*
 * Checks the print launcher's rules through case tables that pair an input with its expected
 * result; each failure message names its input. For the message class, both the returned flag and
 * the text afterwards are compared, since a refused text must stay untouched. The form opener is
 * tested twice: straight from command strings, and through a fixture that writes the ".oft" file
 * type and its open command into the registry under a temporary prefix. The last test ties each
 * Simple MAPI result to its string id and to its text in each language.
 */
#include <gtest/gtest.h>

#include "ovmapi/mapi.h"
#include "ovtest/temp_prefix.h"
#include "printstart/launcher.h"

namespace {

TEST(MessageClass, IsTidiedOrRejectedByTheLaunchersRule) {
    struct Case {
        std::string in;
        bool accepted;
        std::string out;  // the text afterwards
    };
    // Each row gives an input, the expected flag and the text afterwards. Blanks inside the prefix
    // vanish, but the blank after the dot stays. A tab is refused as a control character, even
    // though it would count as trailing white space. 0x7F is the highest value accepted.
    const Case cases[] = {
        {"ipm.note.fax ", true, "IPM.note.fax"},
        {" I P M . X", true, "IPM. X"},  // blanks inside the prefix dropped, the rest kept
        {"IPM.OVFAX.SUBMIT", true, "IPM.OVFAX.SUBMIT"},
        {"IPM.", false, "IPM."},  // nothing after the prefix: ends in "."
        {"IPM.Note.   ", false, "IPM.Note.   "},
        {"Note", false, "Note"},
        {"IPM.Fax\xe9", false, "IPM.Fax\xe9"},  // above 0x7F
        {"IPM.Fa\x01x", false, "IPM.Fa\x01x"},  // a control character
        {"IPM.Fax\t", false, "IPM.Fax\t"},
        {"", true, ""},  // ends before the prefix: unchanged
        {"   ", true, "   "},
        {"IP", true, "IP"},
        {"IPX.Note", false, "IPX.Note"},
        {"IPM.Del\x7f", true, "IPM.Del\x7f"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(printstart::NormalizeMessageClass(text), c.accepted) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
    // Only the first 256 characters are walked: a control character behind
    // them is not seen, and the rest is kept up to 1,000 characters.
    std::string longClass = "IPM." + std::string(1996, 'A');
    std::string text = longClass + "\x01";
    EXPECT_TRUE(printstart::NormalizeMessageClass(text));
    EXPECT_EQ(text, "IPM." + std::string(1000, 'A'));
}

TEST(FormOpener, ComesFromTheRegisteredCommandByTheExeCut) {
    struct Case {
        const char* command;
        std::optional<std::string> opener;
    };
    const Case cases[] = {
        {"\"C:\\Program Files\\Office\\OUTLOOK.EXE\" /f \"%1\"", "C:\\Program Files\\Office\\OUTLOOK"},
        // The last dot is not followed by exe: the whole text, only the
        // opening quote goes.
        {"\"C:\\Program Files\\Office\\OUTLOOK.EXE\" /c ipm.note",
         "C:\\Program Files\\Office\\OUTLOOK.EXE\" /c ipm.note"},
        {"  \t\"\"  /opt/mail/client.exe\n", "/opt/mail/client"},
        {"C:\\bin\\mailclient", "C:\\bin\\mailclient"},  // no dot at all
        {"\"\" \"\"", std::nullopt},
        {" \t\n", std::nullopt},
        {".exe /t", std::nullopt},
        {"C:\\a.ex", "C:\\a.ex"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printstart::FormOpenerFromCommand(c.command), c.opener) << c.command;
    }
    // After ".exe" is cut, 3 + 256 = 259 characters remain, within the limit of 260. With 258 x's
    // the path holds 261 characters and is refused.
    EXPECT_EQ(printstart::FormOpenerFromCommand("C:\\" + std::string(256, 'x') + ".exe"),
              "C:\\" + std::string(256, 'x'));
    EXPECT_EQ(printstart::FormOpenerFromCommand("C:\\" + std::string(258, 'x') + ".exe"), std::nullopt);
}

TEST(FileArgument, IsOneTrimmedPathWithoutWildcards) {
    struct Case {
        std::string raw;
        std::optional<std::string> file;
    };
    // 260 characters is the longest path accepted; one more character gives nothing.
    const Case cases[] = {
        {"C:\\spool\\job 1.ovk \t\n", "C:\\spool\\job 1.ovk"},
        {"  /tmp/a.ovk", "/tmp/a.ovk"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"C:\\spool\\*.ovk", std::nullopt},
        {"C:\\spool\\job?.ovk", std::nullopt},
        {std::string(260, 'f'), std::string(260, 'f')},
        {std::string(261, 'f'), std::nullopt},
        // Only the first 1024 characters are the argument.
        {std::string(1024, ' ') + "C:\\late.ovk", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printstart::TakeFileArgument(c.raw), c.file) << c.raw;
    }
}

class RegisteredOpener : public ovtest::PrefixTest {
protected:
    // Writes the default value of a key under HKEY_CLASSES_ROOT, creating the key when needed. The
    // size is in bytes, so the string overload counts the terminating zero.
    void SetDefault(const std::string& keyPath, const void* data, DWORD size, DWORD type = REG_SZ) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void SetDefault(const std::string& keyPath, const std::string& value) {
        SetDefault(keyPath, value.c_str(), static_cast<DWORD>(value.size() + 1));
    }
};

TEST_F(RegisteredOpener, IsReadThroughTheFileTypeOfOft) {
    // A fresh prefix has nothing registered, so no opener is found. A file type without an open
    // command also yields nothing.
    EXPECT_EQ(printstart::FindFormOpener(), std::nullopt);
    SetDefault(".oft", "Orvane.FormTemplate");
    EXPECT_EQ(printstart::FindFormOpener(), std::nullopt);  // no command yet
    SetDefault("Orvane.FormTemplate\\shell\\open\\command", "\"/opt/orvane/bin/mailclient.exe\" /t \"%1\"");
    EXPECT_EQ(printstart::FindFormOpener(), "/opt/orvane/bin/mailclient");

    // Not a string, or longer than 512 bytes: no opener.
    const DWORD number = 7;
    // A DWORD in place of the command, and a command longer than the 512-byte read, both give no
    // opener rather than a cut or converted path.
    SetDefault("Orvane.FormTemplate\\shell\\open\\command", &number, sizeof number, REG_DWORD);
    EXPECT_EQ(printstart::FindFormOpener(), std::nullopt);
    SetDefault("Orvane.FormTemplate\\shell\\open\\command", "/opt/" + std::string(600, 'x') + ".exe");
    EXPECT_EQ(printstart::FindFormOpener(), std::nullopt);
}

TEST(Strings, EveryResultCodeHasItsTextInEnglishAndGerman) {
    struct Case {
        ULONG result;
        UINT id;
        const char* english;
        const char* germanUtf8;
    };
    // The last four rows are results without a text; for them only id 0 is checked.
    const Case cases[] = {
        {MAPI_E_FAILURE, 6,
         "FAILED : One or more unspecified errors occurred while sending the message. It is not known if the "
         "message was sent.",
         "FEHLER : Beim Senden der Nachricht ist ein oder mehrere unbestimmte Fehler aufgetreten. Es ist "
         "unbekannt, ob die Nachricht gesendet wurde."},
        {MAPI_E_LOGIN_FAILURE, 8, "FAILED : On logging on a MAPI session.",
         "FEHLER : Beim einloggen in eine MAPI-Session."},
        {MAPI_E_INSUFFICIENT_MEMORY, 7, "FAILED : Unsufficient memory to proceed.",
         "FEHLER : Nicht genügend Arbeitsspeicher, um fortzufahren."},
        {MAPI_E_ATTACHMENT_OPEN_FAILURE, 4, "FAILED : One or more Attachments could not be located.",
         "FEHLER : Eine oder mehrere ANlagen wurden nicht gefunden."},
        {MAPI_E_ATTACHMENT_WRITE_FAILURE, 5, "FAILED : An attachment could not be written to a temporary file.",
         "FEHLER : Eine Anlage konnte nicht in eine temporäre Datei geschrieben werden."},
        {0, 0, nullptr, nullptr},
        {MAPI_USER_ABORT, 0, nullptr, nullptr},
        {MAPI_E_DISK_FULL, 0, nullptr, nullptr},
        {MAPI_E_ATTACHMENT_NOT_FOUND, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(printstart::StringForSendResult(c.result), c.id) << c.result;
        if (c.id == 0) continue;
        char text[257];
        ov::LoadLanguageString(printstart::kStrings, ov::kLangEnglish, c.id, text, sizeof text);
        EXPECT_STREQ(text, c.english);
        // French gives the English texts, since kStrings holds entries only for English and
        // German.
        ov::LoadLanguageString(printstart::kStrings, ov::kLangFrench, c.id, text, sizeof text);
        EXPECT_STREQ(text, c.english);  // the French table holds the English texts
        ov::LoadLanguageString(printstart::kStrings, ov::kLangGerman, c.id, text, sizeof text);
        // The loaded German text is compared only after AnsiToUtf8, so it is expected in the 8-bit
        // code page.
        EXPECT_EQ(ov::AnsiToUtf8(text), c.germanUtf8);
    }
}

}  // namespace
