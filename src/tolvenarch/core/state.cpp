#include "core/state.hpp"

#include <initializer_list>

namespace tolvenarch {

State state;

namespace str {
#define TOLVENARCH_DEFINE_IDENTIFIER(name, text) Constant name{text, true};
#define TOLVENARCH_DEFINE_TEXT(name, text) Constant name{text, false};
TOLVENARCH_IDENTIFIERS(TOLVENARCH_DEFINE_IDENTIFIER)
TOLVENARCH_TEXTS(TOLVENARCH_DEFINE_TEXT)
#undef TOLVENARCH_DEFINE_IDENTIFIER
#undef TOLVENARCH_DEFINE_TEXT
}  // namespace str

namespace {

Constant* const all_constants[] = {
#define TOLVENARCH_ADDRESS(name, text) &str::name,
    TOLVENARCH_IDENTIFIERS(TOLVENARCH_ADDRESS) TOLVENARCH_TEXTS(TOLVENARCH_ADDRESS)
#undef TOLVENARCH_ADDRESS
};

int make_constant(Constant& c)
{
    Ref obj = Ref::consume(PyUnicode_FromString(c.text));
    if (!obj) {
        return -1;
    }
    if (c.interned) {
        PyObject* p = obj.release();
        PyUnicode_InternInPlace(&p);
        obj = Ref::consume(p);
    }
    Py_hash_t hash = PyObject_Hash(obj.get());
    if (hash == -1) {
        return -1;
    }
    c.obj.set(std::move(obj));
    c.hash = hash;
    return 0;
}

Ref make_tuple(std::initializer_list<PyObject*> items)
{
    Ref tuple = Ref::consume(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) {
        return tuple;
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item));
    }
    return tuple;
}

// The body of every method's code object: the interpreter's own code that
// raises AssertionError at once, with its line table, as PyCode_NewEmpty makes
// it. A function made from such a code object runs it and fails cleanly.
struct RaisingBody {
    Ref code;
    Ref linetable;
};

int make_raising_body(RaisingBody& body)
{
    Ref empty = Ref::consume(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(str::file_name.text, "", 1)));
    if (!empty) {
        return -1;
    }
    body.code = Ref::consume(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(empty.get())));
    if (!body.code) {
        return -1;
    }
    // Line-table entries count from the first line, so this one fits any.
    body.linetable = Ref::consume(PyObject_GetAttr(empty.get(), str::co_linetable.get()));
    if (!body.linetable) {
        return -1;
    }
    if (!PyBytes_Check(body.code.get()) || !PyBytes_Check(body.linetable.get())) {
        PyErr_SetString(PyExc_SystemError, "unexpected code object layout");
        return -1;
    }
    return 0;
}

// A code object that does no work of its own: it exists so that introspection
// of a method's signature through __code__ sees its parameters and first line.
Ref make_code(const RaisingBody& body, const Constant& name, int argcount, PyObject* varnames,
              int firstlineno)
{
    PyObject* empty_tuple = state.empty_tuple.get();
    PyObject* empty_bytes = state.empty_bytes.get();
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    // One stack slot holds the exception that the body raises.
    return Ref::consume(reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, 1, CO_OPTIMIZED | CO_NEWLOCALS, body.code.get(), empty_tuple,
        empty_tuple, varnames, empty_tuple, empty_tuple, str::file_name.get(), name.get(),
        name.get(), firstlineno, body.linetable.get(), empty_bytes)));
}

// Sets `slot` to a new tuple of the given constants' strings.
int set_names_tuple(ProcessRef& slot, std::initializer_list<const Constant*> names)
{
    Ref tuple = Ref::consume(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) {
        return -1;
    }
    Py_ssize_t i = 0;
    for (const Constant* name : names) {
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(name->get()));
    }
    slot.set(std::move(tuple));
    return 0;
}

int set_code(ProcessRef& slot, const RaisingBody& body, const Constant& name, int argcount,
             const ProcessRef& varnames, int firstlineno)
{
    Ref code = make_code(body, name, argcount, varnames.get(), firstlineno);
    if (!code) {
        return -1;
    }
    slot.set(std::move(code));
    return 0;
}

}  // namespace

int make_empty_objects()
{
    Ref empty_tuple = Ref::consume(PyTuple_New(0));
    Ref empty_bytes = Ref::consume(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_str = Ref::consume(PyUnicode_FromStringAndSize(nullptr, 0));
    if (!empty_tuple || !empty_bytes || !empty_str) {
        return -1;
    }
    state.empty_tuple.set(std::move(empty_tuple));
    state.empty_bytes.set(std::move(empty_bytes));
    state.empty_str.set(std::move(empty_str));
    return 0;
}

int make_string_constants()
{
    for (Constant* c : all_constants) {
        if (make_constant(*c) < 0) {
            return -1;
        }
    }
    return 0;
}

int make_cached_constants()
{
    Ref init_error = make_tuple({str::msg_init_error.get()});
    if (!init_error) {
        return -1;
    }
    state.args_init_error.set(std::move(init_error));
    Ref not_initialized = make_tuple({str::msg_not_initialized.get()});
    if (!not_initialized) {
        return -1;
    }
    state.args_not_initialized.set(std::move(not_initialized));

    using namespace str;
    RaisingBody body;
    if (make_raising_body(body) < 0) {
        return -1;
    }
    if (set_names_tuple(state.varnames_db_init, {&self, &db_user, &db_password, &db_host, &db_name}) < 0 ||
        set_code(state.code_db_init, body, dunder_init, 5, state.varnames_db_init, 17) < 0) {
        return -1;
    }
    Ref defaults = make_tuple({Py_None, Py_None, Py_None, Py_None});
    if (!defaults) {
        return -1;
    }
    state.db_init_defaults.set(std::move(defaults));

    if (set_names_tuple(state.varnames_self_e, {&self, &e}) < 0 ||
        set_code(state.code_connect, body, connect, 1, state.varnames_self_e, 25) < 0 ||
        set_code(state.code_getdbinstance, body, getdbinstance, 1, state.varnames_self_e, 42) < 0) {
        return -1;
    }
    if (set_names_tuple(state.varnames_agent_init,
                        {&self, &llm, &toolkit, &verbose, &agent_type, &e}) < 0 ||
        set_code(state.code_agent_init, body, dunder_init, 5, state.varnames_agent_init, 56) < 0) {
        return -1;
    }
    if (set_names_tuple(state.varnames_run, {&self, &query}) < 0 ||
        set_code(state.code_run, body, run, 2, state.varnames_run, 83) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace tolvenarch
