// Dates as TNEF's DTR record holds them, and the legacy spelling of message
// classes. The writer stores UTC in the DTR attributes: the exact time
// travels in the PT_SYSTIME property beside them, and a reader that only
// looks at the attribute sees the same instant.
#include <ctime>

#include "ovtnef/tnef.h"
#include "tnef_common.h"

namespace ov::tnef {

namespace detail {

namespace {
// FILETIME counts 100-nanosecond ticks, so there are ten million per second.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
}  // namespace

// Drops the sub-second ticks, shifts to Unix seconds and breaks them down in UTC. For example,
// ticks 116444736000000000 give Unix 0, which is 1970-01-01 00:00:00 with weekday 4. If gmtime_r
// fails, the record stays all zero.
Dtr DtrFromFileTime(mf::FileTime time) {
    std::time_t seconds = static_cast<std::time_t>(static_cast<std::int64_t>(time.ticks / kTicksPerSecond) -
                                                   kUnixEpochSeconds);
    std::tm tm{};
    Dtr dtr;
    if (!gmtime_r(&seconds, &tm)) return dtr;
    dtr.fields = {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint16_t>(tm.tm_mon + 1),
                  static_cast<std::uint16_t>(tm.tm_mday),        static_cast<std::uint16_t>(tm.tm_hour),
                  static_cast<std::uint16_t>(tm.tm_min),         static_cast<std::uint16_t>(tm.tm_sec),
                  static_cast<std::uint16_t>(tm.tm_wday)};
    return dtr;
}

// Rejects out-of-range fields before timegm, which would otherwise normalize them. Second 60
// passes and rolls into the next minute, and a day such as February 31 passes and lands in March.
// The weekday field is ignored.
bool FileTimeFromDtr(const Dtr& dtr, mf::FileTime& out) {
    const auto& f = dtr.fields;
    if (f[0] < 1601 || f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60)
        return false;
    std::tm tm{};
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    std::int64_t seconds = static_cast<std::int64_t>(timegm(&tm)) + kUnixEpochSeconds;
    // FILETIME cannot express anything before 1601-01-01, so a negative count is no date.
    if (seconds < 0) return false;
    out.ticks = static_cast<std::uint64_t>(seconds) * kTicksPerSecond;
    return true;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    // Always eight hex digits, for example 0x0037001E.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace detail

namespace {
struct ClassSpelling {
    std::string_view mapi;
    std::string_view legacy;
};
constexpr ClassSpelling kSpellings[] = {
    {"IPM.Note", "IPM.Microsoft Mail.Note"},
    {"Report.IPM.Note.IPNRN", "IPM.Microsoft Mail.Read Receipt"},
    {"Report.IPM.Note.NDR", "IPM.Microsoft Mail.Non-Delivery"},
    {"IPM.Schedule.Meeting.Request", "IPM.Microsoft Schedule.MtgReq"},
    {"IPM.Schedule.Meeting.Resp.Pos", "IPM.Microsoft Schedule.MtgRespP"},
    {"IPM.Schedule.Meeting.Resp.Neg", "IPM.Microsoft Schedule.MtgRespN"},
    {"IPM.Schedule.Meeting.Resp.Tent", "IPM.Microsoft Schedule.MtgRespA"},
    {"IPM.Schedule.Meeting.Canceled", "IPM.Microsoft Schedule.MtgCncl"},
};
}  // namespace

std::string LegacyMessageClass(std::string_view messageClass) {
    // Bare IPM gets the same legacy spelling as IPM.Note, so reading it back yields IPM.Note.
    if (messageClass == "IPM") return "IPM.Microsoft Mail.Note";
    for (const ClassSpelling& s : kSpellings)
        if (messageClass == s.mapi) return std::string(s.legacy);
    // A class without a legacy spelling passes through unchanged, in both directions.
    return std::string(messageClass);
}

std::string MessageClassFromLegacy(std::string_view legacy) {
    for (const ClassSpelling& s : kSpellings)
        if (legacy == s.legacy) return std::string(s.mapi);
    return std::string(legacy);
}

}  // namespace ov::tnef
