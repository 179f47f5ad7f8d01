// The walk, breadth first from the roots. Each value met is settled at once
// (text, numbers, None, code and the like) or queued; each object is
// queued at most twice (once plain, once more when a path under a secret
// name reaches it later) and read in its turn: its items, fields and slots
// are the values met next. Every object queued is kept alive until the walk
// ends, so that Python code run on the way (get_secret_value, lc_secrets,
// repr) cannot free what is still to be read.
#include "masking/walk.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/state.hpp"
#include "interop/lookup.hpp"
#include "masking/address_table.hpp"
#include "masking/names.hpp"
#include "masking/type_facts.hpp"
#include "masking/url_passwords.hpp"

namespace tolvenarch::masking {

namespace {

// Values without parts, and objects whose insides are code or whole
// namespaces, never a caller's data. Only exact types are told here, at the
// cost of a few compares; instances of their subclasses are told by their
// type's facts.
bool is_skipped(PyObject* obj)
{
    PyTypeObject* type = Py_TYPE(obj);
    return obj == Py_None || PyLong_Check(obj) || PyType_Check(obj) || type == &PyFloat_Type ||
           type == &PyComplex_Type || type == &PyFunction_Type || type == &PyMethod_Type ||
           type == &PyCFunction_Type || type == &PyCMethod_Type || type == &PyModule_Type ||
           type == &PyCode_Type || type == &PyFrame_Type || type == &PyTraceBack_Type ||
           type == &PyGen_Type || type == &PyCoro_Type || type == &PyCell_Type;
}

// Values that need nothing more from the walk, settled in the loops over
// items without a call: an exact str that holds no URL password (unless
// under a secret name), None and integers.
inline bool is_settled(PyObject* obj, bool secret)
{
    if (PyUnicode_CheckExact(obj)) {
        return !secret && !may_hold_url_password(obj);
    }
    return obj == Py_None || PyLong_Check(obj);
}

// How each object met so far was queued, by address: open addressing, half
// full at most. The walk asks it for every object it meets that is not
// settled at once, where a standard map's allocation per object costs the
// real stack several percent.
class QueueMarks {
public:
    // Room for `n` objects without growing.
    void reserve(size_t n)
    {
        size_t slots = 64;
        while (slots < 2 * (n + 1)) {
            slots *= 2;
        }
        if (slots > slots_.size()) {
            resize(slots);
        }
    }

    // The entries of `p` so far, 0 when it is new.
    unsigned char& operator[](PyObject* p)
    {
        if ((size_ + 1) * 2 > slots_.size()) {
            resize(std::max<size_t>(64, slots_.size() * 2));
        }
        for (size_t i = slot_of(p);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == p) {
                return slots_[i].how;
            }
            if (slots_[i].key == nullptr) {
                slots_[i].key = p;
                ++size_;
                return slots_[i].how;
            }
        }
    }

private:
    struct Slot {
        PyObject* key = nullptr;
        unsigned char how = 0;
    };

    [[nodiscard]] size_t slot_of(PyObject* p) const noexcept
    {
        return fibonacci_slot(reinterpret_cast<std::uintptr_t>(p), shift_);
    }

    void resize(size_t slots)
    {
        std::vector<Slot> old(slots);
        old.swap(slots_);
        shift_ = 64 - std::countr_zero(slots_.size());
        for (const Slot& slot : old) {
            if (slot.key != nullptr) {
                size_t i = slot_of(slot.key);
                while (slots_[i].key != nullptr) {
                    i = (i + 1) & (slots_.size() - 1);
                }
                slots_[i] = slot;
            }
        }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
    int shift_ = 64;
};

class Walker {
public:
    Walker()
    {
        // As many as the last walk met: one agent is most often reported
        // again and again.
        marks_.reserve(last_size_);
        queue_.reserve(last_size_);
    }
    ~Walker() { last_size_ = queue_.size(); }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    int meet_root(PyObject* root) { return meet(root, 0, false); }
    int run();
    Ref take_found();
    // False once a limit left part of the graph unchecked.
    [[nodiscard]] bool complete() const noexcept { return complete_; }

private:
    struct Queued {
        Ref obj;
        int depth;
        bool secret;  // reached through a field whose name says secret
    };

