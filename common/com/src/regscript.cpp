// Registry scripts: a tokenizer and a recursive reader with a depth bound,
// then a walk that writes or deletes keys.
#include "ovcom/regscript.h"

#include <cctype>

#include "internal.h"
#include "ovplatform/platform.h"

namespace ov::com {

namespace {

// Nesting bound for key braces. Script starts Keys at depth 1 and each '{' after a key name adds
// one, so 32 levels of keys are accepted and the 33rd fails.
constexpr int kMaxDepth = 32;
// Cap on the number of keys in the whole script. keyCount_ counts them across all roots and
// depths.
constexpr std::size_t kMaxKeys = 4096;

// One lexical unit. End is also what Next returns after a failure, so callers test ok_ before
// trusting the kind.
struct Token {
    enum class Kind { Word, Text, Open, Close, Equals, End } kind = Kind::End;
    std::string text;
};

// Parses a script in one pass over text_. It keeps one pushed-back token for the places where the
// grammar needs one token of lookahead, and records only the first error.
class Reader {
public:
    // Both text and replacements are held by reference, so they must outlive the Reader.
    Reader(std::string_view text, const std::map<std::string, std::string>& replacements)
        : text_(text), replacements_(replacements) {}

    // Top-level grammar: one or more "ROOT { keys }" blocks up to the end of text. The same root
    // may appear again; each block becomes its own entry.
    std::optional<RegistryScript> Script() {
        RegistryScript script;
        for (;;) {
            Token token = Next();
            if (!ok_) return std::nullopt;
            if (token.kind == Token::Kind::End) break;
            if (token.kind != Token::Kind::Word) return Fail("a root key expected");
            HKEY root = RootOf(token.text);
            if (root == nullptr) return Fail("unknown root " + token.text);
            // If Next fails here, Fail runs a second time but keeps the message from the first
            // failure.
            if (Next().kind != Token::Kind::Open) return Fail("'{' expected after the root");
            RegistryScript::Root entry;
            entry.root = root;
            if (!Keys(&entry.keys, 1)) return std::nullopt;
            script.roots.push_back(std::move(entry));
        }
        return script;
    }

