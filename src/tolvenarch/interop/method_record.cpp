#include "interop/method_record.hpp"

#include "core/state.hpp"
#include "interop/lookup.hpp"

namespace tolvenarch::runtime {
namespace {

// What every method's code object shares: the interpreter's own bytecode
// that raises AssertionError at once, with its line table, as
// PyCode_NewEmpty makes it (a function made from such a code object runs it
// and fails cleanly), and the empty tuple and bytes of its other fields.
struct SharedCodeParts {
    Ref code;
    Ref linetable;
    Ref empty_tuple;
    Ref empty_bytes;
};

int make_shared_code_parts(SharedCodeParts& body)
{
    body.empty_tuple = Ref::consume(PyTuple_New(0));
    body.empty_bytes = Ref::consume(PyBytes_FromStringAndSize(nullptr, 0));
    if (!body.empty_tuple || !body.empty_bytes) {
        return -1;
    }
    Ref empty =
        Ref::consume(reinterpret_cast<PyObject*>(PyCode_NewEmpty(str::file_name.text, "", 1)));
    if (!empty) {
        return -1;
    }
    body.code = Ref::consume(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(empty.get())));
    if (!body.code) {
        return -1;
    }
    // Line-table entries count from the first line, so this one fits any.
    body.linetable = get_attr(empty.get(), str::co_linetable);
    if (!body.linetable) {
        return -1;
    }
    if (!PyBytes_Check(body.code.get()) || !PyBytes_Check(body.linetable.get())) {
        PyErr_SetString(PyExc_SystemError, "unexpected code object layout");
        return -1;
    }
    return 0;
}

int local_count(const MethodRecord& record)
{
    int count = 0;
    while (count < max_locals && record.locals[static_cast<size_t>(count)] != nullptr) {
        ++count;
    }
    return count;
}

Ref local_names(const MethodRecord& record)
{
    int count = local_count(record);
    Ref tuple = Ref::consume(PyTuple_New(count));
    if (!tuple) {
        return tuple;
    }
    for (int i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(record.locals[static_cast<size_t>(i)]->get()));
    }
    return tuple;
}

// A code object that does no work of its own: it exists so that introspection
// of a method's signature through __code__ sees its parameters and first line.
Ref make_code(const SharedCodeParts& body, const MethodRecord& record, PyObject* varnames)
{
    PyObject* empty_tuple = body.empty_tuple.get();
    PyObject* empty_bytes = body.empty_bytes.get();
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    PyObject* name = record.name.get();
    // One stack slot holds the exception that the body raises.
    return Ref::consume(reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        record.parameters, 0, 0, nlocals, 1, CO_OPTIMIZED | CO_NEWLOCALS, body.code.get(),
        empty_tuple, empty_tuple, varnames, empty_tuple, empty_tuple, str::file_name.get(), name,
        name, record.line, body.linetable.get(), empty_bytes)));
}

// The defaults from `required` on when none of them is stored; else empty,
// with no exception set.
Ref fixed_defaults(const MethodRecord& record)
{
    if (record.required == record.parameters) {
        return Ref();
    }
    for (int i = record.required; i < record.parameters; ++i) {
        if (record.defaults[static_cast<size_t>(i)] == Default::stored_in_method) {
            return Ref();
        }
    }
    Ref tuple = Ref::consume(PyTuple_New(record.parameters - record.required));
    if (!tuple) {
        return tuple;
    }
    for (int i = record.required; i < record.parameters; ++i) {
        PyObject* value =
            record.defaults[static_cast<size_t>(i)] == Default::true_object ? Py_True : Py_None;
        PyTuple_SET_ITEM(tuple.get(), i - record.required, Py_NewRef(value));
    }
    return tuple;
}

}  // namespace

int make_method_constants(std::span<MethodRecord* const> records)
{
    SharedCodeParts body;
    if (make_shared_code_parts(body) < 0) {
        return -1;
    }
    for (MethodRecord* each : records) {
        MethodRecord& record = *each;
        Ref varnames = local_names(record);
        if (!varnames) {
            return -1;
        }
        Ref code = make_code(body, record, varnames.get());
        if (!code) {
            return -1;
        }
        Ref defaults = fixed_defaults(record);
        if (!defaults && PyErr_Occurred()) {
            return -1;
        }
        record.code.set(std::move(code));
        record.defaults_tuple.set(std::move(defaults));
    }
    return 0;
}

}  // namespace tolvenarch::runtime
