// Argument binding: one routine, driven by a small table per method, matches
// a vectorcall's positional and keyword arguments to the method's parameters
// with the interpreter's own TypeError texts.
#pragma once

#include "interop/method_object.hpp"
#include "core/state.hpp"

namespace tolvenarch {

inline constexpr int max_parameters = 5;

// Where an optional parameter's default comes from. Defaults are fixed in
// the method: binding never reads __defaults__.
enum class Default : unsigned char {
    none,         // the None object
    true_object,  // the True object
    stored_0,     // the method object's first stored default
};

struct BindingSpec {
    const char* name;            // function name in the messages
    const char* traceback_name;  // e.g. "tolvenarch.DatabaseConnector.connect"
    int line;                    // line of the entry a binding failure gets
    int required;                // count of required parameters, self included
    int maximum;                 // count of all parameters
    const Constant* params[max_parameters];
    Default defaults[max_parameters];  // indexed by parameter; used from `required` on
};

// Fills values[0 .. spec.maximum) with borrowed references to the bound
// arguments. On failure sets the TypeError (or the lookup's exception), adds
// the traceback entry at spec.line and returns -1.
int bind_arguments(const BindingSpec& spec, MethodObject* method, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** values);

}  // namespace tolvenarch
