// A stand-in for the mail client as the opener of form templates, for the
// installer and launcher tests. Its file name ends in ".exe", as a registered
// program's does.
//
//   /t TEMPLATE       opens a template: the template's text "signal N" names
//                     the form's number; as a form's script does, it creates
//                     the submit control, asks Installing and, while an
//                     installation runs, calls SignalInstallEnd(N). A template
//                     whose file name is listed in FORM_OPENER_SILENT
//                     (comma-separated) never signals.
//   /c CLASS FILE     composes a message: only recorded.
//   /hold READY STOP  creates the submit control (so its module is loaded),
//                     creates READY and keeps it until STOP exists.
//
// Every start appends one line to FORM_OPENER_LOG: the working directory and
// the arguments separated by tabs, and for /t what the control answered.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ovcom/com.h"
#include "ovplatform/platform.h"

namespace {

void Log(const std::string& line) {
    const char* path = std::getenv("FORM_OPENER_LOG");
    if (path == nullptr) return;
    std::ofstream(path, std::ios::app) << line << '\n';
}

bool Listed(const char* variable, const std::string& name) {
    const char* list = std::getenv(variable);
    if (list == nullptr) return false;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (ov::EqualsNoCase(item, name)) return true;
    }
    return false;
}

std::optional<std::int32_t> Call(ov::com::IDispatch* control, const char* name, std::vector<ov::com::Variant> args) {
    std::vector<ov::com::DISPID> ids;
    if (FAILED(control->GetIDsOfNames({name}, &ids))) return std::nullopt;
    ov::com::Variant result;
    if (FAILED(control->Invoke(ids.at(0), ov::com::DISPATCH_METHOD, args, &result))) return std::nullopt;
    return ov::com::ToInt(result);
}

ov::com::IDispatch* CreateControl() {
    ov::com::IDispatch* control = nullptr;
    if (FAILED(ov::com::CreateObject("Ovfaxexchsub.ovfaxexchsubmit", &control))) return nullptr;
    return control;
}

int OpenTemplate(const std::string& templatePath, std::string& line) {
    std::ifstream in(ov::MapPath(templatePath));
    std::string word;
    int number = 0;
    if (!(in >> word >> number) || word != "signal") {
        line += "\tunreadable template";
        return 2;
    }
    // What the installer laid out before it opened the form.
    int icons = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ov::MapPath("C:\\dadadiri.whb"), ec)) {
        if (entry.path().extension() == ".ico") ++icons;
    }
    line += "\ticons " + std::to_string(icons);
    if (Listed("FORM_OPENER_SILENT", std::string(ov::BaseName(templatePath)))) {
        line += "\tsilent";
        return 0;
    }
    ov::com::IDispatch* control = CreateControl();
    if (control == nullptr) {
        line += "\tno control";
        return 3;
    }
    const auto installing = Call(control, "Installing", {});
    line += "\tinstalling " + std::to_string(installing.value_or(0));
    int rc = 0;
    if (installing == -1) {
        const auto signalled = Call(control, "SignalInstallEnd", {std::int32_t{number}});
        line += "\tsignalled " + std::to_string(signalled.value_or(0));
        rc = signalled == -1 ? 0 : 4;
    }
    control->Release();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    char cwd[4096] = "?";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?';
    std::string line = cwd;
    for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
    const std::string mode = argc > 1 ? argv[1] : "";
    int rc = 0;
    if (mode == "/t" && argc == 3) {
        rc = OpenTemplate(argv[2], line);
    } else if (mode == "/hold" && argc == 4) {
        ov::com::IDispatch* control = CreateControl();
        if (control == nullptr) return 3;
        std::ofstream(argv[2]).put('\n');
        for (int waited = 0; waited < 60000 && ::access(argv[3], F_OK) != 0; waited += 10) Sleep(10);
        control->Release();
    } else if (mode != "/c") {
        rc = 2;
    }
    Log(line);
    return rc;
}
