// The operations through which initialisation and every method body act on
// the interpreter: global lookup, quiet attribute lookup, calls, the piece
// join, protected blocks and traceback entries. Each returns its result or
// an empty Ref (or -1) with an exception set.
#pragma once

#include <span>

#include "core/ref.hpp"
#include "core/state.hpp"

namespace tolvenarch::runtime {

// The name bound in the module namespace, else in the builtins module;
// NameError "name '%U' is not defined" when in neither.
Ref lookup_global(const Constant& name);

// The attribute `name` of the builtins module; NameError as above when it
// has none.
Ref lookup_builtin(const Constant& name);

// Gives a failed read's AttributeError the object and the name, as
// PyObject_GetAttr does for every read that fails, unless it has them.
void add_attribute_error_context(PyObject* obj, PyObject* name);

// obj.name under a constant name. The name is an interned exact str, so the
// type's slot is called straight away: PyObject_GetAttr would only test the
// name's type first, and it adds the error context as this does.
inline Ref get_attr(PyObject* obj, const Constant& name)
{
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    if (getattro == nullptr) {
        return Ref::consume(PyObject_GetAttr(obj, name.get()));
    }
    PyObject* value = getattro(obj, name.get());
    if (value == nullptr) {
        add_attribute_error_context(obj, name.get());
    }
    return Ref::consume(value);
}

// obj.name = value under a constant name, through the type's slot: the name
// is interned already, which is all PyObject_SetAttr would add.
inline int set_attr(PyObject* obj, const Constant& name, PyObject* value)
{
    setattrofunc setattro = Py_TYPE(obj)->tp_setattro;
    if (setattro == nullptr) {
        return PyObject_SetAttr(obj, name.get(), value);
    }
    return setattro(obj, name.get(), value);
}

// Sets mapping[key] under a constant key: an exact dict by insertion with
// the key's stored hash, any other mapping by item assignment.
inline int insert(PyObject* mapping, const Constant& key, PyObject* value)
{
    if (!PyDict_CheckExact(mapping)) {
        return PyObject_SetItem(mapping, key.get(), value);
    }
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_SetItem_KnownHash(mapping, key.get(), value, key.hash);
#else
    // Built for another version only to test the version warning.
    return PyDict_SetItem(mapping, key.get(), value);
#endif
}

// Reads obj.name. Returns 1 with `out` set, 0 with no exception when the
// attribute is missing, -1 on any other failure.
int lookup_attr_quiet(PyObject* obj, PyObject* name, Ref& out);

// Calls `callable` with no argument (arg null) or one positional argument.
// A bound method is unpacked so that no intermediate call is made.
Ref call_positional(PyObject* callable, PyObject* arg = nullptr);

// Calls `callable(*args, **kwargs)`; kwargs may be null.
Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs = nullptr);

// Joins str pieces whose total length and widest character the caller has
// already summed.
Ref join_pieces(std::span<PyObject* const> pieces, Py_ssize_t total_length, Py_UCS4 max_char);

// Pushes a frame (traceback name, "tolvenarch/base", line) onto the pending
// exception's traceback.
void add_traceback(const char* traceback_name, int line);

// The failure exit of a method: adds the entry and returns null, so that a
// body can `return fail(name, line);` with its temporaries released by scope.
inline PyObject* fail(const char* traceback_name, int line)
{
    add_traceback(traceback_name, line);
    return nullptr;
}

// The state of one `try: ... except Exception as e:` statement; run_protected
// below is its one use. Construct it on entry (it saves the exception the
// caller is handling); once a handler has been entered, its destructor
// restores that exception, however the handler ends.
class ProtectedBlock {
public:
    explicit ProtectedBlock(const char* traceback_name) noexcept;
    ProtectedBlock(const ProtectedBlock&) = delete;
    ProtectedBlock& operator=(const ProtectedBlock&) = delete;
    ~ProtectedBlock();

    // With an exception pending from the step at `line`: if it is an
    // Exception, adds the traceback entry, makes it the handled exception
    // and returns it (the handler's `e`). Otherwise adds the entry, leaves
    // the exception pending and returns an empty Ref: it leaves the block.
    Ref enter_handler(int line);

private:
    const char* traceback_name_;
    Ref saved_;
    bool handling_ = false;
};

// `try: steps except Exception as e: handler(e)`. `steps(failed_at)` returns
// 0, or -1 with an exception pending and `failed_at` set to the failing
// step's line. `handler(e)` returns 0, or the line of its failing step with
// that step's exception pending (the host has made `e` its context).
// Returns 0 when the statement completes, through the handler or not, and -1
// when an exception leaves it, with its traceback entry added.
template <typename Steps, typename Handler>
int run_protected(const char* traceback_name, Steps&& steps, Handler&& handler)
{
    int handler_line = 0;
    {
        ProtectedBlock block(traceback_name);
        int failed_at = 0;
        if (steps(failed_at) == 0) {
            return 0;
        }
        Ref e = block.enter_handler(failed_at);
        if (!e) {
            return -1;
        }
        handler_line = handler(e.get());
    }
    if (handler_line != 0) {
        add_traceback(traceback_name, handler_line);
        return -1;
    }
    return 0;
}

}  // namespace tolvenarch::runtime
