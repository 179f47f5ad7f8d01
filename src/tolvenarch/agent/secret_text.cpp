// One pass over the text finds every form of every secret, at a cost that
// grows with the text and not with the number of secrets: each form is
// known by a gram of eight of its characters, a window of eight slides over
// the text by Wu and Manber's shifts, a window that may be a gram is looked
// up in a hash table, and each candidate is compared whole. Forms shorter
// than a gram (delimited short secrets) are found by their first character. Whatever the matches cover is masked, one
// mask for each run of overlapping matches; a delimited match keeps its
// delimiters. URL passwords are masked in a second pass over the result,
// where a masked secret no longer stands in a URL's way.
#include "agent/secret_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/address_table.hpp"
#include "agent/url_passwords.hpp"
#include "core/state.hpp"

namespace tolvenarch::agent::secrets {

namespace {

// A stretch of the text to mask, [start, end).
struct Span {
    Py_ssize_t start;
    Py_ssize_t end;
};

// Forms at least this long are found by a gram; shorter ones, which are
// only ever delimited forms of short secrets, by their first character.
constexpr Py_ssize_t gram_length = 8;
static_assert(gram_length <= min_plain_length);

// The forms to find in a text whose characters are `Char`s.
template <class Char>
class Patterns {
public:
    // Room for `forms` forms of `length` characters in all, each added
    // with up to three pairs of delimiters; no more may be added.
    Patterns(size_t forms, size_t length);
    // A form masked wherever it stands, or only between the delimiters of
    // delimited forms. A form with a character that no `Char` can hold
    // cannot stand in the text and is left out.
    void add(PyObject* form, bool delimited);
    // Appends the span of every match in `text`.
    void find(const Char* text, Py_ssize_t n, std::vector<Span>& spans) const;

private:
    struct Pattern {
        size_t start;        // its characters, in chars_
        Py_ssize_t length;
        Py_ssize_t offset;   // where its gram starts in it
        bool delimited;      // its first and last characters are delimiters
        std::int32_t next;   // the next of its gram's (or first character's) chain, or -1
    };
    struct Slot {
        std::uint64_t key = 0;
        std::int32_t head = -1;
    };
    static std::uint64_t gram_key(const Char* at)
    {
        std::uint64_t key = 0;
        if constexpr (sizeof(Char) == 1) {
            std::memcpy(&key, at, sizeof key);
        } else {
            for (Py_ssize_t i = 0; i < gram_length; ++i) {
                key = (key ^ at[i]) * 0x100000001b3ull;
            }
        }
        return key;
    }
    [[nodiscard]] size_t slot_of(std::uint64_t key) const noexcept
    {
        return fibonacci_slot(key, shift_);
    }
    // The slot that holds `key`, or the empty one where it would go.
    Slot& slot_for(std::uint64_t key)
    {
        size_t i = slot_of(key);
        while (slots_[i].head >= 0 && slots_[i].key != key) {
            i = (i + 1) & (slots_.size() - 1);
        }
        return slots_[i];
    }
    // The pair of characters that ends a window of the text, hashed.
    static size_t pair_of(Char first, Char second)
    {
        return ((static_cast<size_t>(first) << 6) ^ static_cast<size_t>(second)) & (pair_slots - 1);
    }
    void add_gram(std::int32_t index);
    void add_short(std::int32_t index);
    void match(const Char* text, Py_ssize_t n, Py_ssize_t at, std::int32_t chain,
               std::vector<Span>& spans) const;
    void find_grams(const Char* text, Py_ssize_t n, std::vector<Span>& spans) const;
    void find_shorts(const Char* text, Py_ssize_t n, std::vector<Span>& spans) const;