    // Set by Fail as "line N: reason"; stays empty while parsing succeeds.
    std::string error;

private:
    // Accepts the short and the long spelling of each root; a null handle marks any other word as
    // unknown.
    static HKEY RootOf(const std::string& name) {
        if (name == "HKCR" || name == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
        if (name == "HKCU" || name == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
        if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
        return nullptr;
    }

    std::nullopt_t Fail(const std::string& why) {
        // Only the first failure records a message; calls made while unwinding leave it untouched.
        if (ok_) {
            std::size_t line = 1;
            for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
            error = "line " + std::to_string(line) + ": " + why;
        }
        ok_ = false;
        return std::nullopt;
    }

    // Reads keys up to the closing brace.
    bool Keys(std::vector<RegistryKey>* keys, int depth) {
        // Checked before any token is read, so a body opened at depth 33 fails at its first token.
        if (depth > kMaxDepth) return Fail("keys nested too deeply"), false;
        for (;;) {
            Token token = Next();
            if (!ok_) return false;
            if (token.kind == Token::Kind::Close) return true;
            if (token.kind != Token::Kind::Word) return Fail("a key name expected"), false;
            RegistryKey key;
            // An optional flag word comes before the name: in "ForceRemove Foo {...}" the flag is
            // set and the next word becomes the name.
            if (token.text == "ForceRemove" || token.text == "NoRemove" || token.text == "Delete") {
                key.flag = token.text == "ForceRemove" ? RegistryKey::Flag::ForceRemove
                           : token.text == "NoRemove"  ? RegistryKey::Flag::NoRemove
                                                       : RegistryKey::Flag::Delete;
                token = Next();
                if (token.kind != Token::Kind::Word) return Fail("a key name expected"), false;
            }
            // Body handles val lines before it hands over to Keys. A "val" seen here therefore
            // stands after a subkey or at root level, and it is refused.
            if (token.text == "val") {
                return Fail("a named value outside a key"), false;
            }
            if (++keyCount_ > kMaxKeys) return Fail("too many keys"), false;
            key.name = token.text;
            token = Next();
            // "Name = s 'x'" gives the key its default value. The value keeps an empty name, which
            // WriteKey writes as the unnamed value.
            if (token.kind == Token::Kind::Equals) {
                RegistryValue value;
                if (!Value(&value)) return false;
                key.values.push_back(std::move(value));
                token = Next();
            }
            if (token.kind == Token::Kind::Open) {
                if (!Body(&key, depth + 1)) return false;
            } else {
                // The token after the name was neither '=' nor '{'. It goes back so the loop reads
                // it as the next key name or the closing brace.
                Unread(token);
            }
            keys->push_back(std::move(key));
        }
    }

    // Subkeys and named values of key, up to the closing brace.
    bool Body(RegistryKey* key, int depth) {
        std::vector<RegistryKey> subkeys;
        for (;;) {
            // Named values come first; the first token that is not "val" ends them.
            Token token = Next();
            if (!ok_) return false;
            if (token.kind == Token::Kind::Word && token.text == "val") {
                Token name = Next();
                if (name.kind != Token::Kind::Word && name.kind != Token::Kind::Text) {
                    return Fail("a value name expected"), false;
                }
                if (Next().kind != Token::Kind::Equals) return Fail("'=' expected"), false;
                RegistryValue value;
                if (!Value(&value)) return false;
                value.name = name.text;
                key->values.push_back(std::move(value));
                continue;
            }
            // The non-val token, often '}' itself, goes back so Keys reads the subkeys and the
            // closing brace. A body holding only values hands Keys a bare '}' and yields no
            // subkeys.
            Unread(token);
            std::vector<RegistryKey> more;
            // Keys() consumes up to the brace; named values may not follow a
            // subkey, as scripts write them first.
            if (!Keys(&more, depth)) return false;
            for (auto& k : more) key->subkeys.push_back(std::move(k));
            return true;
        }
    }

    // A value is a type word followed by quoted text, so numbers are quoted too, as in d '1'.
    bool Value(RegistryValue* value) {
        Token type = Next();
        Token data = Next();
        if (type.kind != Token::Kind::Word || data.kind != Token::Kind::Text) {
            return Fail("a value must be s 'text' or d 'number'"), false;
        }
        if (type.text == "s") {
            value->text = data.text;
        } else if (type.text == "d") {
            char* end = nullptr;
            // Base 0 accepts decimal, 0x hex and leading-0 octal: '16' and '0x10' both give 16,
            // and '010' gives 8.
            unsigned long n = std::strtoul(data.text.c_str(), &end, 0);
            // end must reach the terminator, so text such as '12x' is refused. The upper bound
            // keeps the number within a DWORD.
            if (data.text.empty() || *end != '\0' || n > 0xFFFFFFFFul) return Fail("bad number"), false;
            value->number = true;
            value->dword = static_cast<DWORD>(n);
        } else {
            return Fail("unknown value type " + type.text), false;
        }
        return true;
    }

    // A single slot. Each Unread is followed by a Next before any other Unread, so no token is
    // lost.
    void Unread(Token token) { pushedBack_ = std::move(token); }

    // Returns the pushed-back token first. Otherwise it skips blanks and reads one token at pos_,
    // returning an End token both at the end of text and after a failure.
    Token Next() {
        if (pushedBack_) {
            Token t = std::move(*pushedBack_);
            pushedBack_.reset();
            return t;
        }
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        if (pos_ >= text_.size()) return {};
        char c = text_[pos_];
        // A '{' directly followed by a hex digit starts a class id, read through the next '}' as
        // one word that names a key. A brace that opens a body must therefore be followed by a
        // blank or a non-hex character, since "{Foo" is read this way.
        if (c == '{' && pos_ + 1 < text_.size() &&
            std::isxdigit(static_cast<unsigned char>(text_[pos_ + 1]))) {
            // A key named by a class id.
            auto close = text_.find('}', pos_);
            // A missing '}', or one more than 64 characters on, fails the whole parse rather than
            // falling back to a plain brace.
            if (close == std::string_view::npos || close - pos_ > 64) {
                Fail("unterminated class id");
                return {};
            }
            Token t{Token::Kind::Word, std::string(text_.substr(pos_, close - pos_ + 1))};
            pos_ = close + 1;
            return t;
        }
        if (c == '{') return ++pos_, Token{Token::Kind::Open, {}};
        if (c == '}') return ++pos_, Token{Token::Kind::Close, {}};
        if (c == '=') return ++pos_, Token{Token::Kind::Equals, {}};
        // Quoted text, where two quotes in a row stand for one: 'it''s' reads as it's. The result
        // then goes through Replace.
        if (c == '\'') {
            std::string raw;
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size()) {
                    Fail("unterminated text");
                    return {};
                }
                if (text_[pos_] == '\'') {
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                        raw += '\'';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                raw += text_[pos_++];
            }
            auto replaced = Replace(raw);
            if (!replaced) return {};
            return Token{Token::Kind::Text, std::move(*replaced)};
        }
        // Any other character starts a word that runs up to a blank or to one of the four
        // punctuation characters handled above.
        std::string word;
        while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
               text_[pos_] != '{' && text_[pos_] != '}' && text_[pos_] != '=' &&
               text_[pos_] != '\'') {
            word += text_[pos_++];
        }
        if (word.empty()) {
            Fail("unexpected character");
            return {};
        }
        return Token{Token::Kind::Word, std::move(word)};
    }

