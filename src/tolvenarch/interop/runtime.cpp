#include "interop/runtime.hpp"

#include <cstring>

#include <frameobject.h>

namespace tolvenarch::runtime {

namespace {

constexpr const char recursion_where[] = " while calling a Python object";

// Turns a direct call's result into the host's protocol: a result, or null
// with an exception set.
PyObject* checked_result(PyObject* result)
{
    if (result == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    return result;
}

// Calls a built-in whose convention takes no argument or exactly one
// straight through its C entry. Returns false when the callee is not such a
// built-in, leaving `result` untouched.
bool call_builtin_directly(PyObject* callable, PyObject* arg, Ref& result)
{
    if (!PyCFunction_Check(callable)) {
        return false;
    }
    int flags = PyCFunction_GET_FLAGS(callable);
    bool fits = arg == nullptr ? (flags & METH_NOARGS) != 0 : (flags & METH_O) != 0;
    if (!fits) {
        return false;
    }
    PyCFunction meth = PyCFunction_GET_FUNCTION(callable);
    PyObject* self = PyCFunction_GET_SELF(callable);
    if (Py_EnterRecursiveCall(recursion_where)) {
        result = Ref();
        return true;
    }
    PyObject* out = meth(self, arg);
    Py_LeaveRecursiveCall();
    result = Ref::consume(checked_result(out));
    return true;
}

// The code objects behind traceback entries, one per (line, name), kept for
// the life of the process and sorted for bisection.
struct CodeCacheEntry {
    int line;
    const char* name;
    PyObject* code;  // owned for the life of the process
};

struct CodeCache {
    CodeCacheEntry* entries = nullptr;
    Py_ssize_t count = 0;
    Py_ssize_t capacity = 0;
};

CodeCache code_cache;

int compare_key(const CodeCacheEntry& entry, int line, const char* name)
{
    if (entry.line != line) {
        return entry.line < line ? -1 : 1;
    }
    return std::strcmp(entry.name, name);
}

// Index of the entry for (line, name), or of the place to insert it.
Py_ssize_t bisect(int line, const char* name, bool& found)
{
    Py_ssize_t lo = 0;
    Py_ssize_t hi = code_cache.count;
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        int c = compare_key(code_cache.entries[mid], line, name);
        if (c == 0) {
            found = true;
            return mid;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    found = false;
    return lo;
}

// Keeps `code` in the cache. A failure to grow only means the next entry at
// this step makes its code object again.
void cache_insert(Py_ssize_t at, int line, const char* name, PyObject* code)
{
    if (code_cache.count == code_cache.capacity) {
        Py_ssize_t capacity = code_cache.capacity + 64;
        auto* grown = static_cast<CodeCacheEntry*>(
            PyMem_Realloc(code_cache.entries, static_cast<size_t>(capacity) * sizeof(CodeCacheEntry)));
        if (grown == nullptr) {
            return;
        }
        code_cache.entries = grown;
        code_cache.capacity = capacity;
    }
    std::memmove(code_cache.entries + at + 1, code_cache.entries + at,
                 static_cast<size_t>(code_cache.count - at) * sizeof(CodeCacheEntry));
    code_cache.entries[at] = CodeCacheEntry{line, name, Py_NewRef(code)};
    ++code_cache.count;
}

Ref code_for(const char* name, int line)
{
    bool found = false;
    Py_ssize_t at = bisect(line, name, found);
    if (found) {
        return Ref::retain(code_cache.entries[at].code);
    }
    Ref code = Ref::consume(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(str::file_name.text, name, line)));
    if (!code) {
        return code;
    }
    // Making it may have run code that added entries of its own.
    at = bisect(line, name, found);
    if (!found) {
        cache_insert(at, line, name, code.get());
    }
    return code;
}

}  // namespace

void add_attribute_error_context(PyObject* obj, PyObject* name)
{
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    Ref raised = Ref::consume(PyErr_GetRaisedException());
    if (PyErr_GivenExceptionMatches(raised.get(), PyExc_AttributeError)) {
        auto* error = reinterpret_cast<PyAttributeErrorObject*>(raised.get());
        if (error->name == nullptr && error->obj == nullptr) {
            if (PyObject_SetAttr(raised.get(), str::name_field.get(), name) < 0 ||
                PyObject_SetAttr(raised.get(), str::obj.get(), obj) < 0) {
                return;
            }
        }
    }
    PyErr_SetRaisedException(raised.release());
}

Ref lookup_global(const Constant& name)
{
    PyObject* value = _PyDict_GetItem_KnownHash(state.module_dict.get(), name.get(), name.hash);
    if (value != nullptr) {
        return Ref::retain(value);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    return lookup_builtin(name);
}

Ref lookup_builtin(const Constant& name)
{
    Ref builtin;
    int found = lookup_attr_quiet(state.builtins.get(), name.get(), builtin);
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    }
    return builtin;
}

int lookup_attr_quiet(PyObject* obj, PyObject* name, Ref& out)
{
    if (Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr) {
        out = Ref::consume(_PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1));
        if (out) {
            return 1;
        }
        return PyErr_Occurred() ? -1 : 0;
    }
    out = Ref::consume(PyObject_GetAttr(obj, name));
    if (out) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

Ref call_positional(PyObject* callable, PyObject* arg)
{
    // A slot in front of the arguments lets the callee prepend its own self.
    PyObject* argv[3] = {nullptr, arg, nullptr};
    size_t nargs = arg != nullptr ? 1 : 0;
    if (PyMethod_Check(callable)) {
        argv[0] = PyMethod_GET_SELF(callable);
        argv[1] = arg;
        PyObject* function = PyMethod_GET_FUNCTION(callable);
        return Ref::consume(PyObject_Vectorcall(function, argv, nargs + 1, nullptr));
    }
    Ref result;
    if (call_builtin_directly(callable, arg, result)) {
        return result;
    }
    return Ref::consume(
        PyObject_Vectorcall(callable, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs)
{
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        return Ref::consume(PyObject_Call(callable, args, kwargs));
    }
    if (Py_EnterRecursiveCall(recursion_where)) {
        return Ref();
    }
    PyObject* result = call(callable, args, kwargs);
    Py_LeaveRecursiveCall();
    return Ref::consume(checked_result(result));
}

Ref join_pieces(std::span<PyObject* const> pieces, Py_ssize_t total_length, Py_UCS4 max_char)
{
    Ref joined = Ref::consume(PyUnicode_New(total_length, max_char));
    if (!joined) {
        return joined;
    }
    int kind = PyUnicode_KIND(joined.get());
    int kind_shift = kind == PyUnicode_4BYTE_KIND ? 2 : kind - 1;
    char* data = static_cast<char*>(PyUnicode_DATA(joined.get()));
    Py_ssize_t position = 0;
    for (PyObject* piece : pieces) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(piece);
        if (length == 0) {
            continue;
        }
        if ((PY_SSIZE_T_MAX >> kind_shift) - length < position) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return Ref();
        }
        if (PyUnicode_KIND(piece) == kind) {
            std::memcpy(data + (position << kind_shift), PyUnicode_DATA(piece),
                        static_cast<size_t>(length << kind_shift));
        } else if (PyUnicode_CopyCharacters(joined.get(), position, piece, 0, length) < 0) {
            return Ref();
        }
        position += length;
    }
    return joined;
}

void add_traceback(const char* traceback_name, int line)
{
    Ref pending = Ref::consume(PyErr_GetRaisedException());
    Ref code = code_for(traceback_name, line);
    if (!code) {
        // The new failure replaces the exception that was pending.
        return;
    }
    // The frame is made with the exception still set aside: PyFrame_New
    // reads the globals' __builtins__ and would take a pending exception for
    // its own failure, leaving the entry out.
    Ref frame = Ref::consume(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                    state.module_dict.get(), nullptr)));
    if (!frame) {
        return;
    }
    PyErr_SetRaisedException(pending.release());
    // A fresh frame reports its code's first line, which is `line`.
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

ProtectedBlock::ProtectedBlock(const char* traceback_name) noexcept
    : traceback_name_(traceback_name),
      // The current frame's own slot, None included: inside a generator that
      // handles nothing, restoring an outer frame's exception there would
      // leave the generator handling it.
      saved_(Ref::retain(PyThreadState_Get()->exc_info->exc_value))
{
}

ProtectedBlock::~ProtectedBlock()
{
    if (handling_) {
        PyErr_SetHandledException(saved_.get());
    }
}

Ref ProtectedBlock::enter_handler(int line)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        add_traceback(traceback_name_, line);
        return Ref();
    }
    add_traceback(traceback_name_, line);
    // In 3.12 the raised exception is already normalised and carries its
    // traceback, the entry just added included.
    Ref caught = Ref::consume(PyErr_GetRaisedException());
    PyErr_SetHandledException(caught.get());
    handling_ = true;
    return caught;
}

}  // namespace tolvenarch::runtime
