// The scripted front end's request reader and the answers to requests that
// are missing what they need.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "mailclient/client.h"
#include "mailclient/protocol.h"
#include "ovmapi/provider.h"
#include "ovtest/temp_prefix.h"

namespace {

using nlohmann::json;

TEST(ProtocolTest, TheReaderRefusesWhatIsNoRequest) {
    struct Case {
        std::string line;
        const char* reason;
    } cases[] = {
        {"", "one JSON object"},
        {"{\"op\":", "one JSON object"},
        {"[1,2]", "a JSON object"},
        {"{\"id\":3}", "\"op\""},
        {"{\"op\":7}", "\"op\""},
        {"{\"op\":\"\"}", "\"op\""},
        {"{\"op\":\"state\",\"x\":" + std::string(20, '[') + std::string(20, ']') + "}", "nested"},
        {"{\"op\":\"state\",\"x\":\"" + std::string(mailclient::kMaxRequestBytes, 'a') + "\"}", "at most"},
    };
    // The nesting case puts 20 arrays inside the object, 21 levels in all, and that depth is
    // refused. The size case is kMaxRequestBytes letters plus the JSON around them, so it passes
    // the limit by the wrapper's length.
    for (const Case& c : cases) {
        mailclient::Request request;
        std::string error;
        // Only the first 40 characters of the line are printed, because the size case is far
        // longer.
        EXPECT_FALSE(mailclient::ParseRequest(c.line, request, error)) << c.line.substr(0, 40);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    mailclient::Request request;
    std::string error;
    // A valid request keeps its op, and its id passes through as any JSON value, here an array.
    ASSERT_TRUE(mailclient::ParseRequest(R"({"op":"select","id":[1],"items":["AB"]})", request, error)) << error;
    EXPECT_EQ(request.op, "select");
    EXPECT_EQ(request.id, json::array({1}));
}

// Thirteen input lines give eleven answers. The empty line gets no answer, and the folders request
// after quit is never read.
TEST(ProtocolTest, EveryRequestIsAnsweredOnItsOwnLine) {
    ovtest::TempPrefix prefix;
    std::string error;
    auto client = mailclient::Client::LogOn(error);
    ASSERT_TRUE(client) << error;
    std::istringstream in(
        "{\"op\":\"folders\"}\n"
        "not json\n"
        "\n"
        "{\"op\":\"open-folder\"}\n"
        "{\"op\":\"open-folder\",\"folder\":\"Inbox\",\"id\":\"a\"}\n"
        "{\"op\":\"select\",\"items\":[1]}\n"
        "{\"op\":\"form\",\"form\":9,\"command\":\"send\"}\n"
        "{\"op\":\"render\",\"item\":\"00\"}\n"
        "{\"op\":\"answer\",\"boxes\":[\"IDMAYBE\"]}\n"
        "{\"op\":\"fly\"}\n"
        "{\"op\":\"state\"}\n"
        "{\"op\":\"quit\"}\n"
        "{\"op\":\"folders\"}\n");
    std::ostringstream out;
    // The return value is 0 although most requests fail: a bad request is answered with ok false
    // and does not end the loop.
    EXPECT_EQ(mailclient::RunScriptedFrontEnd(*client, in, out), 0);
    std::vector<json> answers;
    std::istringstream lines(out.str());
    // Each output line must parse on its own as JSON, which checks that no answer spans or shares
    // a line.
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    ASSERT_EQ(answers.size(), 11u) << out.str();  // nothing after quit; the empty line is passed over
    struct Expect {
        bool ok;
        const char* error;
    } expected[] = {{true, ""},
                    {false, "one JSON object"},
                    {false, "needs \"folder\""},
                    {true, ""},
                    {false, "entry ids as texts"},
                    {false, "no open form 9"},
                    {false, "render needs"},
                    {false, "an answer is"},
                    {false, "unknown operation"},
                    {true, ""},
                    {true, ""}};
    // Worked mapping: index 4 is the select with items [1], refused because entry ids must be
    // texts. Index 7 is the answer request, refused with "an answer is".
    for (std::size_t n = 0; n < answers.size(); ++n) {
        EXPECT_EQ(answers[n]["ok"], expected[n].ok) << answers[n].dump();
        if (!expected[n].ok) {
            EXPECT_NE(answers[n]["error"].get<std::string>().find(expected[n].error), std::string::npos)
                << answers[n].dump();
        }
    }
    // The id "a" from the request is echoed unchanged in its answer.
    EXPECT_EQ(answers[3]["id"], "a");
    EXPECT_GE(answers[0]["folders"].size(), 5u);
    // The state answer at index 9 still names the folder opened at index 3, so the client keeps
    // the open folder between requests.
    EXPECT_EQ(answers[9]["openFolder"]["path"], "Top of Personal Folders/Inbox");
}

}  // namespace

namespace {

// Three vCards are imported into the temporary prefix before logging on: two with fax numbers and
// one with only an e-mail address.
TEST(ProtocolTest, AddressesAreFoundByAnyPartOfTheNameInAnyLetterCase) {
    ovtest::TempPrefix prefix;
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText(
                  "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Lee\nN:Lee;Ann;;;\nTEL;TYPE=WORK,FAX:+44 20 7946 0001\nEND:VCARD\n"
                  "BEGIN:VCARD\nVERSION:3.0\nFN:Joanna Berg\nN:Berg;Joanna;;;\nTEL;TYPE=FAX:+46 8 555 0102\nEND:VCARD\n"
                  "BEGIN:VCARD\nVERSION:3.0\nFN:Carl Moss\nN:Moss;Carl;;;\nEMAIL:carl@example.org\nEND:VCARD\n",
                  "", summary),
              S_OK);
    std::string error;
    auto client = mailclient::Client::LogOn(error);
    ASSERT_TRUE(client) << error;
    // Each request is serialised and read back through ParseRequest, then given straight to
    // HandleRequest rather than through the line loop. Each address becomes "name|type:address"
    // for comparison.
    auto names = [&](const json& request) {
        mailclient::Request parsed;
        std::string problem;
        EXPECT_TRUE(mailclient::ParseRequest(request.dump(), parsed, problem)) << problem;
        json answer = mailclient::HandleRequest(*client, parsed, nullptr);
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
        std::vector<std::string> found;
        for (const json& entry : answer["addresses"])
            found.push_back(entry["name"].get<std::string>() + "|" + entry["addressType"].get<std::string>() + ":" +
                            entry["address"].get<std::string>());
        // Sorting makes each comparison independent of the order in which addresses are returned.
        std::sort(found.begin(), found.end());
        return found;
    };
    using Names = std::vector<std::string>;
    // "AN" matches "Ann" and the "an" inside "Joanna" regardless of case, and not Carl Moss. Fax
    // numbers come back with the type FAX and the number as written in the card.
    EXPECT_EQ(names({{"op", "addresses"}, {"query", "AN"}}),
              (Names{"Ann Lee|FAX:+44 20 7946 0001", "Joanna Berg|FAX:+46 8 555 0102"}));
    EXPECT_EQ(names({{"op", "addresses"}, {"query", "moss"}}), (Names{"Carl Moss|SMTP:carl@example.org"}));
    EXPECT_EQ(names({{"op", "addresses"}, {"query", "nobody"}}), Names{});
    // With no query all three entries are returned, and a limit of 2 caps the list at two.
    EXPECT_EQ(names({{"op", "addresses"}}).size(), 3u);
    EXPECT_EQ(names({{"op", "addresses"}, {"limit", 2}}).size(), 2u);
}

}  // namespace
