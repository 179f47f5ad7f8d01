// The function-like type that holds every method of the module's classes.
// Towards the interpreter it behaves like a plain Python function: it binds
// to instances, is called through vectorcall and carries the function
// attributes that signature introspection reads.
#pragma once

#include "core/ref.hpp"

namespace tolvenarch {

struct MethodObject;

// Makes (defaults tuple, keyword defaults) from a method's stored defaults.
using DefaultsBuilder = PyObject* (*)(MethodObject*);

// The fields are owned references (or null) unless noted; the type's
// traverse and clear slots visit every one of them.
struct MethodObject {
    PyObject_HEAD
    PyMethodDef* def;  // static, never freed
    vectorcallfunc vectorcall;
    PyObject* weakrefs;  // the weak-reference list, not a reference
    PyObject* module;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject** stored_defaults;  // PyMem block of n_stored references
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

// A new method object, already tracked by the collector.
Ref method_object_new(PyMethodDef* def, PyObject* qualname, PyObject* module, PyObject* globals,
                      PyObject* code);

// Sets __defaults__ without the warning that callers' assignments give.
void method_object_set_defaults(MethodObject* m, PyObject* defaults);

// Gives the method a block of n empty references; MemoryError on failure.
int method_object_alloc_stored_defaults(MethodObject* m, Py_ssize_t n);

}  // namespace tolvenarch
