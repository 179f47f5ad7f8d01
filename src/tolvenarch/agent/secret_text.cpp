// One pass over the text finds every form of every secret: an Aho-Corasick
// automaton over all the patterns, so that the cost grows with the text and
// not with the number of secrets. Whatever the matches cover is masked, one
// mask for each run of overlapping matches; a delimited match keeps its
// delimiters. URL passwords are masked in a second pass over the result,
// where a masked secret no longer stands in a URL's way.
#include "agent/secret_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/url_passwords.hpp"
#include "core/state.hpp"

namespace tolvenarch::agent::secrets {

namespace {

// A stretch of the text to mask, [start, end).
struct Span {
    Py_ssize_t start;
    Py_ssize_t end;
};

class Patterns {
public:
    Patterns() : nodes_(1) {}

    // Room for patterns of `length` characters in all.
    void reserve(size_t length) { nodes_.reserve(length + 1); }

    // A form masked wherever it stands, or only between the delimiters of
    // delimited forms.
    void add(PyObject* form, bool delimited);
    // Links the trie into an automaton; call once, after the last add().
    void build();
    // Appends the span of every match in `text`.
    void find(PyObject* text, std::vector<Span>& spans) const;

private:
    struct Node {
        std::int32_t fail = 0;
        std::int32_t first = 0;  // its edges in edges_, after build()
        std::int32_t count = 0;
        // The longest plain and delimited patterns that end here, itself or
        // a suffix: every shorter match that ends here lies inside them.
        std::int32_t plain = 0;
        std::int32_t delimited = 0;
        std::int32_t depth = 0;
        // The trie while it is built: the character that leads here, the
        // first child and the next sibling (0 for none).
        Py_UCS4 c = 0;
        std::int32_t child = 0;
        std::int32_t sibling = 0;
    };
    struct Edge {
        Py_UCS4 c;
        std::int32_t to;
    };

    std::int32_t extend(std::int32_t node, Py_UCS4 c);
    [[nodiscard]] std::int32_t child(std::int32_t node, Py_UCS4 c) const;
    [[nodiscard]] std::int32_t step(std::int32_t state, Py_UCS4 c) const;
    template <class Char>
    void scan(const Char* text, Py_ssize_t n, std::vector<Span>& spans) const;

    std::vector<Node> nodes_;  // nodes_[0] is the root
    std::vector<Edge> edges_;  // sorted by node, then by character
    // The root's children by character, for the characters of one-byte text.
    std::array<std::int32_t, 256> root_{};
    // The one character every pattern starts with, when there is one and it
    // fits one byte (a single secret, or secrets of one prefix): one-byte
    // text is then searched for it with memchr. Else -1.
    int only_start_ = -1;
};

std::int32_t Patterns::extend(std::int32_t node, Py_UCS4 c)
{
    bool from_root = node == 0 && c < root_.size();
    if (from_root && root_[c] != 0) {
        return root_[c];
    }
    std::int32_t* link = &nodes_[static_cast<size_t>(node)].child;
    for (std::int32_t next = *link; next != 0 && !from_root; next = *link) {
        if (nodes_[static_cast<size_t>(next)].c == c) {
            return next;
        }
        link = &nodes_[static_cast<size_t>(next)].sibling;
    }
    auto added = static_cast<std::int32_t>(nodes_.size());
    Node next;
    next.depth = nodes_[static_cast<size_t>(node)].depth + 1;
    next.c = c;
    next.sibling = nodes_[static_cast<size_t>(node)].child;
    nodes_.push_back(next);
    nodes_[static_cast<size_t>(node)].child = added;
    if (from_root) {
        root_[c] = added;
    }
    return added;
}

void Patterns::add(PyObject* form, bool delimited)
{
    static constexpr std::array<std::array<Py_UCS4, 2>, 3> delimiters{
        {{'\'', '\''}, {'"', '"'}, {':', '@'}}};
    int kind = PyUnicode_KIND(form);
    const void* data = PyUnicode_DATA(form);
    Py_ssize_t n = PyUnicode_GET_LENGTH(form);
    auto add_between = [&](const Py_UCS4* pair) {
        std::int32_t node = pair != nullptr ? extend(0, pair[0]) : 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            node = extend(node, PyUnicode_READ(kind, data, i));
        }
        if (pair != nullptr) {
            node = extend(node, pair[1]);
        }
        Node& last = nodes_[static_cast<size_t>(node)];
        (pair != nullptr ? last.delimited : last.plain) = last.depth;
    };
    if (!delimited) {
        add_between(nullptr);
        return;
    }
    for (const auto& pair : delimiters) {
        add_between(pair.data());
    }
}

void Patterns::build()
{
    // Breadth first: a node's edges are laid out, sorted, when it is taken
    // from the queue, and its children's fail targets, which are shallower
    // than they, have theirs by then.
    const Node& root = nodes_[0];
    if (root.child != 0 && nodes_[static_cast<size_t>(root.child)].sibling == 0 &&
        nodes_[static_cast<size_t>(root.child)].c < root_.size()) {
        only_start_ = static_cast<int>(nodes_[static_cast<size_t>(root.child)].c);
    }
    edges_.reserve(nodes_.size());
    std::vector<std::int32_t> queue;
    queue.reserve(nodes_.size());
    queue.push_back(0);
    for (size_t head = 0; head < queue.size(); ++head) {
        std::int32_t node = queue[head];
        Node& current = nodes_[static_cast<size_t>(node)];
        current.first = static_cast<std::int32_t>(edges_.size());
        for (std::int32_t next = current.child; next != 0;
             next = nodes_[static_cast<size_t>(next)].sibling) {
            edges_.push_back(Edge{nodes_[static_cast<size_t>(next)].c, next});
        }
        current.count = static_cast<std::int32_t>(edges_.size()) - current.first;
        std::sort(edges_.begin() + current.first, edges_.end(),
                  [](const Edge& a, const Edge& b) { return a.c < b.c; });
        for (std::int32_t i = current.first; i < current.first + current.count; ++i) {
            const Edge& edge = edges_[static_cast<size_t>(i)];
            Node& next = nodes_[static_cast<size_t>(edge.to)];
            next.fail = node == 0 ? 0 : step(nodes_[static_cast<size_t>(node)].fail, edge.c);
            const Node& fallback = nodes_[static_cast<size_t>(next.fail)];
            next.plain = std::max(next.plain, fallback.plain);
            next.delimited = std::max(next.delimited, fallback.delimited);
            queue.push_back(edge.to);
        }
    }
}

std::int32_t Patterns::child(std::int32_t node, Py_UCS4 c) const
{
    if (node == 0 && c < root_.size()) {
        return root_[c];
    }
    const Node& owner = nodes_[static_cast<size_t>(node)];
    const Edge* begin = edges_.data() + owner.first;
    const Edge* end = begin + owner.count;
    const Edge* edge = std::lower_bound(begin, end, c, [](const Edge& e, Py_UCS4 v) { return e.c < v; });
    return edge != end && edge->c == c ? edge->to : 0;
}

std::int32_t Patterns::step(std::int32_t state, Py_UCS4 c) const
{
    for (;;) {
        std::int32_t next = child(state, c);
        if (next != 0 || state == 0) {
            return next;
        }
        state = nodes_[static_cast<size_t>(state)].fail;
    }
}

template <class Char>
void Patterns::scan(const Char* text, Py_ssize_t n, std::vector<Span>& spans) const
{
    std::int32_t state = 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (state == 0) {
            // Most of the text starts no pattern: skip it at once.
            if constexpr (sizeof(Char) == 1) {
                if (only_start_ >= 0) {
                    const void* hit = std::memchr(text + j, only_start_, static_cast<size_t>(n - j));
                    j = hit != nullptr ? static_cast<const Char*>(hit) - text : n;
                }
                while (j < n && root_[text[j]] == 0) {
                    ++j;
                }
            } else {
                while (j < n && text[j] < root_.size() && root_[text[j]] == 0) {
                    ++j;
                }
            }
            if (j == n) {
                break;
            }
        }
        state = step(state, text[j]);
        const Node& node = nodes_[static_cast<size_t>(state)];
        if (node.plain != 0) {
            spans.push_back(Span{j + 1 - node.plain, j + 1});
        }
        if (node.delimited != 0) {
            spans.push_back(Span{j + 2 - node.delimited, j});
        }
    }
}

