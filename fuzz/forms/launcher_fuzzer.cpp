// The launcher's three readings of outside text, each checked against what
// it promises: the input is cut at its first two NUL bytes into a message
// class, an opener command and a command-line argument.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "printstart/launcher.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1u << 16) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // With no NUL, the class takes the whole input and command and argument are empty; for example
    // "A\0B" gives class "A", command "B" and an empty argument.
    const auto first = input.find('\0');
    const std::string_view classText = input.substr(0, first);
    const std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const auto second = rest.find('\0');
    const std::string_view command = rest.substr(0, second);
    const std::string_view argument = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    std::string messageClass(classText);
    // The copy lets the checks tell an unchanged class from one that normalization rewrote; a
    // refused class must be left exactly as it was.
    const std::string before = messageClass;
    if (printstart::NormalizeMessageClass(messageClass)) {
        if (messageClass != before) {
            // A rewritten class starts with "IPM.", is at most 1004 characters, ends in neither a
            // dot nor a blank, and holds only bytes 0x20 to 0x7F.
            Check(messageClass.compare(0, 4, "IPM.") == 0 && messageClass.size() <= 1004);
            Check(messageClass.back() != '.' && !Blank(messageClass.back()));
            for (char c : messageClass) Check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7F);
        }
    } else {
        Check(messageClass == before);
    }

    if (const auto opener = printstart::FormOpenerFromCommand(command)) {
        Check(!opener->empty() && opener->size() <= 260);
        Check(opener->front() != '"' && !Blank(opener->front()) && !Blank(opener->back()));
    }

    if (const auto file = printstart::TakeFileArgument(argument)) {
        Check(!file->empty() && file->size() <= 260);
        // An accepted file argument has 1 to 260 characters, no wildcard and no blank at either
        // end.
        Check(file->find_first_of("*?") == std::string::npos);
        Check(!Blank(file->front()) && !Blank(file->back()));
    }
    return 0;
}
