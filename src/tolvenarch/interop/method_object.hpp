// The function-like type that holds every method of the module's classes.
// Towards the interpreter it behaves like a plain Python function: it binds
// to instances, is called through vectorcall and carries the function
// attributes that signature introspection reads.
#pragma once

#include <span>

#include "core/ref.hpp"
#include "interop/method_record.hpp"

namespace tolvenarch {

struct MethodObject;

// Makes (defaults tuple, keyword defaults) from a method's stored defaults.
using DefaultsBuilder = PyObject* (*)(MethodObject*);

// The fields are owned references (or null) unless noted; the type's
// traverse and clear slots visit every one of them.
struct MethodObject {
    PyObject_HEAD
    PyMethodDef* def;  // the record's, static
    vectorcallfunc vectorcall;
    PyObject* weakrefs;  // the weak-reference list, not a reference
    PyObject* module;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject** stored_defaults;  // PyMem block of n_stored references; no slot is ever null
    Py_ssize_t n_stored;
    PyObject* defaults;
    PyObject* kwdefaults;
    DefaultsBuilder defaults_builder;
    PyObject* annotations;
    PyObject* is_coroutine;
};

extern PyTypeObject MethodObject_Type;

// Exec step 8.
int method_object_ready();

// A new method object, made whole before the collector tracks it: the
// record's definition, qualified name, code object and fixed defaults; the
// module name and globals; its stored defaults (each taken as a new
// reference) and the builder of its defaults when they are not fixed.
Ref method_object_new(MethodRecord& record, PyObject* module, PyObject* globals,
                      std::span<PyObject* const> stored = {}, DefaultsBuilder builder = nullptr);

}  // namespace tolvenarch