    // Settles a value at once or queues it. Inline: the loops over items
    // meet thousands of names.
    int meet(PyObject* obj, int depth, bool secret)
    {
        if (is_settled(obj, secret)) {
            return 0;
        }
        if (PyUnicode_Check(obj) || PyBytes_Check(obj)) {
            return add_text(obj, secret);
        }
        return queue(obj, depth, secret);
    }
    int add_text(PyObject* text, bool secret);
    int queue(PyObject* obj, int depth, bool secret);
    int read(PyObject* obj, int depth, bool secret);
    int read_dict(PyObject* dict, int depth, bool secret, const TypeFacts* owner);
    int read_list(PyObject* list, int depth, bool secret);
    int read_set(PyObject* set, int depth, bool secret);
    int read_tuple(PyObject* tuple, PyObject* names, int depth, bool secret);
    int read_object(PyObject* obj, int depth, bool secret);
    int read_slots(PyObject* obj, const TypeFacts& facts, int depth, bool secret);
    int read_secret(PyObject* obj);
    int add_printed(PyObject* obj);
    int add_secret(PyObject* text);
    int add_secret_bytes(PyObject* bytes);
    int add_url_passwords(PyObject* text);

    // How an object was queued: queued_plain, queued_secret or both.
    enum : unsigned char { queued_plain = 1, queued_secret = 2 };
    QueueMarks marks_;
    // Every object queued, in the order queued: the queue, and what keeps
    // them alive.
    std::vector<Queued> queue_;
    size_t next_ = 0;
    std::vector<Ref> found_;
    bool complete_ = true;
    static inline size_t last_size_ = 0;
};

// A str or bytes: a secret under a secret name, and a str's URL passwords.
int Walker::add_text(PyObject* text, bool secret)
{
    if (PyBytes_Check(text)) {
        return secret ? add_secret_bytes(text) : 0;
    }
    if (secret && add_secret(text) < 0) {
        return -1;
    }
    return may_hold_url_password(text) ? add_url_passwords(text) : 0;
}

int Walker::queue(PyObject* obj, int depth, bool secret)
{
    if (is_skipped(obj)) {
        return 0;
    }
    // Read under a secret name, an object gives all that a plain reading
    // gives and more: queued so, it needs queueing no more.
    unsigned char& how = marks_[obj];
    if ((how & queued_secret) != 0 || (!secret && how != 0)) {
        return 0;
    }
    if (depth > max_depth || static_cast<Py_ssize_t>(queue_.size()) >= max_objects) {
        complete_ = false;
        return 0;
    }
    how |= secret ? queued_secret : queued_plain;
    queue_.push_back(Queued{Ref::retain(obj), depth, secret});
    return 0;
}

int Walker::run()
{
    while (next_ < queue_.size()) {
        // Copied out: read() queues more, which may move queue_'s items.
        PyObject* obj = queue_[next_].obj.get();
        int depth = queue_[next_].depth;
        bool secret = queue_[next_].secret;
        ++next_;
        if (read(obj, depth + 1, secret) < 0) {
            return -1;
        }
    }
    return 0;
}

int Walker::add_secret(PyObject* text)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0 || all_stars(text, 0, n)) {
        return 0;
    }
    // An exact str: a subclass's own methods never run in the masking.
    Ref exact = Ref::consume(PyUnicode_FromObject(text));
    if (!exact) {
        return -1;
    }
    found_.push_back(std::move(exact));
    return 0;
}

// Bytes show as their repr: the inside of it is the form to mask.
int Walker::add_secret_bytes(PyObject* bytes)
{
    if (PyBytes_GET_SIZE(bytes) == 0) {
        return 0;
    }
    Ref shown = Ref::consume(PyBytes_Type.tp_repr(bytes));
    if (!shown) {
        return -1;
    }
    // b'...' or b"...": two characters before, one after.
    Ref inner =
        Ref::consume(PyUnicode_Substring(shown.get(), 2, PyUnicode_GET_LENGTH(shown.get()) - 1));
    return inner ? add_secret(inner.get()) : -1;
}

