// The function-like type that holds every method of the module's classes.
// Towards the interpreter it behaves like a plain Python function: it binds
// to instances, is called through vectorcall and carries the function
// attributes that signature introspection reads.
#pragma once

#include <span>

#include "core/ref.hpp"
#include "interop/method_record.hpp"

namespace tolvenarch::runtime {

// Makes (defaults tuple, keyword defaults) from a method's stored defaults.
using DefaultsBuilder = PyObject* (*)(std::span<PyObject* const> stored);

// Readies the method-object type.
int method_object_ready();

// A new method object, made whole before the collector tracks it: the
// record's definition, qualified name, code object and fixed defaults; the
// module name and globals; its stored defaults (each taken as a new
// reference) and the builder of its defaults when they are not fixed.
Ref method_object_new(MethodRecord& record, PyObject* module, PyObject* globals,
                      std::span<PyObject* const> stored = {}, DefaultsBuilder builder = nullptr);

// The stored defaults of a method object, borrowed; no slot is ever null.
std::span<PyObject* const> method_stored_defaults(PyObject* method) noexcept;

}  // namespace tolvenarch::runtime
