// One record per method of the module's classes: every fact about the
// method stands here once, and argument binding, the code object and class
// creation all read it.
#pragma once

#include <array>
#include <span>

#include "core/ref.hpp"
#include "core/state.hpp"

namespace tolvenarch::runtime {

inline constexpr int max_parameters = 5;
inline constexpr int max_locals = 6;

// Where an optional parameter's default comes from. Defaults are fixed in
// the method: binding never reads __defaults__.
enum class Default : unsigned char {
    none,              // the None object
    true_object,       // the True object
    stored_in_method,  // the method object's stored default, read at class creation
};

struct MethodRecord {
    PyMethodDef def;             // its name is the one the binding messages give
    const Constant& name;        // the key in the class namespace, the code object's name
    const Constant& qualname;    // e.g. "DatabaseConnector.connect"
    const char* traceback_name;  // e.g. "tolvenarch.DatabaseConnector.connect"
    int line;                    // first line: of the code object, binding failures, class creation
    int required;                // count of required parameters, self included
    int parameters;              // count of all parameters
    // Local names, parameters first: the code object's co_varnames.
    std::array<const Constant*, max_locals> locals;
    std::array<Default, max_parameters>
        defaults{};  // indexed by parameter; used from `required` on

    // Made at import from the fields above. `defaults_tuple` is __defaults__
    // for a method whose defaults are all fixed (none stored); else empty.
    ProcessRef code{};
    ProcessRef defaults_tuple{};

    [[nodiscard]] PyObject* parameter_name(int i) const noexcept { return locals[i]->get(); }
};

// The code object of every record, and the defaults tuple of those whose
// defaults are all fixed.
int make_method_constants(std::span<MethodRecord* const> records);

}  // namespace tolvenarch::runtime