void Patterns::find(PyObject* text, std::vector<Span>& spans) const
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        scan(PyUnicode_1BYTE_DATA(text), n, spans);
        break;
    case PyUnicode_2BYTE_KIND:
        scan(PyUnicode_2BYTE_DATA(text), n, spans);
        break;
    default:
        scan(PyUnicode_4BYTE_DATA(text), n, spans);
        break;
    }
}

bool letters_only(PyObject* text)
{
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// The patterns of every secret: the secret itself and, where it differs,
// the inside of its repr, which is how field values show (backslashes,
// quotes and control characters escaped).
int add_secrets(Patterns& patterns, PyObject* found)
{
    size_t length = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        length += static_cast<size_t>(PyUnicode_GET_LENGTH(PyList_GET_ITEM(found, i)));
    }
    patterns.reserve(length + 8 * static_cast<size_t>(PyList_GET_SIZE(found)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        Ref secret = Ref::retain(PyList_GET_ITEM(found, i));
        Ref shown = Ref::consume(PyObject_Repr(secret.get()));
        if (!shown) {
            return -1;
        }
        Ref inner = Ref::consume(
            PyUnicode_Substring(shown.get(), 1, PyUnicode_GET_LENGTH(shown.get()) - 1));
        if (!inner) {
            return -1;
        }
        // A secret of letters only may be a word of the text (a password
        // "database" in the prompt): it is masked only where it stands as a
        // value, so the text stays whole and gives nothing away.
        bool words = letters_only(secret.get());
        bool same = PyUnicode_Compare(inner.get(), secret.get()) == 0;
        for (PyObject* form : {secret.get(), same ? nullptr : inner.get()}) {
            if (form != nullptr) {
                patterns.add(form, words || PyUnicode_GET_LENGTH(form) < min_plain_length);
            }
        }
    }
    return 0;
}

// Sorts the spans and joins those that overlap; spans that only touch stay
// apart, each its own mask, as two secrets side by side are two values.
void merge(std::vector<Span>& spans)
{
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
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
    Py_ssize_t position = 0;
    last = 0;
    auto copy = [&](PyObject* from, Py_ssize_t start, Py_ssize_t end) {
        if (end > start &&
            PyUnicode_CopyCharacters(masked.get(), position, from, start, end - start) < 0) {
            return false;
        }
        position += end - start;
        return true;
    };
    for (const Span& span : spans) {
        if (!copy(source, last, span.start) || !copy(mask, 0, mask_length)) {
            return Ref();
        }
        last = span.end;
    }
    if (!copy(source, last, length)) {
        return Ref();
    }
    return masked;
}

}  // namespace

Ref mask(PyObject* text, PyObject* found)
{
    std::vector<Span> spans;
    if (PyList_GET_SIZE(found) > 0) {
        Patterns patterns;
        if (add_secrets(patterns, found) < 0) {
            return Ref();
        }
        patterns.build();
        patterns.find(text, spans);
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