    // Expands %NAME% from replacements; "%%" yields a single '%'. With APP mapped to "ov",
    // "%APP%.exe" becomes "ov.exe". Inserted text is not scanned again, and a missing name or an
    // unpaired '%' fails.
    std::optional<std::string> Replace(const std::string& raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                out += raw[i];
                continue;
            }
            auto end = raw.find('%', i + 1);
            if (end == std::string::npos) return Fail("unterminated %NAME%");
            std::string name = raw.substr(i + 1, end - i - 1);
            if (name.empty()) {
                out += '%';
            } else {
                auto it = replacements_.find(name);
                if (it == replacements_.end()) return Fail("no value for %" + name + "%");
                out += it->second;
            }
            i = end;
        }
        return out;
    }

    // View of the caller's script; pos_ indexes it.
    std::string_view text_;
    const std::map<std::string, std::string>& replacements_;
    // Index of the next unread character; Fail also uses it to compute the line number.
    std::size_t pos_ = 0;
    // Running total of keys over the whole script, checked against kMaxKeys in Keys.
    std::size_t keyCount_ = 0;
    // Turns false at the first failure and never turns back.
    bool ok_ = true;
    // Filled only by Unread, emptied by the next call to Next.
    std::optional<Token> pushedBack_;
};

// Writes one parsed key and its tree under parent. It returns the first registry error and stops
// there, leaving everything already written in place.
LONG WriteKey(HKEY parent, const RegistryKey& key) {
    // Delete only removes the key. A key that is already absent counts as success, and nothing is
    // created.
    if (key.flag == RegistryKey::Flag::Delete) {
        LONG rc = RegDeleteTreeA(parent, key.name.c_str());
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    // ForceRemove clears the old tree first, so the key ends up with exactly the script's values
    // and subkeys.
    if (key.flag == RegistryKey::Flag::ForceRemove) {
        LONG rc = RegDeleteTreeA(parent, key.name.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    HKEY handle = nullptr;
    LONG rc = RegCreateKeyExA(parent, key.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | KEY_READ, nullptr, &handle, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    for (const auto& value : key.values) {
        // An empty name addresses the key's default value.
        const char* name = value.name.empty() ? nullptr : value.name.c_str();
        if (value.number) {
            rc = RegSetValueExA(handle, name, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value.dword), sizeof value.dword);
        } else {
            // The REG_SZ size counts the terminating NUL, so "ab" is stored as 3 bytes.
            rc = RegSetValueExA(handle, name, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(value.text.c_str()),
                                static_cast<DWORD>(value.text.size() + 1));
        }
        if (rc != ERROR_SUCCESS) break;
    }
    // rc carries a failed value into this loop, so subkeys are skipped after one; the handle is
    // still closed below.
    for (const auto& subkey : key.subkeys) {
        if (rc != ERROR_SUCCESS) break;
        rc = WriteKey(handle, subkey);
    }
    RegCloseKey(handle);
    return rc;
}

// Undoes a key when unregistering; every error is ignored. A key without NoRemove goes with its
// whole tree. A NoRemove key is kept and only its subkeys are visited, and if it can't be opened
// nothing beneath it is touched.
void RemoveKey(HKEY parent, const RegistryKey& key) {
    if (key.flag != RegistryKey::Flag::NoRemove) {
        RegDeleteTreeA(parent, key.name.c_str());
        return;
    }
    HKEY handle = nullptr;
    if (RegOpenKeyExA(parent, key.name.c_str(), 0, KEY_READ | KEY_WRITE, &handle) != ERROR_SUCCESS) {
        return;
    }
    for (const auto& subkey : key.subkeys) RemoveKey(handle, subkey);
    RegCloseKey(handle);
}

}  // namespace

// The size check comes before any parsing. error may be null and is written only on failure.
std::optional<RegistryScript> ParseRegistryScript(
    std::string_view text, const std::map<std::string, std::string>& replacements,
    std::string* error) {
    if (text.size() > kMaxRegistryScriptBytes) {
        if (error != nullptr) *error = "script too large";
        return std::nullopt;
    }
    Reader reader(text, replacements);
    auto script = reader.Script();
    if (!script && error != nullptr) *error = reader.error;
    return script;
}

// Walks roots and keys in script order. Registering stops at the first failing key and returns its
// error as an HRESULT, leaving earlier keys in place. Unregistering visits every key and returns
// S_OK.
HRESULT ApplyRegistryScript(const RegistryScript& script, bool registering) {
    for (const auto& root : script.roots) {
        for (const auto& key : root.keys) {
            if (registering) {
                if (LONG rc = WriteKey(root.root, key); rc != ERROR_SUCCESS) {
                    return detail::FromWin32(rc);
                }
            } else {
                RemoveKey(root.root, key);
            }
        }
    }
    return S_OK;
}

}  // namespace ov::com
