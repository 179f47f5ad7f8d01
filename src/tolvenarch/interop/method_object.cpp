// The method-object type: slots, the attribute tables and the constructor
// that class creation uses. Binding itself lives in binding.cpp.
#include "interop/method_object.hpp"

#include <cassert>
#include <cstddef>

namespace tolvenarch::runtime {
namespace {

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

MethodObject* as_method(PyObject* op) noexcept
{
    return reinterpret_cast<MethodObject*>(op);
}

// Slots

int method_traverse(PyObject* op, visitproc visit, void* arg)
{
    MethodObject* m = as_method(op);
    Py_VISIT(m->module);
    Py_VISIT(m->dict);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->doc);
    Py_VISIT(m->globals);
    Py_VISIT(m->code);
    for (Py_ssize_t i = 0; i < m->n_stored; ++i) {
        Py_VISIT(m->stored_defaults[i]);
    }
    Py_VISIT(m->defaults);
    Py_VISIT(m->kwdefaults);
    Py_VISIT(m->annotations);
    Py_VISIT(m->is_coroutine);
    return 0;
}

int method_clear(PyObject* op)
{
    MethodObject* m = as_method(op);
    Py_CLEAR(m->module);
    Py_CLEAR(m->dict);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->globals);
    Py_CLEAR(m->code);
    // Binding reads the stored defaults without a test, so None takes their
    // place; the block stays until dealloc.
    for (Py_ssize_t i = 0; i < m->n_stored; ++i) {
        Py_SETREF(m->stored_defaults[i], Py_NewRef(Py_None));
    }
    Py_CLEAR(m->defaults);
    Py_CLEAR(m->kwdefaults);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->is_coroutine);
    return 0;
}

void method_dealloc(PyObject* op)
{
    MethodObject* m = as_method(op);
    PyObject_GC_UnTrack(op);
    if (m->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(op);
    }
    (void)method_clear(op);
    for (Py_ssize_t i = 0; i < m->n_stored; ++i) {
        Py_DECREF(m->stored_defaults[i]);
    }
    PyMem_Free(m->stored_defaults);
    m->stored_defaults = nullptr;
    m->n_stored = 0;
    PyObject_GC_Del(op);
}

PyObject* method_repr(PyObject* op)
{
    MethodObject* m = as_method(op);
    if (m->qualname == nullptr) {
        return PyUnicode_FromFormat("<tolvenarch_function %s at %p>", m->def->ml_name, op);
    }
    return PyUnicode_FromFormat("<tolvenarch_function %U at %p>", m->qualname, op);
}

// Every test of the arguments belongs to the entry's binding.
PyObject* method_vectorcall(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    auto entry =
        reinterpret_cast<Entry>(reinterpret_cast<void (*)(void)>(as_method(op)->def->ml_meth));
    return entry(op, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject* method_descr_get(PyObject* op, PyObject* obj, PyObject*)
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(op);
    }
    return PyMethod_New(op, obj);
}

// Methods

// Pickling stores a reference to the global found under the qualified name,
// so copies are the object itself.
PyObject* method_reduce(PyObject* op, PyObject*)
{
    MethodObject* m = as_method(op);
    if (m->qualname == nullptr) {
        Py_RETURN_NONE;
    }
    return Py_NewRef(m->qualname);
}

