// Each form of each secret is looked for by the interpreter's own search,
// one pass over the text per form: the cost grows with the text times the
// forms, whatever the secrets look like. Whatever the matches cover is
// masked, one mask for each run of overlapping matches; a delimited match
// keeps its delimiters. URL passwords are masked in a second pass over the
// result, where a masked secret no longer stands in a URL's way.
#include "masking/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/state.hpp"
#include "masking/url_passwords.hpp"

namespace tolvenarch::masking {

namespace {

// A stretch of the text to mask, [start, end).
struct Span {
    Py_ssize_t start;
    Py_ssize_t end;
};

constexpr bool is_letter(Py_UCS4 c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the masking needs to know of a secret: whether it is letters only,
// and whether its repr may show it other than as itself. ASCII text is read
// once for both; text beyond ASCII is not letters only (the letters meant
// are ASCII's), and the repr decides the rest.
struct Shape {
    bool letters = true;
    bool escaped = true;
};

// What each ASCII character tells of a secret's shape.
enum : unsigned char { letter = 1, escaped_char = 2, single_quote = 4, double_quote = 8 };

constexpr std::array<unsigned char, 128> ascii_shapes = [] {
    std::array<unsigned char, 128> table{};
    for (unsigned c = 0; c < 128; ++c) {
        if (is_letter(c)) {
            table[c] = letter;
        } else if (c < 0x20 || c == 0x7f || c == '\\') {
            table[c] = escaped_char;
        }
    }
    table['\''] = single_quote;
    table['"'] = double_quote;
    return table;
}();

Shape shape_of(PyObject* secret)
{
    Shape shape;
    if (!PyUnicode_IS_COMPACT_ASCII(secret)) {
        shape.letters = false;
        return shape;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(secret);
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(secret);
    unsigned all = letter;
    unsigned any = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned shape_bits = ascii_shapes[data[i]];
        all &= shape_bits;
        any |= shape_bits;
        // Settled; the exit also keeps this short loop from being vectorised.
        if ((any & escaped_char) != 0 && (all & letter) == 0) {
            break;
        }
    }
    shape.letters = (all & letter) != 0;
    // repr quotes with whichever quote the text lacks, and escapes a quote
    // only when it holds both.
    shape.escaped = (any & escaped_char) != 0 ||
                    (any & (single_quote | double_quote)) == (single_quote | double_quote);
    return shape;
}

// Appends the span of every match of `form` in `text`, leftmost first, each
// search going on where the last match ends. A delimited form's span leaves
// out its delimiters, and its closing one may open the next match.
int find_form(PyObject* text, PyObject* form, bool delimited, std::vector<Span>& spans)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t m = PyUnicode_GET_LENGTH(form);
    for (Py_ssize_t pos = 0; pos + m <= n;) {
        Py_ssize_t at = PyUnicode_Find(text, form, pos, n, 1);
        if (at < 0) {
            return at == -1 ? 0 : -1;
        }
        if (delimited) {
            spans.push_back(Span{at + 1, at + m - 1});
            pos = at + m - 1;
        } else {
            spans.push_back(Span{at, at + m});
            pos = at + m;
        }
    }
    return 0;
}

// Finds `form` where it stands on its own, or only between each pair of
// delimiters.
int find_shown(PyObject* text, PyObject* form, bool delimited, std::vector<Span>& spans)
{
    if (!delimited) {
        return find_form(text, form, false, spans);
    }
    static constexpr std::array<std::array<char, 2>, 3> pairs{
        {{'\'', '\''}, {'"', '"'}, {':', '@'}}};
    for (const auto& pair : pairs) {
        Ref between = Ref::consume(PyUnicode_FromFormat("%c%U%c", pair[0], form, pair[1]));
        if (!between || find_form(text, between.get(), true, spans) < 0) {
            return -1;
        }
    }
    return 0;
}

// The spans of every form of every secret of `found` in the text: the
// secret itself and, where it differs, the inside of its repr, which is how
// field values show (backslashes, quotes and control characters escaped).
int find_secrets(PyObject* text, PyObject* found, std::vector<Span>& spans)
{
    int text_kind = PyUnicode_KIND(text);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        PyObject* secret = PyList_GET_ITEM(found, i);
        // A secret of letters only may be a word of the text (a password
        // "database" in the prompt): it is masked only where it stands as a
        // value, so the text stays whole and gives nothing away.
        Shape shape = shape_of(secret);
        auto find = [&](PyObject* form) {
            // A str is of the narrowest kind its characters allow: a wider
            // form cannot stand in the text.
            if (PyUnicode_KIND(form) > text_kind) {
                return 0;
            }
            return find_shown(
                text, form, shape.letters || PyUnicode_GET_LENGTH(form) < min_plain_length, spans);
        };
        if (find(secret) < 0) {
            return -1;
        }
        if (!shape.escaped) {
            continue;
        }
        Ref shown = Ref::consume(PyObject_Repr(secret));
        if (!shown) {
            return -1;
        }
        Ref inner = Ref::consume(
            PyUnicode_Substring(shown.get(), 1, PyUnicode_GET_LENGTH(shown.get()) - 1));
        if (!inner) {
            return -1;
        }
        if (PyUnicode_Compare(inner.get(), secret) != 0 && find(inner.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Sorts the spans and joins those that overlap; spans that only touch stay
// apart, each its own mask, as two secrets side by side are two values.
void merge(std::vector<Span>& spans)
{
    auto by_start = [](const Span& a, const Span& b) { return a.start < b.start; };
    // Each form's search gives them in order: often sorted already.
    if (!std::is_sorted(spans.begin(), spans.end(), by_start)) {
        std::sort(spans.begin(), spans.end(), by_start);
    }
    size_t kept = 0;
    for (const Span& span : spans) {
        if (kept > 0 && span.start < spans[kept - 1].end) {
            spans[kept - 1].end = std::max(spans[kept - 1].end, span.end);
        } else {
            spans[kept++] = span;
        }
    }
    spans.resize(kept);
}

// `text` with each of the sorted, disjoint `spans` replaced by the mask.
Ref masked_copy(Ref text, const std::vector<Span>& spans)
{
    if (spans.empty()) {
        return text;
    }
    PyObject* source = text.get();
    PyObject* mask = str::secret_mask.get();
    Py_ssize_t mask_length = PyUnicode_GET_LENGTH(mask);
    Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    // A str is made in the narrowest kind its characters allow, so the
    // widest character that stays is needed.
    Py_UCS4 max_char = '*';
    bool ascii = PyUnicode_IS_ASCII(source);
    int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    Py_ssize_t last = 0;
    Py_ssize_t total = 0;
    auto keep = [&](Py_ssize_t start, Py_ssize_t end) {
        total += end - start;
        for (Py_ssize_t i = start; !ascii && i < end; ++i) {
            max_char = std::max(max_char, PyUnicode_READ(kind, data, i));
        }
    };
    for (const Span& span : spans) {
        keep(last, span.start);
        total += mask_length;
        last = span.end;
    }
    keep(last, length);
    Ref masked = Ref::consume(PyUnicode_New(total, ascii ? 127 : max_char));
    if (!masked) {
        return masked;
    }
    // A new str is filled in place; where both are of one kind, a stretch
    // of the text is one memcpy.
    int out_kind = PyUnicode_KIND(masked.get());
    void* out = PyUnicode_DATA(masked.get());
    Py_ssize_t position = 0;
    auto copy = [&](Py_ssize_t start, Py_ssize_t end) {
        if (end <= start) {
            return true;
        }
        if (out_kind == kind) {
            std::memcpy(static_cast<char*>(out) + position * kind,
                        static_cast<const char*>(data) + start * kind,
                        static_cast<size_t>((end - start) * kind));
        } else if (PyUnicode_CopyCharacters(masked.get(), position, source, start, end - start) <
                   0) {
            return false;
        }
        position += end - start;
        return true;
    };
    int mask_kind = PyUnicode_KIND(mask);
    const void* mask_data = PyUnicode_DATA(mask);
    last = 0;
    for (const Span& span : spans) {
        if (!copy(last, span.start)) {
            return Ref();
        }
        for (Py_ssize_t i = 0; i < mask_length; ++i) {
            PyUnicode_WRITE(out_kind, out, position + i, PyUnicode_READ(mask_kind, mask_data, i));
        }
        position += mask_length;
        last = span.end;
    }
    if (!copy(last, length)) {
        return Ref();
    }
    return masked;
}

}  // namespace

Ref mask(PyObject* text, PyObject* found)
{
    std::vector<Span> spans;
    if (PyList_GET_SIZE(found) > 0) {
        if (find_secrets(text, found, spans) < 0) {
            return Ref();
        }
        merge(spans);
    }
    Ref masked = masked_copy(Ref::retain(text), spans);
    if (!masked) {
        return masked;
    }
    spans.clear();
    UrlPasswords passwords(masked.get());
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    while (passwords.next(start, end)) {
        spans.push_back(Span{start, end});
    }
    merge(spans);
    return masked_copy(std::move(masked), spans);
}

}  // namespace tolvenarch::masking
