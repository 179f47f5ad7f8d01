// Reference owners. Every strong reference the module holds lives in one of
// these, so that each exit path releases exactly what it took.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tolvenarch {

// Owns one strong reference, or none. Movable, never copied; the destructor
// releases. The named constructors say what happens to the caller's pointer.
class Ref {
public:
    constexpr Ref() noexcept = default;

    // Takes over a new reference, as most C API calls return one. A null
    // pointer gives an empty Ref, so `if (!r)` is the error test.
    [[nodiscard]] static Ref consume(PyObject* p) noexcept { return Ref(p); }

    // Takes a reference of its own to a borrowed object.
    [[nodiscard]] static Ref retain(PyObject* p) noexcept
    {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept
    {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to C code that steals it (or returns it).
    [[nodiscard]] PyObject* release() noexcept
    {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Owns a reference held in static storage for the life of the process. It is
// released when replaced or cleared, never by a destructor: at process exit
// the interpreter may already be gone.
class ProcessRef {
public:
    constexpr ProcessRef() noexcept = default;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Replaces the held object; the old one is released after the swap, so
    // code that its release runs never sees a dangling pointer here.
    void set(Ref value) noexcept
    {
        PyObject* old = p_;
        p_ = value.release();
        Py_XDECREF(old);
    }
    void clear() noexcept { set(Ref()); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace tolvenarch