    std::vector<Char> chars_;
    std::vector<Pattern> patterns_;
    std::vector<Slot> slots_;
    int shift_ = 0;
    // How far a window of gram_length characters may move on, by the pair
    // that ends it: no gram holds that pair nearer its end (Wu and Manber's
    // shift). 0 where a gram ends with it: the window is then looked up.
    static constexpr size_t pair_slots = 4096;
    std::array<unsigned char, pair_slots> shifts_ = [] {
        std::array<unsigned char, pair_slots> shifts{};
        shifts.fill(gram_length - 1);
        return shifts;
    }();
    size_t grams_ = 0;
    // The short patterns by their first character; those past 255 in one
    // chain.
    std::array<std::int32_t, 256> shorts_ = [] {
        std::array<std::int32_t, 256> heads{};
        heads.fill(-1);
        return heads;
    }();
    std::int32_t wide_shorts_ = -1;
    size_t short_count_ = 0;
};

template <class Char>
Patterns<Char>::Patterns(size_t forms, size_t length)
{
    // Half empty at least, so that every probe ends at an empty slot.
    size_t slots = 16;
    while (slots < 2 * (3 * forms + 1)) {
        slots *= 2;
    }
    slots_.assign(slots, Slot{});
    shift_ = 64 - std::countr_zero(slots);
    patterns_.reserve(3 * forms);
    chars_.reserve(3 * (length + 2 * forms));
}

template <class Char>
void Patterns<Char>::add(PyObject* form, bool delimited)
{
    static constexpr std::array<std::array<Char, 2>, 3> delimiters{
        {{'\'', '\''}, {'"', '"'}, {':', '@'}}};
    int kind = PyUnicode_KIND(form);
    if (kind > static_cast<int>(sizeof(Char))) {
        // A str is of the narrowest kind its characters allow: one of them
        // is too wide for the text.
        return;
    }
    const void* data = PyUnicode_DATA(form);
    Py_ssize_t n = PyUnicode_GET_LENGTH(form);
    auto add_between = [&](const Char* pair) {
        Pattern pattern{chars_.size(), n + (pair != nullptr ? 2 : 0), 0, pair != nullptr, -1};
        chars_.resize(pattern.start + static_cast<size_t>(pattern.length));
        Char* out = chars_.data() + pattern.start;
        if (pair != nullptr) {
            *out++ = pair[0];
            out[n] = pair[1];
        }
        if (kind == static_cast<int>(sizeof(Char))) {
            std::memcpy(out, data, static_cast<size_t>(n) * sizeof(Char));
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) {
                out[i] = static_cast<Char>(PyUnicode_READ(kind, data, i));
            }
        }
        auto index = static_cast<std::int32_t>(patterns_.size());
        patterns_.push_back(pattern);
        if (pattern.length >= gram_length) {
            add_gram(index);
        } else {
            add_short(index);
        }
    };
    if (!delimited) {
        add_between(nullptr);
        return;
    }
    for (const auto& pair : delimiters) {
        add_between(pair.data());
    }
}

template <class Char>
void Patterns<Char>::add_gram(std::int32_t index)
{
    Pattern& pattern = patterns_[static_cast<size_t>(index)];
    const Char* chars = chars_.data() + pattern.start;
    // A gram no other pattern has keeps the candidates at each place to one.
    // Secrets that differ share a prefix ("sk-", "sk-proj-") or a suffix more
    // often than their middle: the middle is tried first, then the others.
    Py_ssize_t last = std::min<Py_ssize_t>(pattern.length - gram_length, 15);
    Py_ssize_t middle = last / 2;
    Py_ssize_t offset = middle;
    for (Py_ssize_t i = 0; i <= last; ++i) {
        Py_ssize_t o = i == 0 ? middle : i <= middle ? i - 1 : i;
        if (slot_for(gram_key(chars + o)).head < 0) {
            offset = o;
            break;
        }
    }
    pattern.offset = offset;
    std::uint64_t key = gram_key(chars + offset);
    Slot& slot = slot_for(key);
    slot.key = key;
    pattern.next = slot.head;
    slot.head = index;
    // Each pair of the gram lets a window that ends with it move on no
    // further than to where the gram would end.
    const Char* gram = chars + offset;
    for (Py_ssize_t q = 0; q + 1 < gram_length; ++q) {
        auto shift = static_cast<unsigned char>(gram_length - 2 - q);
        unsigned char& current = shifts_[pair_of(gram[q], gram[q + 1])];
        current = std::min(current, shift);
    }
    ++grams_;
}

template <class Char>
void Patterns<Char>::add_short(std::int32_t index)
{
    Pattern& pattern = patterns_[static_cast<size_t>(index)];
    Char first = chars_[pattern.start];
    std::int32_t& head = first < 256 ? shorts_[first] : wide_shorts_;
    pattern.next = head;
    head = index;
    ++short_count_;
}

// Tries the patterns of `chain` against the text, each at the place its
// own offset gives for a gram or first character at `at`.
template <class Char>
void Patterns<Char>::match(const Char* text, Py_ssize_t n, Py_ssize_t at, std::int32_t chain,
                           std::vector<Span>& spans) const
{
    for (std::int32_t i = chain; i >= 0;) {
        const Pattern& pattern = patterns_[static_cast<size_t>(i)];
        Py_ssize_t start = at - pattern.offset;
        if (start >= 0 && start + pattern.length <= n &&
            std::memcmp(text + start, chars_.data() + pattern.start,
                        static_cast<size_t>(pattern.length) * sizeof(Char)) == 0) {
            spans.push_back(pattern.delimited
                                ? Span{start + 1, start + pattern.length - 1}
                                : Span{start, start + pattern.length});
        }
        i = pattern.next;
    }
}

template <class Char>
void Patterns<Char>::find(const Char* text, Py_ssize_t n, std::vector<Span>& spans) const
{
    if (grams_ > 0) {
        find_grams(text, n, spans);
    }
    if (short_count_ > 0) {
        find_shorts(text, n, spans);
    }
}

// A window of gram_length characters slides over the text, moving on by
// the shift of the pair that ends it; where that is 0, the window is looked
// up as a gram.
template <class Char>
void Patterns<Char>::find_grams(const Char* text, Py_ssize_t n, std::vector<Span>& spans) const
{
    for (Py_ssize_t end = gram_length - 1; end < n;) {
        unsigned char shift = shifts_[pair_of(text[end - 1], text[end])];
        if (shift != 0) {
            end += shift;
            continue;
        }
        Py_ssize_t at = end + 1 - gram_length;
        std::uint64_t key = gram_key(text + at);
        for (size_t i = slot_of(key); slots_[i].head >= 0; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == key) {
                match(text, n, at, slots_[i].head, spans);
                break;
            }
        }
        ++end;
    }
}

