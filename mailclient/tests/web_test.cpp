// The web front end's prompts and binding, below the browser tests: a
// message box shown on the model's thread waits as the pending prompt until
// the right answer comes from another thread (a wrong one is refused and
// does not release it), and ends with IDCANCEL on timeout or when the server
// stops; the server binds the loopback address only.
#include "mailclient/web.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mailclient/client.h"
#include "ovplatform/platform.h"
#include "ovplatform/ui.h"
#include "ovtest/temp_prefix.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ShowBox runs on its own async thread, so the test thread stays free to read and answer the
// prompt. The future is stored in result for the caller to wait on.
int ShowOnOtherThread(std::future<int>& result, const char* text, UINT style) {
    result = std::async(std::launch::async, [text, style] {
        ov::MessageBoxRecord box;
        box.text = text;
        box.caption = "Send FAX";
        box.style = style;
        return ov::ShowBox(box);
    });
    return 0;
}

// Polls Pending every 10 ms up to 500 times, about five seconds, and returns null JSON if no
// prompt appeared.
json WaitForPrompt(mailclient::WebPrompts& prompts) {
    for (int n = 0; n < 500; ++n) {
        json pending = prompts.Pending();
        if (!pending.is_null()) return pending;
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

class WebPromptTest : public ovtest::PrefixTest {
protected:
    // Both presenters are cleared after each test, so no later test's boxes reach a WebPrompts
    // that has been destroyed.
    void TearDown() override {
        ov::SetMessageBoxPresenter(nullptr);
        ov::SetDialogPresenter(nullptr);
    }
    mailclient::WebEvents events_;
};

TEST_F(WebPromptTest, AMessageBoxWaitsForTheAnswerToItsOwnId) {
    mailclient::WebPrompts prompts(events_);
    prompts.Install();
    // Wait returns only events newer than before, so the first one seen is the prompt
    // announcement.
    std::uint64_t before = events_.Last();
    std::future<int> result;
    ShowOnOtherThread(result, "Replace the <b>cover</b> page?", MB_YESNO);
    json prompt = WaitForPrompt(prompts);
    ASSERT_FALSE(prompt.is_null());
    EXPECT_EQ(prompt["kind"], "messageBox");
    EXPECT_EQ(prompt["caption"], "Send FAX");
    EXPECT_EQ(prompt["text"], "Replace the <b>cover</b> page?");
    // MB_YESNO offers Yes and No as the standard ids 6 (IDYES) and 7 (IDNO), and the text is
    // passed on as given, markup included.
    EXPECT_EQ(prompt["buttons"], json::parse(R"([{"id":6,"text":"Yes"},{"id":7,"text":"No"}])"));
    auto announced = events_.Wait(before, 1s);
    ASSERT_FALSE(announced.empty());
    EXPECT_NE(announced[0].text.find("event: prompt\ndata: {"), std::string::npos)
        << announced[0].text;

    // Answers that do not fit are refused and leave the box waiting.
    std::string error;
    // The wrong answers are an unknown id, no id, a command not among the buttons, an extra texts
    // field that is no array of texts, and an array. Those written with id 1 get the real prompt
    // id, so they fail only for their other fault.
    for (const char* wrong :
         {R"({"id":999,"command":6})", R"({"command":6})", R"({"id":1,"command":-1})",
          R"({"id":1,"command":6,"texts":"x"})", R"([6])"}) {
        json answer = json::parse(wrong);
        if (answer.is_object() && answer.contains("id") && answer["id"] == 1)
            answer["id"] = prompt["id"];
        EXPECT_FALSE(prompts.Answer(answer, error)) << wrong;
        EXPECT_FALSE(error.empty()) << wrong;
    }
    // A 50 ms wait that times out shows the refused answers did not release the box.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(prompts.Answer({{"id", prompt["id"]}, {"command", IDNO}}, error)) << error;
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), IDNO);
    EXPECT_TRUE(prompts.Pending().is_null());
    // A second answer to the same prompt finds nothing waiting.
    EXPECT_FALSE(prompts.Answer({{"id", prompt["id"]}, {"command", IDYES}}, error));
}

TEST_F(WebPromptTest, NoAnswerMeansCancelOnTimeoutAndOnceTheServerStops) {
    {
        // The inner scope destroys this prompts object, set to a 100 ms timeout, before the second
        // one is installed.
        mailclient::WebPrompts prompts(events_, 100ms);
        prompts.Install();
        std::future<int> result;
        ShowOnOtherThread(result, "Nobody answers", MB_OKCANCEL);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get(), IDCANCEL);
    }
    mailclient::WebPrompts prompts(events_);
    prompts.Install();
    std::future<int> result;
    ShowOnOtherThread(result, "Still waiting", MB_OK);
    ASSERT_FALSE(WaitForPrompt(prompts).is_null());
    // CancelAll releases the waiting box with IDCANCEL and also makes later boxes return at once,
    // as the last check shows.
    prompts.CancelAll();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), IDCANCEL);
    // Later boxes do not wait at all.
    ShowOnOtherThread(result, "After the end", MB_OK);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), IDCANCEL);
}

TEST(WebServerTest, ServesTheLoopbackAddressOnly) {
    struct Case {
        const char* address;
        bool loopback;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.1.2.3", true}, Case{"::1", true},
                          Case{"localhost", true}, Case{"0.0.0.0", false}, Case{"::", false},
                          Case{"192.168.1.10", false}, Case{"127.0.0.1.example.org", false},
                          Case{"128.0.0.1", false}, Case{"127.0.0.256", false}, Case{"", false}}) {
        EXPECT_EQ(mailclient::IsLoopbackAddress(c.address), c.loopback) << c.address;
        if (c.loopback) continue;
        mailclient::WebOptions options;
        options.address = c.address;
        mailclient::WebServer server(options);
        std::string error;
        EXPECT_FALSE(server.Bind(error)) << c.address;
        EXPECT_NE(error.find("loopback"), std::string::npos) << error;
    }
    mailclient::WebServer server;
    std::string error;
    ASSERT_TRUE(server.Bind(error)) << error;
    EXPECT_GT(server.Port(), 0);
    EXPECT_EQ(
        server.Url().rfind("http://127.0.0.1:" + std::to_string(server.Port()) + "/?token=", 0),
        0u);
    EXPECT_EQ(
        server.Url().size(),
        std::string("http://127.0.0.1:" + std::to_string(server.Port()) + "/?token=").size() + 64);
}

// A token is 64 lowercase hexadecimal characters, and two calls in a row give different tokens.
TEST(WebTokenTest, TokensAreLongAndFresh) {
    std::string a = mailclient::NewWebToken(), b = mailclient::NewWebToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
