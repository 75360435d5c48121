// One Invoke of a property of the submit control, created in-process from
// ovexcsub.dll, side by side with one Invoke of a property of the automation
// server, which lives in its own process; and SendFax of a message with 100
// recipients in an address book of 10,000 contacts. Runs in a private prefix.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ovcom/remote.h"
#include "ovexcsub/submit.h"
#include "ovmapi/mapiutil.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"
#include "ovtest/private_prefix.h"

namespace {

namespace fs = std::filesystem;

using ovtest::TempPrefix;

// Names the failed step on stderr before aborting, so a broken setup shows which call failed.
void Must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what);
        std::abort();
    }
}

void InvokeInProcess(benchmark::State& state) {
    TempPrefix prefix;
    const fs::path module = ov::SystemDirectory() / "ovexcsub.dll";
    // The module is copied into the prefix's system directory and registered from there; copy_file
    // with default options throws if the file already exists, so each run needs a fresh prefix.
    fs::create_directories(module.parent_path());
    fs::copy_file(ov::ProgramDirectory() / "ovexcsub.dll", module);
    Must(ov::com::RegisterServerModule(module.string()) == S_OK, "register ovexcsub.dll");
    ov::com::IDispatch* object = nullptr;
    // Created by ProgID; the registration above is what lets this name resolve to the copied
    // module.
    Must(ov::com::CreateObject("Ovfaxexchsub.ovfaxexchsubmit", &object) == S_OK, "create the control");
    ov::com::Variant result;
    for (auto _ : state) {
        // DISPID 8 is passed directly, with no GetIDsOfNames lookup; the HRESULT is ignored and
        // only the returned value is kept from being optimised away.
        object->Invoke(8, ov::com::DISPATCH_PROPERTYGET, {}, &result);  // FaxInfo1
        benchmark::DoNotOptimize(result);
    }
    object->Release();
    // After the last reference is released, this lets the runtime unload modules no longer in use.
    ov::com::CoFreeUnusedLibraries();
}
BENCHMARK(InvokeInProcess);

void InvokeRemote(benchmark::State& state) {
    TempPrefix prefix;
    auto clsid = ov::com::ParseGuid("{F3D77976-D084-11D2-B01E-0080C84AD146}");
    // Registers an executable in the program directory as the local server for this CLSID and
    // ProgID, so creating the object starts that process.
    Must(ov::com::RegisterLocalServer(*clsid, "Ovfaxapi.Application",
                                      (ov::ProgramDirectory() / "ovfaxapi").string(),
                                      "Ovfaxapi Application") == S_OK,
         "register ovfaxapi");
    ov::com::IDispatch* object = nullptr;
    Must(ov::com::CreateObject("Ovfaxapi.Application", &object) == S_OK, "start ovfaxapi");
    std::vector<ov::com::DISPID> ids;
    // The DISPID is looked up once before the loop, so each timed iteration is a single
    // cross-process Invoke.
    Must(object->GetIDsOfNames({"subject"}, &ids) == S_OK, "subject");
    ov::com::Variant result;
    for (auto _ : state) {
        object->Invoke(ids[0], ov::com::DISPATCH_PROPERTYGET, {}, &result);
        benchmark::DoNotOptimize(result);
    }
    object->Release();
}
// Real time, because the work of each call happens in the server process and would not show in
// this process's CPU time.
BENCHMARK(InvokeRemote)->UseRealTime();