// The str and repr of a value under a secret name that the walk does not
// read whole: what a field, a list or a dict shows of it.
int Walker::add_printed(PyObject* obj)
{
    Ref text = Ref::consume(PyObject_Str(obj));
    if (!text || add_secret(text.get()) < 0) {
        return -1;
    }
    Ref shown = Ref::consume(PyObject_Repr(obj));
    return shown ? add_secret(shown.get()) : -1;
}

int Walker::add_url_passwords(PyObject* text)
{
    UrlPasswords passwords(text);
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    while (passwords.next(start, end)) {
        Ref password = Ref::consume(PyUnicode_Substring(text, start, end));
        if (!password || add_secret(password.get()) < 0) {
            return -1;
        }
        // As make_url gives it, %XX escapes decoded.
        Ref decoded = unquoted(password.get());
        if (!decoded || (decoded.get() != password.get() && add_secret(decoded.get()) < 0)) {
            return -1;
        }
    }
    return 0;
}

// The built-in containers are read item by item; any other object through
// its type's facts. Under a secret name, whatever is not an exact built-in
// container has its printed forms taken as secrets too: its own str or repr
// may show what its parts do not.
int Walker::read(PyObject* obj, int depth, bool secret)
{
    int status = 0;
    bool whole = true;
    if (PyDict_Check(obj)) {
        status = read_dict(obj, depth, secret, nullptr);
        whole = PyDict_CheckExact(obj);
    } else if (PyList_Check(obj)) {
        status = read_list(obj, depth, secret);
        whole = PyList_CheckExact(obj);
    } else if (PyTuple_CheckExact(obj)) {
        status = read_tuple(obj, nullptr, depth, secret);
    } else if (PyAnySet_CheckExact(obj)) {
        status = read_set(obj, depth, secret);
    } else {
        return read_object(obj, depth, secret);
    }
    if (status < 0) {
        return -1;
    }
    return secret && !whole ? add_printed(obj) : 0;
}

int Walker::read_object(PyObject* obj, int depth, bool secret)
{
    std::shared_ptr<const TypeFacts> facts = type_facts(obj);
    if (!facts) {
        return -1;
    }
    if (facts->secret) {
        return read_secret(obj);
    }
    if (!facts->unread) {
        if (PyTuple_Check(obj)) {
            if (read_tuple(obj, facts->fields.get(), depth, secret) < 0) {
                return -1;
            }
        } else if (Py_TYPE(obj)->tp_iter == PySet_Type.tp_iter && PyAnySet_Check(obj)) {
            // A set's own iteration, not one its class defines (told first:
            // the subclass test walks the MRO of every object).
            if (read_set(obj, depth, secret) < 0) {
                return -1;
            }
        }
        // From here on no Python code runs, as the borrowed slots require.
        PyTypeObject* type = Py_TYPE(obj);
        if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0) {
            // The instance dictionary itself: no __getattr__ or property runs.
            Ref dict = Ref::consume(PyObject_GenericGetDict(obj, nullptr));
            if (!dict) {
                return -1;
            }
            if (PyDict_Check(dict.get()) && read_dict(dict.get(), depth, secret, facts.get()) < 0) {
                return -1;
            }
        }
        if (read_slots(obj, *facts, depth, secret) < 0) {
            return -1;
        }
    }
    return secret ? add_printed(obj) : 0;
}

int Walker::read_list(PyObject* list, int depth, bool secret)
{
    // The size is read again after each object queued: the list is the
    // caller's.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (is_settled(item, secret)) {
            continue;
        }
        Ref element = Ref::retain(item);
        if (meet(element.get(), depth, secret) < 0) {
            return -1;
        }
    }
    return 0;
}

int Walker::read_secret(PyObject* obj)
{
    Ref method;
    int found = runtime::lookup_attr_quiet(obj, str::get_secret_value.get(), method);
    if (found <= 0) {
        return found;
    }
    Ref value = Ref::consume(PyObject_CallNoArgs(method.get()));
    if (!value) {
        return -1;
    }
    if (PyUnicode_Check(value.get())) {
        return add_secret(value.get());
    }
    if (PyBytes_Check(value.get())) {
        return add_secret_bytes(value.get());
    }
    return 0;
}