template <class Char>
void Patterns<Char>::find_shorts(const Char* text, Py_ssize_t n, std::vector<Span>& spans) const
{
    for (Py_ssize_t j = 0; j < n; ++j) {
        Char c = text[j];
        std::int32_t chain = c < 256 ? shorts_[c] : wide_shorts_;
        if (chain >= 0) {
            match(text, n, j, chain, spans);
        }
    }
}

constexpr bool is_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

// The patterns of every secret: the secret itself and, where it differs,
// the inside of its repr, which is how field values show (backslashes,
// quotes and control characters escaped).
template <class Char>
int add_secrets(Patterns<Char>& patterns, PyObject* found)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        PyObject* secret = PyList_GET_ITEM(found, i);
        // A secret of letters only may be a word of the text (a password
        // "database" in the prompt): it is masked only where it stands as a
        // value, so the text stays whole and gives nothing away.
        Shape shape = shape_of(secret);
        auto add = [&](PyObject* form) {
            patterns.add(form, shape.letters || PyUnicode_GET_LENGTH(form) < min_plain_length);
        };
        add(secret);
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
        if (PyUnicode_Compare(inner.get(), secret) != 0) {
            add(inner.get());
        }
    }
    return 0;
}

// The spans of every form of every secret of `found` in the text.
template <class Char>
int find_secrets(const Char* text, Py_ssize_t n, PyObject* found, std::vector<Span>& spans)
{
    size_t length = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        length += static_cast<size_t>(PyUnicode_GET_LENGTH(PyList_GET_ITEM(found, i)));
    }
    // Each secret in one or two forms: itself and, where it differs, the
    // inside of its repr.
    auto count = static_cast<size_t>(PyList_GET_SIZE(found));
    Patterns<Char> patterns(2 * count, 2 * length);
    if (add_secrets(patterns, found) < 0) {
        return -1;
    }
    patterns.find(text, n, spans);
    return 0;
}

// Sorts the spans and joins those that overlap; spans that only touch stay
// apart, each its own mask, as two secrets side by side are two values.
void merge(std::vector<Span>& spans)
{
    auto by_start = [](const Span& a, const Span& b) { return a.start < b.start; };
    // Each pass over the text gives them in its order: mostly sorted already.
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
        } else if (PyUnicode_CopyCharacters(masked.get(), position, source, start, end - start) < 0) {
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
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        int status = 0;
        switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            status = find_secrets(PyUnicode_1BYTE_DATA(text), n, found, spans);
            break;
        case PyUnicode_2BYTE_KIND:
            status = find_secrets(PyUnicode_2BYTE_DATA(text), n, found, spans);
            break;
        default:
            status = find_secrets(PyUnicode_4BYTE_DATA(text), n, found, spans);
            break;
        }
        if (status < 0) {
            return Ref();
        }
        merge(spans);
    }
    Ref masked = masked_copy(Ref::retain(text), spans);
    if (!masked) {
        return masked;
    }
    spans.clear();
    Py_ssize_t pos = 0;
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    while (next_url_password(masked.get(), pos, start, end)) {
        spans.push_back(Span{start, end});
    }
    return masked_copy(std::move(masked), spans);
}

}  // namespace tolvenarch::agent::secrets
