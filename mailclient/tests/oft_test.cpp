// Form templates: what the reader refuses, and the two fax forms and the
// twelve icons the build ships beside the installer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "mailclient/oft.h"
#include "ovtest/files.h"
#include "ovtest/temp_prefix.h"

namespace {

using mailclient::FormTemplate;

std::string Template(const std::string& head, const std::string& body) { return head + "\n" + body; }

// Round trip: a form written by WriteTemplate must parse back with each text field byte for byte,
// a non-ASCII name included. An icon set only in the small slot must come back there and leave the
// large slot empty.
TEST(FormTemplateTest, WrittenTemplatesReadBackWhole) {
    FormTemplate form;
    form.messageClass = "IPM.Note.Test";
    form.displayName = "Test \xC3\xA4";  // UTF-8
    form.script = "Item.Subject = 'x'\n";
    // A real shipped icon is used so the icon field carries genuine icon bytes. IsIconFile checks
    // it first, so a broken icon file fails here and not inside the parse.
    std::string icon = ovtest::ReadFile(ovtest::BinaryDirectory() / "icons" / "queued-s.ico");
    ASSERT_TRUE(mailclient::IsIconFile(icon));
    form.smallIcon = icon;
    FormTemplate back;
    std::string error;
    // The parse result is asserted before the fields are compared, and the parser's error text is
    // streamed so a refusal says why.
    ASSERT_TRUE(mailclient::ParseTemplate(mailclient::WriteTemplate(form), back, error)) << error;
    EXPECT_EQ(back.messageClass, form.messageClass);
    EXPECT_EQ(back.displayName, form.displayName);
    EXPECT_EQ(back.script, form.script);
    EXPECT_EQ(back.smallIcon, icon);
    EXPECT_TRUE(back.largeIcon.empty());
}

// Each case pairs damaged bytes with a fragment that the error text must contain. Matching uses
// find, so a fragment need only be part of the message.
TEST(FormTemplateTest, RefusesDamagedAndHostileTemplates) {
    // A valid head whose Script field announces 3 body bytes. Most cases change one thing in it,
    // and Template adds the newline that ends the head, so "no head end" (good + "x=1") lacks that
    // blank line.
    const std::string good = "ORVANE-FORM 1\nClass: IPM.Note.X\nName: X\nScript: 3\n";
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"another format", Template("ORVANE-FORM 2\nClass: IPM.Note.X\nName: X\nScript: 3\n", "x=1"), "not a form template"},
        {"no head end", good + "x=1", "no head"},
        {"missing script field", Template("ORVANE-FORM 1\nClass: IPM.Note.X\nName: X\n", ""), "lacks the field Script"},
        {"missing class", Template("ORVANE-FORM 1\nName: X\nScript: 0\n", ""), "lacks the field Class"},
        {"class without IPM", Template("ORVANE-FORM 1\nClass: Note.X\nName: X\nScript: 3\n", "x=1"), "no message class"},
        {"class with a blank", Template("ORVANE-FORM 1\nClass: IPM.Note X\nName: X\nScript: 3\n", "x=1"), "no message class"},
        {"class of 256 characters",
         Template("ORVANE-FORM 1\nClass: IPM." + std::string(252, 'A') + "\nName: X\nScript: 3\n", "x=1"), "no message class"},
        {"field twice", Template("ORVANE-FORM 1\nClass: IPM.Note.X\nClass: IPM.Note.Y\nName: X\nScript: 3\n", "x=1"), "twice"},
        {"unknown field", Template(good + "Colour: red\n", "x=1"), "unknown field"},
        {"script size beyond the limit", Template("ORVANE-FORM 1\nClass: IPM.Note.X\nName: X\nScript: 999999999\n", ""), "at most"},
        {"size that is no number", Template("ORVANE-FORM 1\nClass: IPM.Note.X\nName: X\nScript: -3\n", "x=1"), "at most"},
        {"fewer bytes than announced", Template(good, "x"), "announce"},
        {"more bytes than announced", Template(good, "x=1;y=2"), "announce"},
        {"icon that is no icon", Template("ORVANE-FORM 1\nClass: IPM.Note.X\nName: X\nSmall-Icon: 6\nScript: 3\n", "abcdefx=1"),
         "small icon"},
        {"name with a control character", Template("ORVANE-FORM 1\nClass: IPM.Note.X\nName: A\x01\nScript: 3\n", "x=1"),
         "name"},
        {"NUL in the script", Template(good, std::string("x\0y", 3)), "NUL"},
        {"a head longer than its bound", "ORVANE-FORM 1\n" + std::string(5000, ' ') + "\n\n", "no head"},
    };
    // Worked numbers from the cases: "IPM." plus 252 letters is a 256-character class, which is
    // refused. Small-Icon: 6 with Script: 3 needs 9 body bytes, "abcdef" then "x=1". Script: -3 is
    // refused with the same "at most" text as an oversized size. A head padded with 5000 spaces is
    // reported as having no head, so the head end is only looked for within a bound shorter than
    // that.
    for (const Case& c : cases) {
        FormTemplate form;
        std::string error;
        // The case name is streamed with each failure, so a broken rule names itself and the loop
        // goes on through the remaining cases.
        EXPECT_FALSE(mailclient::ParseTemplate(c.bytes, form, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

// Each shipped fax form must carry its own message class and a script calling SignalInstallEnd
// with its own argument. It must also hold valid large and small icons.
TEST(FormTemplateTest, TheShippedFormsAndIconsAreSound) {
    struct Shipped {
        const char* file;
        const char* messageClass;
        const char* signal;
    } forms[] = {{"submit.oft", "IPM.Note.OVFAX.SUBMIT", "SignalInstallEnd(2)"},
                 {"status.oft", "IPM.Note.OVFAX.STATUS", "SignalInstallEnd(1)"}};
    for (const Shipped& shipped : forms) {
        FormTemplate form;
        std::string error;
        // The files go through ReadTemplateFile, not only the parser, so the file-type and size
        // refusals tested below apply to them as well.
        ASSERT_TRUE(mailclient::ReadTemplateFile(ovtest::BinaryDirectory() / shipped.file, form, error)) << error;
        EXPECT_EQ(form.messageClass, shipped.messageClass);
        EXPECT_NE(form.script.find(shipped.signal), std::string::npos) << shipped.file;
        EXPECT_TRUE(mailclient::IsIconFile(form.largeIcon));
        EXPECT_TRUE(mailclient::IsIconFile(form.smallIcon));
    }
    // Six names times a large and a small file give the twelve icons. Files ending in -l.ico must
    // be 32 pixels and those ending in -s.ico 16.
    for (const char* name : {"queued", "sending", "cancel", "failed", "blocked", "success"}) {
        for (auto [suffix, size] : {std::pair{"-l.ico", 32}, std::pair{"-s.ico", 16}}) {
            std::string icon = ovtest::ReadFile(ovtest::BinaryDirectory() / "icons" / (std::string(name) + suffix));
            ASSERT_TRUE(mailclient::IsIconFile(icon)) << name << suffix;
            // An .ico file starts with a 6-byte header (reserved, type, count), so bytes 6 and 7
            // are the width and height of the first image entry.
            EXPECT_EQ(static_cast<unsigned char>(icon[6]), size) << name << suffix;  // width in the directory
            EXPECT_EQ(static_cast<unsigned char>(icon[7]), size) << name << suffix;
        }
    }
}

// The file reader refuses three inputs, each with its own error text: a directory (the prefix
// itself), a file one byte over kMaxTemplateBytes, and a path that does not exist.
TEST(FormTemplateTest, ReadingRefusesWhatIsNoRegularFileOrTooLarge) {
    ovtest::TempPrefix prefix;
    FormTemplate form;
    std::string error;
    EXPECT_FALSE(mailclient::ReadTemplateFile(prefix.path(), form, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    std::filesystem::path big = prefix.path() / "big.oft";
    // The comma expression constructs a temporary ofstream, which creates the empty file, then
    // yields the path. resize_file then grows the file to one byte past the limit without writing
    // content.
    std::filesystem::resize_file((std::ofstream(big), big), mailclient::kMaxTemplateBytes + 1);
    EXPECT_FALSE(mailclient::ReadTemplateFile(big, form, error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    EXPECT_FALSE(mailclient::ReadTemplateFile(prefix.path() / "missing.oft", form, error));
    EXPECT_NE(error.find("no such file"), std::string::npos) << error;
}

}  // namespace
