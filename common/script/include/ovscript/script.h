// Lua scripts that drive automation objects. A script gets CreateObject(progid)
// and a proxy for every dispatch object it holds: obj.Member reads a property,
// obj.Member = v writes one, obj:Method(...) calls a method; names match
// without regard to case, as dispatch does. A failed call raises a Lua error
// whose value is an error object with the fields hresult, description,
// source and member, and which prints as one readable line.
//
// Scripts from outside (form scripts) run under the safe profile with limits
// on instructions and memory; a user's own script (comscript) may open the
// usual libraries. Texts in a script are bytes in the system's code page and
// are converted where they cross into the component-object layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ovcom/com.h"

namespace ov::script {

enum class Libraries {
    // base (without dofile, loadfile, and load taking text only), coroutine,
    // string (without dump), table, math, utf8: nothing that reaches files,
    // processes or bytecode.
    Safe,
    // every standard library, for a user's own script.
    Full,
};

struct Options {
    Libraries libraries = Libraries::Safe;
    // Virtual-machine instructions one Run may execute (counted in steps of
    // 1,000), 0 for no limit.
    std::uint64_t maxInstructions = 0;
    // Bytes the state may hold at once, 0 for no limit.
    std::size_t maxMemory = 0;
    // Whether scripts get CreateObject.
    bool createObject = true;
    // How CreateObject makes an object; by default the layer's creation by
    // program id.
    std::function<HRESULT(const std::string& progId, com::IDispatch** object)> create;
};

enum class Status { Ok, SyntaxError, RuntimeError, InstructionLimit, MemoryLimit, FileError };

struct Outcome {
    Status status = Status::Ok;
    std::string message;  // "chunk:line: text" for an error, empty when all went well
    HRESULT hresult = 0;  // a dispatch error that ended the script: its result code
    bool ok() const { return status == Status::Ok; }
};

// Readable name of a status ("syntax error", "memory limit", ...).
const char* StatusName(Status status);

class State {
public:
    // Nothing when the state cannot be made (too little memory allowed);
    // *error says why.
    static std::unique_ptr<State> Create(const Options& options, std::string* error = nullptr);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Makes object the global `name` as a proxy holding one more reference,
    // released when the script drops it or the state closes. `source` names
    // the object in error messages (the global's name when empty).
    bool SetObject(std::string_view name, com::IDispatch* object, std::string_view source = {});
    // Makes a value the global `name` (texts in UTF-8, as the layer has them).
    bool SetValue(std::string_view name, const com::Variant& value);
    // The global table `arg`: arg[0] the script's name, then the arguments.
    bool SetArguments(std::string_view script, const std::vector<std::string>& arguments);

    // Runs a chunk; chunkName is what error messages show before the line.
    Outcome Run(std::string_view code, std::string_view chunkName);
    // Calls the global function `function` with the arguments under the same
    // limits as Run; *result gets its first result (texts in UTF-8; nothing
    // for a table or an object). A global that is no function is passed over:
    // Ok, with *found false.
    Outcome Call(std::string_view function, const std::vector<com::Variant>& arguments,
                 com::Variant* result = nullptr, bool* found = nullptr);
    // Runs a file, named by its path in error messages.
    Outcome RunFile(const std::filesystem::path& path);

    // Bytes the state holds now.
    std::size_t MemoryInUse() const;

    struct Impl;

private:
    explicit State(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The usual text for a result code ("Unknown name.", "Class not registered"),
// empty when there is none.
std::string DescribeResult(HRESULT hr);

}  // namespace ov::script
