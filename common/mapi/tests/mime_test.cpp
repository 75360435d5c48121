// The MIME the SMTP transport sends and reads: what it builds reads back,
// headers cannot be injected, and mail from elsewhere (nested parts,
// quoted-printable, encoded words) gives up its text and TNEF parts.
#include <gtest/gtest.h>

#include "ovmapi/mime.h"

namespace {

namespace mime = ovmapi::mime;

// Every length from 0 to 299 round-trips, so each remainder of the length modulo three, and with
// it each padding case, is covered many times. The byte is appended after the check, so the first
// round is the empty string and later rounds hold varied bytes. The fixed pairs pin the exact
// output, one of them with padding, and a five-character input must be refused.
TEST(Mime, Base64RoundTripsEveryLength) {
    std::string bytes;
    for (int n = 0; n < 300; ++n) {
        std::string decoded;
        ASSERT_TRUE(mime::DecodeBase64(mime::Base64(bytes), decoded)) << n;
        ASSERT_EQ(decoded, bytes) << n;
        bytes += static_cast<char>(n * 37);
    }
    EXPECT_EQ(mime::Base64("Man"), "TWFu");
    EXPECT_EQ(mime::Base64("Ma"), "TWE=");
    std::string out;
    EXPECT_FALSE(mime::DecodeBase64("TWFuT", out));
}

// Each case pairs a subject with the exact Subject line that must appear. CRLF becomes two spaces,
// a bare LF or a tab becomes one space, a byte outside ASCII is wrapped as an encoded word in the
// mail's charset, and input that already looks like an encoded word is wrapped as a whole rather
// than passed through as given.
TEST(Mime, SubjectsAndNamesCannotStartHeaders) {
    struct Case {
        std::string subject;
        std::string header;
    };
    const Case cases[] = {
        {"Report\r\nBcc: intruder@example.test", "Subject: Report  Bcc: intruder@example.test\r\n"},
        {"Report\nTo: x@y", "Subject: Report To: x@y\r\n"},
        {"Tab\there", "Subject: Tab here\r\n"},
        {"Caf\xE9", "Subject: =?windows-1252?B?Q2Fm6Q==?=\r\n"},
        {"=?utf-8?B?AAAA?=", "Subject: =?windows-1252?B?PT91dGYtOD9CP0FBQUE/PQ==?=\r\n"},
    };
    for (const Case& c : cases) {
        mime::OutgoingMail mail;
        mail.from = "a@b.test";
        // The To value carries an injected line in every case. The checks below then require that
        // no line anywhere starts with Bcc, whether it follows CRLF or a bare LF.
        mail.to = "fax@fax.test\r\nBcc: x@y";
        mail.subject = c.subject;
        mail.charset = "windows-1252";
        mail.messageId = "<1@b.test>";
        mail.date = mime::MailDate(0);
        std::string built = mime::BuildMail(mail);
        EXPECT_NE(built.find(c.header), std::string::npos) << built;
        EXPECT_EQ(built.find("\r\nBcc:"), std::string::npos) << built;
        EXPECT_EQ(built.find("\nBcc:"), std::string::npos) << built;
    }
}

// Subject, message id, CRLF body and binary TNEF must all survive BuildMail followed by ParseMail
// exactly. The last check pins MailDate's text form, with a +0000 zone.
TEST(Mime, WhatIsBuiltReadsBack) {
    mime::OutgoingMail mail;
    mail.from = "client@orvane.test";
    mail.to = "fax@fax.test";
    mail.subject = "Gr\xFC\xDF" "e";
    mail.charset = "windows-1252";
    mail.messageId = "<abc.1@orvane.test>";
    mail.date = mime::MailDate(1800000000);
    mail.body = "line one\r\nline two\r\n";
    // char(n) over 5000 values runs through all 256 byte values repeatedly, NUL, CR and LF
    // included, so the TNEF part only survives if it is carried encoded.
    for (int n = 0; n < 5000; ++n) mail.tnef += static_cast<char>(n);
    mime::IncomingMail back;
    std::string error;
    ASSERT_TRUE(mime::ParseMail(mime::BuildMail(mail), back, error)) << error;
    EXPECT_EQ(back.subject, mail.subject);
    EXPECT_EQ(back.messageId, mail.messageId);
    EXPECT_EQ(back.text, mail.body);
    ASSERT_TRUE(back.hasTnef);
    EXPECT_EQ(back.tnef, mail.tnef);
    EXPECT_EQ(mime::MailDate(1800000000), "Fri, 15 Jan 2027 08:00:00 +0000");
}

// The nested mail uses bare LF line ends, a Subject folded over two Q-encoded words, and a
// boundary parameter on a continuation line. It has one unquoted and one quoted boundary, a
// preamble, and a plain part beside an HTML part inside multipart/alternative. Only the plain part
// becomes text. The two encoded words join without the folding whitespace, and underscore stands
// for a space.
TEST(Mime, ReadsMailFromElsewhere) {
    const std::string nested =
        "From: Fax Server <fax@fax.test>\n"
        "Subject: =?iso-8859-1?Q?Fax_report_f=FCr?=\n"
        "  =?iso-8859-1?Q?_Ann?=\n"
        "Content-Type: multipart/mixed;\n boundary=outer\n\n"
        "preamble\n--outer\n"
        "Content-Type: multipart/alternative; boundary=\"inner\"\n\n"
        "--inner\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
        "Sent =E0 555-0100, 3 pages.=\n still the same line\n--inner\nContent-Type: text/html\n\n<p>x</p>\n--inner--\n"
        "--outer\nContent-Type: application/vnd.ms-tnef\nContent-Transfer-Encoding: base64\n\neJ8+IgEA\n--outer--\n";
    mime::IncomingMail mail;
    std::string error;
    ASSERT_TRUE(mime::ParseMail(nested, mail, error)) << error;
    EXPECT_EQ(mail.subject, "Fax report f\xFCr Ann");
    // The soft break "=\n" is removed and the space comes from the next line. The LF before
    // "--inner" belongs to the delimiter, so the text has no trailing newline.
    EXPECT_EQ(mail.text, "Sent \xE0 555-0100, 3 pages. still the same line");
    ASSERT_TRUE(mail.hasTnef);
    EXPECT_EQ(mail.tnef, std::string("\x78\x9F\x3E\x22\x01\x00", 6));

    // A mail without Content-Type is one plain body kept with its CRLF. Reusing the same
    // IncomingMail shows that hasTnef is cleared by a parse without a TNEF part.
    const std::string plain = "Subject: hello\r\n\r\njust text\r\n";
    ASSERT_TRUE(mime::ParseMail(plain, mail, error));
    EXPECT_EQ(mail.text, "just text\r\n");
    EXPECT_FALSE(mail.hasTnef);
}

// Every case must fail and leave a non-empty error. The "too large" mail is 22 bytes against a
// limit of 10. The deep mail has three multipart levels against a depth limit of 1. The final
// parse with default limits accepts that same mail, so the default depth allows at least three
// levels.
TEST(Mime, RefusesWhatItCannotRead) {
    struct Case {
        const char* what;
        std::string mail;
        mime::ParseLimits limits;
    };
    mime::ParseLimits small;
    small.maxBytes = 10;
    mime::ParseLimits shallow;
    shallow.maxDepth = 1;
    std::string deep = "Content-Type: multipart/mixed; boundary=a\n\n--a\n"
                       "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                       "Content-Type: multipart/mixed; boundary=c\n\n--c\n\nx\n--c--\n--b--\n--a--\n";
    const Case cases[] = {
        {"multipart without boundary", "Content-Type: multipart/mixed\n\nbody\n", {}},
        {"broken base64", "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nTWFuT\n", {}},
        {"too large", "Subject: x\n\n0123456789", small},
        {"nested too deeply", deep, shallow},
    };
    for (const Case& c : cases) {
        mime::IncomingMail mail;
        std::string error;
        EXPECT_FALSE(mime::ParseMail(c.mail, mail, error, c.limits)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    mime::IncomingMail mail;
    std::string error;
    EXPECT_TRUE(mime::ParseMail(deep, mail, error)) << error;
}

}  // namespace