// Through the set's iterator, which runs no Python code for a set whose
// class keeps the built-in iteration; nothing the walk does on the way
// changes the set. An empty set makes no iterator. The iterator's own next
// is called directly: it ends with null and no exception, or raises when
// the set changed size; PyIter_Next would add a call for each element, and
// a database handle's sets of table names run to thousands.
int Walker::read_set(PyObject* set, int depth, bool secret)
{
    if (PySet_GET_SIZE(set) == 0) {
        return 0;
    }
    Ref iterator = Ref::consume(PyObject_GetIter(set));
    if (!iterator) {
        return -1;
    }
    iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    while (Ref element = Ref::consume(next(iterator.get()))) {
        if (meet(element.get(), depth, secret) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// `owner` is the type whose instance dictionary this is, for the fields it
// declares secret; null for any other dict.
int Walker::read_dict(PyObject* dict, int depth, bool secret, const TypeFacts* owner)
{
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // The dict holds both: no Python code runs in meet().
        bool named_secret =
            secret || is_secret_key(key) ||
            (owner != nullptr && !owner->secret_fields.empty() && owner->is_secret_field(key));
        if (meet(value, depth, named_secret) < 0) {
            return -1;
        }
    }
    return 0;
}

// A named tuple (SQLAlchemy's URL among them) gives its items the names of
// its _fields, when there is one name for each.
int Walker::read_tuple(PyObject* tuple, PyObject* names, int depth, bool secret)
{
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (names != nullptr && PyTuple_GET_SIZE(names) != n) {
        names = nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool named_secret =
            secret || (names != nullptr && is_secret_key(PyTuple_GET_ITEM(names, i)));
        if (meet(PyTuple_GET_ITEM(tuple, i), depth, named_secret) < 0) {
            return -1;
        }
    }
    return 0;
}

// Reads each slot through its member descriptor, a C getter.
int Walker::read_slots(PyObject* obj, const TypeFacts& facts, int depth, bool secret)
{
    for (const auto& [name, descr] : facts.slots) {
        Ref value = Ref::consume(
            Py_TYPE(descr)->tp_descr_get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();  // an empty slot
            continue;
        }
        if (meet(value.get(), depth, secret || is_secret_key(name)) < 0) {
            return -1;
        }
    }
    return 0;
}

// Orders texts longest first, then by kind and bytes: an order of their
// own, for sorting and finding equal ones, without a call per comparison.
// Equal str values are of one kind, as every str is made in the narrowest.
int compare_found(PyObject* a, PyObject* b)
{
    Py_ssize_t la = PyUnicode_GET_LENGTH(a);
    Py_ssize_t lb = PyUnicode_GET_LENGTH(b);
    if (la != lb) {
        return la > lb ? -1 : 1;
    }
    int ka = PyUnicode_KIND(a);
    int kb = PyUnicode_KIND(b);
    if (ka != kb) {
        return ka < kb ? -1 : 1;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(la * ka));
}

// The distinct secrets, longest first, as a list.
Ref Walker::take_found()
{
    std::sort(found_.begin(), found_.end(),
              [](const Ref& a, const Ref& b) { return compare_found(a.get(), b.get()) < 0; });
    found_.erase(std::unique(found_.begin(), found_.end(),
                             [](const Ref& a, const Ref& b) {
                                 return compare_found(a.get(), b.get()) == 0;
                             }),
                 found_.end());
    Ref list = Ref::consume(PyList_New(static_cast<Py_ssize_t>(found_.size())));
    if (!list) {
        return list;
    }
    for (size_t i = 0; i < found_.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(found_[i].get()));
    }
    return list;
}

}  // namespace

Ref collect(std::span<PyObject* const> roots, bool& complete)
{
    Walker walker;
    for (PyObject* root : roots) {
        if (walker.meet_root(root) < 0) {
            return Ref();
        }
    }
    if (walker.run() < 0) {
        return Ref();
    }
    complete = walker.complete();
    return walker.take_found();
}

}  // namespace tolvenarch::masking
