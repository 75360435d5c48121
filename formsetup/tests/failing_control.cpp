// A module in the place of the submit control whose registration fails with
// E_ACCESSDENIED, as when the registry cannot be written.
extern "C" __attribute__((visibility("default"))) int DllRegisterServer() {
    return static_cast<int>(0x80070005u);
}