PyMethodDef method_methods[] = {
    {"__reduce__", (PyCFunction)(void (*)(void))method_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Attributes

// A field that holds a dict made at its first read.
PyObject* dict_made_on_read(PyObject*& field)
{
    if (field == nullptr) {
        field = PyDict_New();
        if (field == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(field);
}

// A field that only a str may replace; deletion is refused too.
int set_string_field(PyObject*& field, PyObject* value, const char* refusal)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

// __defaults__ and __kwdefaults__: binding never reads them, so a change of
// the right type is stored and warned of; deletion stores None.
int set_unread_defaults(PyObject*& field, PyObject* value, bool right_type, const char* refusal,
                        const char* warning)
{
    if (value != nullptr && value != Py_None && !right_type) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) {
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

int method_set_readonly(PyObject*, PyObject*, void*)
{
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

PyObject* method_get_doc(PyObject* op, void*)
{
    MethodObject* m = as_method(op);
    if (m->doc == nullptr) {
        if (m->def->ml_doc == nullptr) {
            Py_RETURN_NONE;
        }
        m->doc = PyUnicode_FromString(m->def->ml_doc);
        if (m->doc == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(m->doc);
}

int method_set_doc(PyObject* op, PyObject* value, void*)
{
    MethodObject* m = as_method(op);
    Py_XSETREF(m->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* method_get_name(PyObject* op, void*)
{
    MethodObject* m = as_method(op);
    if (m->name == nullptr) {
        m->name = PyUnicode_InternFromString(m->def->ml_name);
        if (m->name == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(m->name);
}

int method_set_name(PyObject* op, PyObject* value, void*)
{
    return set_string_field(as_method(op)->name, value, "__name__ must be set to a string object");
}

PyObject* method_get_qualname(PyObject* op, void*)
{
    MethodObject* m = as_method(op);
    if (m->qualname == nullptr) {
        Py_RETURN_NONE;
    }
    return Py_NewRef(m->qualname);
}

int method_set_qualname(PyObject* op, PyObject* value, void*)
{
    return set_string_field(as_method(op)->qualname, value,
                            "__qualname__ must be set to a string object");
}

PyObject* method_get_dict(PyObject* op, void*)
{
    return dict_made_on_read(as_method(op)->dict);
}

int method_set_dict(PyObject* op, PyObject* value, void*)
{
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_method(op)->dict, Py_NewRef(value));
    return 0;
}

PyObject* method_get_closure(PyObject*, void*)
{
    Py_RETURN_NONE;
}

// Runs the defaults builder once. A part that a caller has already assigned
// is kept: the builder only fills fields that are still empty.
int build_defaults(MethodObject* m)
{
    Ref pair =
        Ref::consume(m->defaults_builder({m->stored_defaults, static_cast<size_t>(m->n_stored)}));
    if (!pair) {
        return -1;
    }
    assert(PyTuple_CheckExact(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2);
    if (m->defaults == nullptr) {
        m->defaults = Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0));
    }
    if (m->kwdefaults == nullptr) {
        m->kwdefaults = Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1));
    }
    return 0;
}

PyObject* method_get_defaults(PyObject* op, void*)
{
    MethodObject* m = as_method(op);
    if (m->defaults == nullptr && m->defaults_builder != nullptr && build_defaults(m) < 0) {
        return nullptr;
    }
    return Py_NewRef(m->defaults != nullptr ? m->defaults : Py_None);
}

PyObject* method_get_kwdefaults(PyObject* op, void*)
{
    MethodObject* m = as_method(op);
    if (m->kwdefaults == nullptr && m->defaults_builder != nullptr && build_defaults(m) < 0) {
        return nullptr;
    }
    return Py_NewRef(m->kwdefaults != nullptr ? m->kwdefaults : Py_None);
}

int method_set_defaults_attr(PyObject* op, PyObject* value, void*)
{
    return set_unread_defaults(as_method(op)->defaults, value,
                               value != nullptr && PyTuple_Check(value),
                               "__defaults__ must be set to a tuple object",
                               "changes to __defaults__ will not currently affect the values used "
                               "in function calls");
}

int method_set_kwdefaults_attr(PyObject* op, PyObject* value, void*)
{
    return set_unread_defaults(as_method(op)->kwdefaults, value,
                               value != nullptr && PyDict_Check(value),
                               "__kwdefaults__ must be set to a dict object",
                               "changes to __kwdefaults__ will not currently affect the values "
                               "used in function calls");
}

PyObject* method_get_annotations(PyObject* op, void*)
{
    return dict_made_on_read(as_method(op)->annotations);
}

// None or deletion empties the field; the next read makes a new dict.
int method_set_annotations(PyObject* op, PyObject* value, void*)
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_method(op)->annotations, Py_XNewRef(value));
    return 0;
}

// None of the module's methods is a coroutine function.
PyObject* method_get_is_coroutine(PyObject* op, void*)
{
    MethodObject* m = as_method(op);
    if (m->is_coroutine == nullptr) {
        m->is_coroutine = Py_NewRef(Py_False);
    }
    return Py_NewRef(m->is_coroutine);
}

// Fields that read as themselves, None when empty. The read-only ones refuse
// a change or deletion with "readonly attribute", as a getter table would.
// _Py_T_OBJECT reads an empty field as None, as a function's own members do;
// 3.12's public Py_T_OBJECT_EX raises AttributeError instead.
PyMemberDef method_members[] = {
    {"__globals__", _Py_T_OBJECT, offsetof(MethodObject, globals), Py_READONLY, nullptr},
    {"func_globals", _Py_T_OBJECT, offsetof(MethodObject, globals), Py_READONLY, nullptr},
    {"__code__", _Py_T_OBJECT, offsetof(MethodObject, code), Py_READONLY, nullptr},
    {"func_code", _Py_T_OBJECT, offsetof(MethodObject, code), Py_READONLY, nullptr},
    {"__module__", _Py_T_OBJECT, offsetof(MethodObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {"__doc__", method_get_doc, method_set_doc, nullptr, nullptr},
    {"func_doc", method_get_doc, method_set_doc, nullptr, nullptr},
    {"__name__", method_get_name, method_set_name, nullptr, nullptr},
    {"func_name", method_get_name, method_set_name, nullptr, nullptr},
    {"__qualname__", method_get_qualname, method_set_qualname, nullptr, nullptr},
    {"__dict__", method_get_dict, method_set_dict, nullptr, nullptr},
    {"func_dict", method_get_dict, method_set_dict, nullptr, nullptr},
    {"__closure__", method_get_closure, method_set_readonly, nullptr, nullptr},
    {"func_closure", method_get_closure, method_set_readonly, nullptr, nullptr},
    {"__defaults__", method_get_defaults, method_set_defaults_attr, nullptr, nullptr},
    {"func_defaults", method_get_defaults, method_set_defaults_attr, nullptr, nullptr},
    {"__kwdefaults__", method_get_kwdefaults, method_set_kwdefaults_attr, nullptr, nullptr},
    {"__annotations__", method_get_annotations, method_set_annotations, nullptr, nullptr},
    {"_is_coroutine", method_get_is_coroutine, method_set_readonly, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calls come through vectorcall; the general call unpacks into it, as for
// the interpreter's own functions. The slots left out are null, which the
// compiler would otherwise warn of for each.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject MethodObject_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tolvenarch_function",
    .tp_basicsize = sizeof(MethodObject),
    .tp_dealloc = method_dealloc,
    .tp_vectorcall_offset = offsetof(MethodObject, vectorcall),
    .tp_repr = method_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = method_traverse,
    .tp_clear = method_clear,
    .tp_weaklistoffset = offsetof(MethodObject, weakrefs),
    .tp_methods = method_methods,
    .tp_members = method_members,
    .tp_getset = method_getset,
    .tp_descr_get = method_descr_get,
    .tp_dictoffset = offsetof(MethodObject, dict),
    // No tp_new: method objects are made only by the module.
    .tp_free = PyObject_GC_Del,
};
#pragma GCC diagnostic pop

}  // namespace

int method_object_ready()
{
    return PyType_Ready(&MethodObject_Type);
}

Ref method_object_new(MethodRecord& record, PyObject* module, PyObject* globals,
                      std::span<PyObject* const> stored, DefaultsBuilder builder)
{
    PyObject** block = nullptr;
    if (!stored.empty()) {
        block = static_cast<PyObject**>(PyMem_Calloc(stored.size(), sizeof(PyObject*)));
        if (block == nullptr) {
            PyErr_NoMemory();
            return Ref();
        }
    }
    MethodObject* m = PyObject_GC_New(MethodObject, &MethodObject_Type);
    if (m == nullptr) {
        PyMem_Free(block);
        return Ref();
    }
    for (size_t i = 0; i < stored.size(); ++i) {
        block[i] = Py_NewRef(stored[i]);
    }
    m->def = &record.def;
    m->vectorcall = method_vectorcall;
    m->weakrefs = nullptr;
    m->module = Py_XNewRef(module);
    m->dict = nullptr;
    m->name = nullptr;
    m->qualname = Py_NewRef(record.qualname.get());
    m->doc = nullptr;
    m->globals = Py_XNewRef(globals);
    m->code = Py_XNewRef(record.code.get());
    m->stored_defaults = block;
    m->n_stored = static_cast<Py_ssize_t>(stored.size());
    m->defaults = Py_XNewRef(record.defaults_tuple.get());
    m->kwdefaults = nullptr;
    m->defaults_builder = builder;
    m->annotations = nullptr;
    m->is_coroutine = nullptr;
    PyObject_GC_Track(m);
    return Ref::consume(reinterpret_cast<PyObject*>(m));
}

std::span<PyObject* const> method_stored_defaults(PyObject* method) noexcept
{
    MethodObject* m = as_method(method);
    return {m->stored_defaults, static_cast<size_t>(m->n_stored)};
}

}  // namespace tolvenarch::runtime
