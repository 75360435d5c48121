// Form templates (".oft"): what a form is made of — its message class, the
// name people see, a large (32x32) and a small (16x16) icon, and the Lua
// script that plays the form. The file is a short text head followed by the
// icons and the script as raw bytes:
//
//   ORVANE-FORM 1
//   Class: IPM.Note.OVFAX.SUBMIT
//   Name: Fax
//   Large-Icon: 766
//   Small-Icon: 318
//   Script: 2051
//   <empty line>
//   <766 bytes of .ico><318 bytes of .ico><2051 bytes of script>
//
// Every field may appear once; Class, Name and Script are required, the icons
// may be left out (or be 0). Sizes are bounded, so a hostile file is refused
// before anything of it is used.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mailclient {

constexpr std::size_t kMaxTemplateBytes = 1u << 20;   // the whole file
constexpr std::size_t kMaxTemplateHead = 4096;        // the text head
constexpr std::size_t kMaxFormScript = 512u * 1024u;  // the script
constexpr std::size_t kMaxFormIcon = 64u * 1024u;     // each icon
constexpr std::size_t kMaxFormName = 255;             // class and display name

struct FormTemplate {
    std::string messageClass;  // "IPM." and printable ASCII without blanks
    std::string displayName;   // UTF-8
    std::string largeIcon;     // .ico bytes, may be empty
    std::string smallIcon;
    std::string script;  // Lua source text
};

// False with a reason for anything that is not a well-formed template.
bool ParseTemplate(std::string_view bytes, FormTemplate& form, std::string& error);
std::string WriteTemplate(const FormTemplate& form);
// Reads a regular file of at most kMaxTemplateBytes and parses it.
bool ReadTemplateFile(const std::filesystem::path& path, FormTemplate& form, std::string& error);

// Whether bytes are an icon file: the 6-byte head (0, type 1, 1 to 16
// images) and every image's directory entry pointing inside the file.
bool IsIconFile(std::string_view bytes);
// Whether text is a message class a form may be registered for.
bool IsFormClass(std::string_view text);

}  // namespace mailclient
