/*
 * Checks the platform's time functions: reading UTC, local and tick time, converting between
 * SYSTEMTIME and FILETIME, turning a FILETIME into text with ov::FileTimeText, and formatting with
 * GetDateFormatA and GetTimeFormatA through fixed formats and pictures. Make builds a SYSTEMTIME
 * from its fields. Date and Time wrap the formatters into a string, or "<failed>" when they return
 * 0. The formatter tests pass LOCALE_USER_DEFAULT and expect one fixed output, such as 2026-03-05
 * for the short date.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "ovplatform/platform.h"

namespace {

// wDayOfWeek stays 0, yet the formatters below still give Thursday for 2026-03-05, so they work
// out the weekday from the date.
SYSTEMTIME Make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(ms);
    return time;
}

std::string Date(const SYSTEMTIME& time, DWORD flags, const char* picture = nullptr) {
    char buffer[128];
    int written = GetDateFormatA(LOCALE_USER_DEFAULT, flags, &time, picture, buffer, sizeof buffer);
    // The return counts the NUL, so 11 for "2026-03-05" becomes ten characters.
    return written > 0 ? std::string(buffer, static_cast<std::size_t>(written - 1)) : "<failed>";
}

std::string Time(const SYSTEMTIME& time, DWORD flags, const char* picture = nullptr) {
    char buffer[128];
    int written = GetTimeFormatA(LOCALE_USER_DEFAULT, flags, &time, picture, buffer, sizeof buffer);
    return written > 0 ? std::string(buffer, static_cast<std::size_t>(written - 1)) : "<failed>";
}

TEST(Time, SystemTimeIsUtcWithMillisecondsAndTicksAdvance) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    const std::time_t seconds = std::time(nullptr);
    std::tm utc{};
    // gmtime_r gives the UTC breakdown of the same moment for comparison; tm_year counts from
    // 1900.
    gmtime_r(&seconds, &utc);
    EXPECT_EQ(now.wYear, utc.tm_year + 1900);
    EXPECT_EQ(now.wDayOfWeek, utc.tm_wday);
    EXPECT_LT(now.wMilliseconds, 1000);
    FILETIME fileTime{};
    EXPECT_TRUE(SystemTimeToFileTime(&now, &fileTime));

    SYSTEMTIME local{};
    GetLocalTime(&local);
    EXPECT_LT(local.wHour, 24);

    const DWORD start = GetTickCount();
    Sleep(20);
    // Unsigned subtraction stays right across a tick wrap; the upper bound only catches a clock
    // that jumps.
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(Time, FileTimesConvertBothWaysAndRejectImpossibleDates) {
    // 1970-01-01 is 116444736000000000 ticks after 1601-01-01.
    FILETIME fileTime{};
    SYSTEMTIME epoch = Make(1970, 1, 1);
    ASSERT_TRUE(SystemTimeToFileTime(&epoch, &fileTime));
    // FILETIME splits one 64-bit count of 100 ns units into two halves, with the high half on top.
    const std::uint64_t ticks = (std::uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
    EXPECT_EQ(ticks, 116444736000000000ull);

    // The earliest and latest dates accepted, a leap day at its last millisecond, and an ordinary
    // moment must all come back field by field.
    for (const SYSTEMTIME& time : {Make(1601, 1, 1), Make(2000, 2, 29, 23, 59, 59, 999), Make(2026, 12, 11, 13, 5, 7, 42),
                                   Make(30827, 12, 31, 23, 59, 59, 999)}) {
        ASSERT_TRUE(SystemTimeToFileTime(&time, &fileTime));
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
        EXPECT_EQ(back.wYear, time.wYear);
        EXPECT_EQ(back.wMonth, time.wMonth);
        EXPECT_EQ(back.wDay, time.wDay);
        EXPECT_EQ(back.wHour, time.wHour);
        EXPECT_EQ(back.wMinute, time.wMinute);
        EXPECT_EQ(back.wSecond, time.wSecond);
        EXPECT_EQ(back.wMilliseconds, time.wMilliseconds);
    }
    SYSTEMTIME friday{};
    SYSTEMTIME known = Make(2026, 12, 11);
    SystemTimeToFileTime(&known, &fileTime);
    FileTimeToSystemTime(&fileTime, &friday);
    // wDayOfWeek counts from Sunday as 0, so 5 is Friday.
    EXPECT_EQ(friday.wDayOfWeek, 5);

    // Each date is out of range in one field: month 13, 30 February, 29 February in non-leap 2025,
    // month 0, 31 April, a year before 1601, hour 24, minute 60, second 60 and 1000 ms.
    for (const SYSTEMTIME& bad : {Make(2026, 13, 1), Make(2026, 2, 30), Make(2025, 2, 29), Make(2026, 0, 1),
                                  Make(2026, 4, 31), Make(1600, 12, 31), Make(2026, 1, 1, 24), Make(2026, 1, 1, 0, 60),
                                  Make(2026, 1, 1, 0, 0, 60), Make(2026, 1, 1, 0, 0, 0, 1000)}) {
        EXPECT_FALSE(SystemTimeToFileTime(&bad, &fileTime));
    }
    // Setting the top bit of the 64-bit value puts it beyond what FileTimeToSystemTime converts.
    FILETIME negative{0, 0x80000000u};
    SYSTEMTIME out{};
    EXPECT_FALSE(FileTimeToSystemTime(&negative, &out));
}

TEST(Time, FileTimesAsTextForPeopleAndForFiles) {
    struct Case {
        SYSTEMTIME time;
        const char* readable;
        const char* iso;
    };
    // 1969 is before the Unix epoch: it must not read as 1601.
    for (const Case& c : {Case{Make(2026, 12, 11, 13, 5, 7, 999), "2026-12-11 13:05:07", "2026-12-11T13:05:07Z"},
                          Case{Make(1969, 7, 20, 20, 17, 40), "1969-07-20 20:17:40", "1969-07-20T20:17:40Z"},
                          Case{Make(1601, 1, 1), "1601-01-01 00:00:00", "1601-01-01T00:00:00Z"}}) {
        FILETIME fileTime{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &fileTime));
        // The readable form drops the milliseconds, so 07.999 reads as 07; the Iso8601 style adds
        // the T and the Z.
        EXPECT_EQ(ov::FileTimeText(fileTime), c.readable);
        EXPECT_EQ(ov::FileTimeText(fileTime, ov::TimeTextStyle::Iso8601), c.iso);
    }
    EXPECT_EQ(ov::FileTimeText(FILETIME{0, 0x80000000u}), "(invalid time)");
}

TEST(Time, TheFixedFormatsAndPictures) {
    const SYSTEMTIME time = Make(2026, 3, 5, 14, 7, 9);
    // Flags of 0 give the same short form.
    EXPECT_EQ(Date(time, DATE_SHORTDATE), "2026-03-05");
    EXPECT_EQ(Date(time, 0), "2026-03-05");
    EXPECT_EQ(Date(time, DATE_LONGDATE), "Thursday, 5 March 2026");
    EXPECT_EQ(Time(time, 0), "14:07:09");
    EXPECT_EQ(Time(time, TIME_NOSECONDS), "14:07");
    struct Case {
        const char* picture;
        const char* expected;
    } dates[] = {
        {"d dd ddd dddd", "5 05 Thu Thursday"},
        {"M MM MMM MMMM", "3 03 Mar March"},
        {"y yy yyyy", "26 26 2026"},
        {"'day' d 'of' MMMM, hh:mm", "day 5 of March, hh:mm"},  // time letters are text here
        {"'it''s' yyyy", "it's 2026"},
        {"dd/MM/yyyy", "05/03/2026"},
    };
    for (const auto& c : dates) {
        EXPECT_EQ(Date(time, 0, c.picture), c.expected) << c.picture;
    }
    // tt gives AM or PM and t only its first letter; h and hh use the 12-hour clock, so hour 14
    // reads as 2.
    const Case times[] = {
        {"h hh H HH", "2 02 14 14"}, {"m mm s ss", "7 07 9 09"}, {"hh:mm tt", "02:07 PM"},
        {"h t", "2 P"},              {"'at' HH'h'", "at 14h"},    {"hh:mm:ss tt", "02:07:09 PM"},
    };
    for (const auto& c : times) {
        EXPECT_EQ(Time(time, 0, c.picture), c.expected) << c.picture;
    }
    // TIME_NOSECONDS removes the seconds and the colon before them even from a picture.
    EXPECT_EQ(Time(time, TIME_NOSECONDS, "hh:mm:ss tt"), "02:07 PM");
    // Hour 0 reads as 12 on the 12-hour clock.
    EXPECT_EQ(Time(Make(2026, 1, 1, 0, 30), 0, "h:mm tt"), "12:30 AM");
}

TEST(Time, SizesBuffersAndImpossibleValues) {
    const SYSTEMTIME time = Make(2026, 3, 5, 14, 7, 9);
    // A null buffer with zero size asks for the needed count: the ten characters plus the NUL.
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, nullptr, 0), 11);
    char small[10];
    // One byte short gives 0 with ERROR_INSUFFICIENT_BUFFER, not a cut-off string.
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, small, sizeof small), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char exact[11];
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, exact, sizeof exact), 11);
    EXPECT_STREQ(exact, "2026-03-05");
    // The needed count is eight characters of "14:07:09" plus the NUL.
    EXPECT_EQ(GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &time, nullptr, nullptr, 0), 9);

    for (const SYSTEMTIME& bad : {Make(2026, 13, 1), Make(2026, 2, 30), Make(2026, 0, 10)}) {
        // Cleared for each case, so a code left over from an earlier call cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &bad, nullptr, exact, sizeof exact), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    const SYSTEMTIME badTime = Make(2026, 1, 1, 25);
    EXPECT_EQ(GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &badTime, nullptr, exact, sizeof exact), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A picture given together with DATE_LONGDATE is reported as ERROR_INVALID_FLAGS.
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &time, "yyyy", exact, sizeof exact), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    // No time given: now, in the short format.
    char now[32];
    // Even with the current date, the short form is ten characters plus the NUL.
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, now, sizeof now), 11);
}

}  // namespace
