/*
 * Tests the emulated Win32 mutexes: creating and opening by name, recursive ownership per thread,
 * abandonment when an owning thread ends or an owning process is killed, and contention between
 * processes. Cross-process tests start the test program again as a Child with a command such as
 * mutex-hold, mutex-wait or mutex-exists. The parent waits for a ready file the child creates, so
 * it acts only once the child holds the mutex. A second file, which the parent creates, tells a
 * mutex-hold-until child to let go. One test plants an empty state file under RunDirectory()/mutex
 * to check that a crashed setup is recovered.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"

namespace {

using platformtest::Child;
using platformtest::WaitForFile;

class MutexTest : public ovtest::PrefixTest {
protected:
    // Signal files live in the test's prefix directory, so each test gets its own.
    std::string ReadyFile(const char* name) { return (prefix_.path() / name).string(); }

    // Another process takes "opensafe_mutex" and is killed holding it: this
    // one sees it held, then finds it abandoned and owns it.
    void ExpectAKilledHolderToAbandonIt(HANDLE mutex) {
        const std::string ready = ReadyFile("holder-ready");
        Child holder({"mutex-hold", "opensafe_mutex", ready});
        // Until the ready file exists the child may not own the mutex yet, and the zero-timeout
        // probe below could succeed.
        ASSERT_TRUE(WaitForFile(ready));
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
        holder.Kill();
        // Wait reports a death by signal as the negated signal number.
        EXPECT_EQ(holder.Wait(), -SIGKILL);
        // WAIT_ABANDONED still grants ownership, so the caller owns the mutex afterwards and must
        // release it.
        EXPECT_EQ(WaitForSingleObject(mutex, 10000), WAIT_ABANDONED);
    }
};

TEST_F(MutexTest, CreateReportsAnExistingMutexAndOpenNeedsOne) {
    // The last error is seeded with a junk value to show that the failing open sets
    // ERROR_FILE_NOT_FOUND and does not leave a stale value.
    SetLastError(12345);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "ovnetinstalling"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE first = CreateMutexA(nullptr, FALSE, "ovnetinstalling");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Creating an existing name returns a new handle to the same mutex; the TRUE initial-owner
    // request is ignored, as the failed release shows.
    HANDLE second = CreateMutexA(nullptr, TRUE, "ovnetinstalling");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(second));  // an existing mutex is not taken on create
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, "ovnetinstalling");
    EXPECT_NE(opened, nullptr);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "OVNETINSTALLING"), nullptr);  // names keep their case

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(opened));
    // A handle is invalid once closed, so closing it again fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(opened));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The last handle gone, the mutex is gone.
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "ovnetinstalling"), nullptr);
}

TEST_F(MutexTest, OwnershipIsRecursivePerThread) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "opensafe_mutex");
    ASSERT_NE(mutex, nullptr);
    // The count is now two: one from the initial ownership and one from this wait.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // again, by the owner

    std::atomic<DWORD> otherResult{0};
    std::atomic<bool> otherRelease{true};
    std::thread other([&] {
        otherRelease = ReleaseMutex(mutex) != FALSE;  // not the owner
        // Another thread cannot take the mutex while the main thread holds it, so the 50 ms wait
        // times out.
        otherResult = WaitForSingleObject(mutex, 50);
    });
    other.join();
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherResult, WAIT_TIMEOUT);

    EXPECT_TRUE(ReleaseMutex(mutex));
    std::thread stillOwned([&] { otherResult = WaitForSingleObject(mutex, 20); });
    stillOwned.join();
    EXPECT_EQ(otherResult, WAIT_TIMEOUT);  // one release of two
    EXPECT_TRUE(ReleaseMutex(mutex));
    // Both holds are released now, and a third release fails because the thread no longer owns it.
    EXPECT_FALSE(ReleaseMutex(mutex));

    std::thread taker([&] {
        otherResult = WaitForSingleObject(mutex, 1000);
        // The taker releases before it ends; otherwise the mutex would be left abandoned.
        ReleaseMutex(mutex);
    });
    taker.join();
    EXPECT_EQ(otherResult, WAIT_OBJECT_0);
    CloseHandle(mutex);
}

TEST_F(MutexTest, AWaitingThreadGetsTheMutexWhenItIsReleased) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);  // unnamed works in-process
    ASSERT_NE(mutex, nullptr);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    });
    // Gives the waiter time to block. result keeps its WAIT_FAILED seed until the wait returns.
    Sleep(30);
    EXPECT_EQ(result, WAIT_FAILED);  // still waiting
    ReleaseMutex(mutex);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(mutex);
    // After CloseHandle the same handle value no longer works for waiting.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(MutexTest, AThreadEndingWhileOwningLeavesTheMutexAbandoned) {
    // Runs once with a named and once with an unnamed mutex; both must behave alike.
    for (const char* name : {"opensafe_mutex", static_cast<const char*>(nullptr)}) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
        ASSERT_NE(mutex, nullptr);
        // The thread takes the mutex and ends without releasing it.
        std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
        owner.join();
        // The abandoned mutex goes to this thread, which is why the release that follows succeeds.
        EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_ABANDONED) << (name ? name : "unnamed");
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // ordinary again
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}

TEST_F(MutexTest, TwoProcessesContendForOneMutex) {
    const std::string ready = ReadyFile("holder-ready");
    const std::string go = ReadyFile("holder-go");
    // The holder takes the named mutex, creates the ready file and keeps the mutex until the go
    // file exists.
    Child holder({"mutex-hold-until", "Orvane install forms", ready, go});
    ASSERT_TRUE(WaitForFile(ready));
    // Held elsewhere: it exists, and a short wait times out, here and in a third process.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "Orvane install forms");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 20), WAIT_TIMEOUT);
    Child impatient({"mutex-wait", "Orvane install forms", "20"});
    // The test expects exit code 2 from mutex-wait when its wait cannot succeed, and 0 when it
    // acquires.
    EXPECT_EQ(impatient.Wait(), 2);
    // A patient waiter gets it once the holder lets go, and it was not abandoned.
    ::close(ov::CreateFileExclusive(go));
    // WAIT_OBJECT_0 rather than WAIT_ABANDONED shows that the holder released the mutex before it
    // exited.
    EXPECT_EQ(WaitForSingleObject(mutex, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(holder.Wait(), 0);
    // This process now owns the mutex, so another process times out in turn.
    Child blocked({"mutex-wait", "Orvane install forms", "20"});
    EXPECT_EQ(blocked.Wait(), 2);
    EXPECT_TRUE(ReleaseMutex(mutex));
    Child next({"mutex-wait", "Orvane install forms", "20000"});
    EXPECT_EQ(next.Wait(), 0);
    CloseHandle(mutex);
}

TEST_F(MutexTest, AMutexExistsWhileAnyProcessHoldsAHandle) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "ovnetinstalling");
    ASSERT_NE(mutex, nullptr);
    // The handle open in this process keeps the name alive for the child (exit 0); once it is
    // closed the name is gone (exit 1).
    Child whileHeld({"mutex-exists", "ovnetinstalling"});
    EXPECT_EQ(whileHeld.Wait(), 0);
    CloseHandle(mutex);
    Child afterClose({"mutex-exists", "ovnetinstalling"});
    EXPECT_EQ(afterClose.Wait(), 1);
}

TEST_F(MutexTest, AKilledHolderLeavesTheMutexAbandoned) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "opensafe_mutex");
    ASSERT_NE(mutex, nullptr);
    // ASSERT_NO_FATAL_FAILURE stops the test if an assertion in the helper failed, since the mutex
    // would then not be owned here.
    ASSERT_NO_FATAL_FAILURE(ExpectAKilledHolderToAbandonIt(mutex));
    // Owned now, and properly released it is an ordinary mutex again.
    EXPECT_TRUE(ReleaseMutex(mutex));
    Child next({"mutex-wait", "opensafe_mutex", "10000"});
    EXPECT_EQ(next.Wait(), 0);
    CloseHandle(mutex);
}

TEST_F(MutexTest, AStateFileLeftEmptyIsTakenBackIntoUse) {
    // What a crash while the mutex was being set up may leave behind.
    const std::filesystem::path directory = ov::RunDirectory() / "mutex";
    std::filesystem::create_directories(directory);
    ::close(ov::CreateFileExclusive(directory / "opensafe_mutex.state"));
    // Creation must reuse the empty file and not fail; nobody holds the mutex, so the zero-timeout
    // wait succeeds.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "opensafe_mutex");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    // Another process sees who holds it, and that it died holding it.
    ASSERT_NO_FATAL_FAILURE(ExpectAKilledHolderToAbandonIt(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_F(MutexTest, NamesMayHoldAnyCharacterUpToTheLimit) {
    // The names hold separators, "..", the empty string, exactly MAX_PATH characters, and control
    // and percent characters; each must map to a mutex of its own.
    const std::string names[] = {"Global\\with/slashes", "..", "", std::string(MAX_PATH, 'n'),
                                 "caf\xE9 \x01 %41"};
    std::vector<HANDLE> handles;
    for (const auto& name : names) {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
        ASSERT_NE(mutex, nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << name;  // all distinct
        handles.push_back(mutex);
    }
    // "%41" must not meet "A".
    HANDLE plain = CreateMutexA(nullptr, FALSE, "caf\xE9 \x01 A");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(plain);
    // MAX_PATH + 1 characters is one over the limit and is rejected with ERROR_INVALID_PARAMETER.
    const std::string tooLong(MAX_PATH + 1, 'n');
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Every mutex in the list was created with initial ownership, so each release succeeds.
    for (HANDLE handle : handles) {
        EXPECT_TRUE(ReleaseMutex(handle));
        EXPECT_TRUE(CloseHandle(handle));
    }
}

}  // namespace