void SendFax100Of10000(benchmark::State& state) {
    TempPrefix prefix;
    std::string cards;
    // 10,000 vCards; card n has the display name "Contact n", a structured name, an organisation
    // and two telephone numbers, one of them a fax number.
    for (int i = 0; i < 10000; ++i) {
        const std::string n = std::to_string(i);
        cards += "BEGIN:VCARD\nVERSION:3.0\nUID:c" + n + "\nFN:Contact " + n + "\nN:Surname" + n +
                 ";Given" + n + ";;;\nORG:Company " + n + ";Sales\nTEL;TYPE=WORK,VOICE:+1 555 " + n +
                 "\nTEL;TYPE=FAX:+1 666 " + n + "\nEND:VCARD\n";
    }
    ovmapi::ImportSummary summary;
    // Imported into the folder named Contacts before MAPI is initialised; the summary is not read
    // afterwards.
    Must(ovmapi::ImportVCardText(cards, "Contacts", summary) == S_OK, "import");
    Must(MAPIInitialize(nullptr) == S_OK, "initialise");
    IMAPISession* session = nullptr;
    Must(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, &session) == S_OK, "logon");
    IAddrBook* book = nullptr;
    Must(session->OpenAddressBook(0, nullptr, 0, &book) == S_OK, "address book");
    // The message: in the Outbox, 100 recipients spread over the book.
    IMAPITable* stores = nullptr;
    Must(session->GetMsgStoresTable(0, &stores) == S_OK, "stores");
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    Must(HrQueryAllRows(stores, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows) == S_OK,
         "store rows");
    IMsgStore* store = nullptr;
    // The first store in the table, opened for writing.
    Must(session->OpenMsgStore(0, rows->aRow[0].lpProps[0].Value.bin.cb,
                               reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[0].Value.bin.lpb), nullptr,
                               MDB_WRITE | MAPI_BEST_ACCESS, &store) == S_OK,
         "open store");
    FreeProws(rows);
    stores->Release();
    LPSPropValue outboxId = nullptr;
    Must(HrGetOneProp(store, PR_IPM_OUTBOX_ENTRYID, &outboxId) == S_OK, "outbox id");
    ULONG type = 0;
    IUnknown* folder = nullptr;
    Must(store->OpenEntry(outboxId->Value.bin.cb, reinterpret_cast<LPENTRYID>(outboxId->Value.bin.lpb),
                          &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, &folder) == S_OK,
         "open outbox");
    MAPIFreeBuffer(outboxId);
    IMessage* message = nullptr;
    Must(reinterpret_cast<IMAPIFolder*>(folder)->CreateMessage(nullptr, 0, &message) == S_OK, "message");
    // r * 97 spreads the 100 names over the book: Contact 0, Contact 97, and so on up to r = 99,
    // Contact 9603, all below 10,000.
    for (int r = 0; r < 100; ++r) {
        const std::string name = "Contact " + std::to_string(r * 97);
        void* block = nullptr;
        // ResolveName may replace an entry's property array, so the list, its array and the name
        // text all come from the MAPI allocators; the text is chained to the array with
        // MAPIAllocateMore so it is freed with it.
        MAPIAllocateBuffer(CbNewADRLIST(1), &block);
        auto* list = static_cast<ADRLIST*>(block);
        list->cEntries = 1;
        list->aEntries[0].ulReserved1 = 0;
        // Only the display name and the recipient type are given; resolving supplies the rest of
        // the recipient.
        list->aEntries[0].cValues = 2;
        MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<void**>(&list->aEntries[0].rgPropVals));
        void* text = nullptr;
        MAPIAllocateMore(static_cast<ULONG>(name.size() + 1), list->aEntries[0].rgPropVals, &text);
        std::memcpy(text, name.c_str(), name.size() + 1);
        list->aEntries[0].rgPropVals[0].ulPropTag = PR_DISPLAY_NAME_A;
        list->aEntries[0].rgPropVals[0].Value.lpszA = static_cast<char*>(text);
        list->aEntries[0].rgPropVals[1].ulPropTag = PR_RECIPIENT_TYPE;
        list->aEntries[0].rgPropVals[1].Value.l = MAPI_TO;
        // Anything other than S_OK aborts, so every one of the 100 names must resolve.
        Must(book->ResolveName(0, 0, nullptr, list) == S_OK, "resolve");
        // MODRECIP_ADD appends, so after the loop the message holds all 100 recipients.
        Must(message->ModifyRecipients(MODRECIP_ADD, list) == S_OK, "add recipient");
        // Frees each entry's property array and then the list, including any arrays ResolveName
        // put in place.
        FreePadrlist(list);
    }
    // KEEP_OPEN_READWRITE keeps the saved message usable, so its entry ID can be read next.
    Must(message->SaveChanges(KEEP_OPEN_READWRITE) == S_OK, "save");
    LPSPropValue id = nullptr;
    Must(HrGetOneProp(message, PR_ENTRYID, &id) == S_OK, "entry id");
    std::string hex;
    // Each byte becomes two uppercase hex digits: bytes 0x0A, 0xFF give "0AFF", so the string is
    // twice cb long.
    for (ULONG i = 0; i < id->Value.bin.cb; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", id->Value.bin.lpb[i]);
        hex += two;
    }
    MAPIFreeBuffer(id);
    // All MAPI objects are released before the timed loop; only the hex entry ID reaches the
    // control, and MAPIUninitialize waits until after the loop.
    message->Release();
    folder->Release();
    store->Release();
    book->Release();
    session->Logoff(0, 0, 0);
    session->Release();

    for (auto _ : state) {
        // A new control each iteration, so every SendFax starts from a fresh object.
        ovexcsub::SubmitControl control;
        // SendFax reports success by returning 1; a failure marks the benchmark with an error but
        // the loop goes on.
        if (control.SendFax(hex) != 1) state.SkipWithError("SendFax failed");
        // The result of FaxInfo(1) is kept so that the call is not optimised away.
        benchmark::DoNotOptimize(control.FaxInfo(1));
    }
    MAPIUninitialize();
}
// Reported in milliseconds.
BENCHMARK(SendFax100Of10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
