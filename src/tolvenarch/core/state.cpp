#include "core/state.hpp"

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

}  // namespace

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
    Ref kwnames = Ref::consume(PyTuple_Pack(4, str::llm.get(), str::toolkit.get(),
                                            str::verbose.get(), str::agent_type.get()));
    if (!kwnames) {
        return -1;
    }
    state.create_agent_kwnames.set(std::move(kwnames));
    Ref status = Ref::consume(PyDict_New());
    if (!status || PyDict_SetItem(status.get(), str::connected.get(), Py_False) < 0 ||
        PyDict_SetItem(status.get(), str::message.get(), Py_None) < 0) {
        return -1;
    }
    state.status_template.set(std::move(status));
    return 0;
}

}  // namespace tolvenarch
