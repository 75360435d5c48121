// The SMTP transport's costs: the TNEF stream of a fax with a 100 KB
// attachment and the fax property set, beside the .msg file of the same
// record (the pickup directory's format); and faxes a second from the queue
// to the local mail server, the submissions made before the clock runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ovmapi/mapiutil.h"
#include "ovmapi/provider.h"
#include "ovmapi/smtp.h"
#include "ovplatform/platform.h"
#include "ovtnef/tnef.h"
#include "ovtest/private_prefix.h"

namespace {

namespace mf = ov::msgfile;

// Builds the fax as an in-memory record: four message properties, 39 named string properties, one
// recipient with four properties and one attachment with 100 KiB of binary data.
mf::Message FaxRecord() {
    mf::Message m;
    // Raw tags: the high 16 bits are the property id and the low 16 bits the type, here 0x001E for
    // 8-bit strings and 0x0003 for 32-bit integers.
    m.properties = {{0x001A001E, std::string("IPM.Note.OVFAX.Submit")},
                    {0x0037001E, std::string("Benchmark fax")},
                    {0x1000001E, std::string("Dear Ann,\r\nthe report.\r\n")},
                    {0x00170003, std::int32_t{1}}};
    for (int n = 0; n < 39; ++n) {
        // Named properties take ids from 0x8000 up; n = 0 to 38 gives 0x8000 to 0x8026.
        auto id = static_cast<std::uint16_t>(0x8000 + n);
        m.properties.push_back({mf::MakeTag(id, mf::kPtString8), std::string("value ") + std::to_string(n)});
        // Each entry ties the id used above to a string name in the public-strings set, with
        // single-character suffixes counting up from 'A'.
        m.namedProperties.push_back({id, mf::kPsPublicStrings, mf::NameKind::kString, 0,
                                     u"FaxProperty" + std::u16string(1, static_cast<char16_t>(u'A' + n))});
    }
    m.recipients.push_back({{{0x3001001E, std::string("+15551234")},
                             {0x3002001E, std::string("ORVANE")},
                             {0x3003001E, std::string("+15551234")},
                             {0x0C150003, std::int32_t{1}}}});
    // 100 << 10 = 102,400 bytes; byte n holds n * 13 truncated to 8 bits.
    mf::Bytes page(100 << 10);
    for (std::size_t n = 0; n < page.size(); ++n) page[n] = static_cast<std::uint8_t>(n * 13);
    // The attachment's data value has type 0x0102, binary, and holds the page bytes.
    m.attachments.push_back({{{0x37050003, std::int32_t{1}},
                              {0x3704001E, std::string("page.fax")},
                              {0x37010102, page}}});
    return m;
}

void WriteTnef(benchmark::State& state) {
    // The record is built once, outside the loop, so only the encoding is timed and every
    // iteration encodes the same input.
    mf::Message record = FaxRecord();
    mf::Bytes out;
    for (auto _ : state) {
        if (!ov::tnef::BuildTnef(record, out).ok()) state.SkipWithError("TNEF not written");
        benchmark::DoNotOptimize(out.data());
    }
    // Bytes processed are the iteration count times the size of the last output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(WriteTnef)->Unit(benchmark::kMicrosecond);

// The peer: the same record as a .msg file.
void WriteMsg(benchmark::State& state) {
    // Same record, output buffer and measurement as WriteTnef, so the two rows compare directly.
    mf::Message record = FaxRecord();
    mf::Bytes out;
    for (auto _ : state) {
        if (!mf::BuildMsgFile(record, out).ok()) state.SkipWithError(".msg not written");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(WriteMsg)->Unit(benchmark::kMicrosecond);

using ovtest::TempPrefix;

// Any success code counts, not just S_OK.
bool Ok(HRESULT hr) { return SUCCEEDED(hr); }

// Submits count faxes with a 100 KB attachment; the transport points at a
// port nobody listens on, so they stay queued.
bool SubmitFaxes(IMAPIFolder* outbox, IAddrBook* book, int count, const std::string& page) {
    // Each fax is created, given three properties, a one-off recipient and an attachment, then
    // submitted; the first failure returns false, leaving faxes already submitted in the queue.
    for (int i = 0; i < count; ++i) {
        IMessage* message = nullptr;
        if (!Ok(outbox->CreateMessage(nullptr, 0, &message))) return false;
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_MESSAGE_CLASS_A;
        values[0].Value.lpszA = const_cast<char*>("IPM.Note.OVFAX.Submit");
        values[1].ulPropTag = PR_SUBJECT_A;
        values[1].Value.lpszA = const_cast<char*>("Benchmark fax");
        values[2].ulPropTag = PR_BODY_A;
        values[2].Value.lpszA = const_cast<char*>("Dear Ann,\r\nthe report.\r\n");
        // ok chains the steps: once one fails, the later && calls are skipped, but the message is
        // still released below.
        bool ok = Ok(message->SetProps(3, values, nullptr));
        ULONG cb = 0;
        LPENTRYID oneOff = nullptr;
        ok = ok && Ok(book->CreateOneOff(const_cast<LPSTR>("+15551234"), const_cast<LPSTR>("ORVANE"),
                                         const_cast<LPSTR>("+15551234"), 0, &cb, &oneOff));
        SPropValue recipient[5] = {};
        recipient[0].ulPropTag = PR_EMAIL_ADDRESS_A;
        recipient[0].Value.lpszA = const_cast<char*>("+15551234");
        recipient[1].ulPropTag = PR_RECIPIENT_TYPE;
        recipient[1].Value.l = MAPI_TO;
        recipient[2].ulPropTag = PR_DISPLAY_NAME_A;
        recipient[2].Value.lpszA = const_cast<char*>("+15551234");
        // Here the recipient also carries its address type, five values in all.
        recipient[3].ulPropTag = PR_ADDRTYPE_A;
        recipient[3].Value.lpszA = const_cast<char*>("ORVANE");
        recipient[4].ulPropTag = PR_ENTRYID;
        recipient[4].Value.bin = {cb, reinterpret_cast<LPBYTE>(oneOff)};
        SizedADRLIST(1, list) = {1, {{0, 5, recipient}}};
        ok = ok && Ok(message->ModifyRecipients(0, reinterpret_cast<LPADRLIST>(&list)));
        MAPIFreeBuffer(oneOff);
        IAttach* attach = nullptr;
        ULONG number = 0;
        ok = ok && Ok(message->CreateAttach(nullptr, 0, &number, &attach));
        if (ok) {
            SPropValue a[3] = {};
            a[0].ulPropTag = PR_ATTACH_FILENAME_A;
            a[0].Value.lpszA = const_cast<char*>("page.fax");
            a[1].ulPropTag = PR_ATTACH_METHOD;
            a[1].Value.l = ATTACH_BY_VALUE;
            a[2].ulPropTag = PR_ATTACH_DATA_BIN;
            // The page is set as one property value pointing at the caller's string, instead of
            // being written through a stream.
            a[2].Value.bin = {static_cast<ULONG>(page.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(page.data()))};
            // SaveChanges runs only when SetProps succeeded; the attachment is released either
            // way.
            ok = Ok(attach->SetProps(3, a, nullptr)) && Ok(attach->SaveChanges(0));
            attach->Release();
        }
        ok = ok && Ok(message->SubmitMessage(FORCE_SUBMIT));
        message->Release();
        // Checked after Release so that a failing message is not left open.
        if (!ok) return false;
    }
    return true;
}

void QueuedToDelivered(benchmark::State& state) {
    // The batch size comes from Arg, 50 as registered.
    const int batch = static_cast<int>(state.range(0));
    TempPrefix prefix;
    ovmapi::TransportSettings settings;
    settings.kind = "smtp";
    settings.server = "127.0.0.1";
    settings.port = 9;  // nobody: submissions only queue
    settings.sender = "bench@orvane.test";
    settings.gateway = "fax@fax.test";
    std::string error;
    // SkipWithError returns void, so the benchmark ends here with the error shown.
    if (FAILED(ovmapi::SaveTransportSettings(settings, error))) return state.SkipWithError(error.c_str());
    MAPIInitialize(nullptr);
    IMAPISession* session = nullptr;
    MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT, &session);
    IMAPITable* table = nullptr;
    session->GetMsgStoresTable(0, &table);
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows);
    IMsgStore* store = nullptr;
    const SBinary& storeId = rows->aRow[0].lpProps[0].Value.bin;
    session->OpenMsgStore(0, storeId.cb, reinterpret_cast<LPENTRYID>(storeId.lpb), nullptr, MDB_WRITE, &store);
    FreeProws(rows);
    table->Release();
    IAddrBook* book = nullptr;
    session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &book);
    LPSPropValue outboxId = nullptr;
    HrGetOneProp(store, PR_IPM_OUTBOX_ENTRYID, &outboxId);
    IUnknown* opened = nullptr;
    ULONG type = 0;
    store->OpenEntry(outboxId->Value.bin.cb, reinterpret_cast<LPENTRYID>(outboxId->Value.bin.lpb), nullptr,
                     MAPI_BEST_ACCESS, &type, &opened);
    MAPIFreeBuffer(outboxId);
    auto* outbox = reinterpret_cast<IMAPIFolder*>(opened);
    std::string page(100 << 10, '\0');
    for (std::size_t n = 0; n < page.size(); ++n) page[n] = static_cast<char>(n * 7);

    // Counts faxes over all iterations: 4 iterations of 50 give 200 items.
    std::int64_t delivered = 0;
    for (auto _ : state) {
        // Untimed: the port is set back to 9 before submitting so the whole batch only queues, and
        // it is switched to the mail server's port before the clock restarts, so the timed part is
        // delivery alone.
        state.PauseTiming();
        settings.port = 9;
        ovmapi::SaveTransportSettings(settings, error);
        bool submitted = SubmitFaxes(outbox, book, batch, page);
        // ORVANE_SMTP_PORT overrides the default 2525; a non-numeric value gives atoi's 0.
        settings.port = std::getenv("ORVANE_SMTP_PORT") ? std::atoi(std::getenv("ORVANE_SMTP_PORT")) : 2525;
        ovmapi::SaveTransportSettings(settings, error);
        state.ResumeTiming();
        if (!submitted) {
            state.SkipWithError("submission failed");
            break;
        }
        ovmapi::DeliveryOptions options;
        options.ignoreBackoff = true;
        ovmapi::DeliveryReport report;
        // Delivery must send exactly the batch: with Arg(50), a report of 49 stops the run with an
        // error.
        if (FAILED(ovmapi::DeliverQueue(options, report, error)) || report.sent != static_cast<unsigned>(batch)) {
            state.SkipWithError("not every fax was delivered (is scripts/ci/mailserver.sh running?)");
            break;
        }
        delivered += report.sent;
    }
    state.SetItemsProcessed(delivered);
    // Folder, address book and store are released before logging off; MAPIUninitialize comes last.
    outbox->Release();
    book->Release();
    store->Release();
    session->Logoff(0, 0, 0);
    session->Release();
    MAPIUninitialize();
}
// Four fixed iterations of 50 faxes each, timed in real time because delivery waits on the mail
// server, another process.
BENCHMARK(QueuedToDelivered)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
