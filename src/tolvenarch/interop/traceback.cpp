#include "interop/traceback.hpp"

#include <cstring>

#include <frameobject.h>

#include "core/state.hpp"

namespace tolvenarch::runtime {

namespace {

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
        auto* grown = static_cast<CodeCacheEntry*>(PyMem_Realloc(
            code_cache.entries, static_cast<size_t>(capacity) * sizeof(CodeCacheEntry)));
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
    Ref code =
        Ref::consume(reinterpret_cast<PyObject*>(PyCode_NewEmpty(str::file_name.text, name, line)));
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

}  // namespace tolvenarch::runtime
