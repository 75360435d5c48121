// Any bytes read as a form template: the reader either refuses them with a
// reason or gives a template within its bounds that writes back to the same
// bytes' meaning (read, write, read again gives the same template).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailclient/oft.h"

namespace {
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "template fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    mailclient::FormTemplate form;
    std::string error;
    if (!mailclient::ParseTemplate(bytes, form, error)) {
        Check(!error.empty(), "a refusal without a reason");
        return 0;
    }
    Check(mailclient::IsFormClass(form.messageClass), "an accepted class that is no form class");
    Check(form.script.size() <= mailclient::kMaxFormScript, "a script beyond its bound");
    Check(form.largeIcon.size() <= mailclient::kMaxFormIcon && form.smallIcon.size() <= mailclient::kMaxFormIcon,
          "an icon beyond its bound");
    mailclient::FormTemplate again;
    Check(mailclient::ParseTemplate(mailclient::WriteTemplate(form), again, error), "a written template is refused");
    Check(again.messageClass == form.messageClass && again.displayName == form.displayName &&
              again.script == form.script && again.largeIcon == form.largeIcon && again.smallIcon == form.smallIcon,
          "a template changed on its way through writing");
    return 0;
}
