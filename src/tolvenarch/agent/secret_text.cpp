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
#include <unordered_map>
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
    // The trie's edges while it is built.
    std::unordered_map<std::uint64_t, std::int32_t> building_;
};

std::int32_t Patterns::extend(std::int32_t node, Py_UCS4 c)
{
    auto key = (static_cast<std::uint64_t>(node) << 32) | c;
    auto [slot, added] = building_.try_emplace(key, static_cast<std::int32_t>(nodes_.size()));
    if (added) {
        Node next;
        next.depth = nodes_[static_cast<size_t>(node)].depth + 1;
        nodes_.push_back(next);
    }
    return slot->second;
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
    edges_.reserve(building_.size());
    for (const auto& [key, to] : building_) {
        edges_.push_back(Edge{static_cast<Py_UCS4>(key & 0xFFFFFFFFu), to});
    }
    // Sorted by parent, then character; the parent is the upper half of the key.
    std::vector<std::int32_t> parent(nodes_.size(), 0);
    for (const auto& [key, to] : building_) {
        parent[static_cast<size_t>(to)] = static_cast<std::int32_t>(key >> 32);
    }
    std::sort(edges_.begin(), edges_.end(), [&](const Edge& a, const Edge& b) {
        std::int32_t pa = parent[static_cast<size_t>(a.to)];
        std::int32_t pb = parent[static_cast<size_t>(b.to)];
        return pa != pb ? pa < pb : a.c < b.c;
    });
    building_.clear();
    for (size_t i = 0; i < edges_.size(); ++i) {
        Node& owner = nodes_[static_cast<size_t>(parent[static_cast<size_t>(edges_[i].to)])];
        if (owner.count++ == 0) {
            owner.first = static_cast<std::int32_t>(i);
        }
    }
    const Node& root = nodes_[0];
    for (std::int32_t i = root.first; i < root.first + root.count; ++i) {
        const Edge& edge = edges_[static_cast<size_t>(i)];
        if (edge.c < root_.size()) {
            root_[edge.c] = edge.to;
        }
    }
    // Breadth first, so that a node's fail target, which is shallower, is
    // complete before the node.
    std::vector<std::int32_t> queue;
    queue.reserve(nodes_.size());
    for (std::int32_t i = root.first; i < root.first + root.count; ++i) {
        queue.push_back(edges_[static_cast<size_t>(i)].to);
    }
    for (size_t head = 0; head < queue.size(); ++head) {
        std::int32_t node = queue[head];
        const Node& current = nodes_[static_cast<size_t>(node)];
        for (std::int32_t i = current.first; i < current.first + current.count; ++i) {
            const Edge& edge = edges_[static_cast<size_t>(i)];
            Node& next = nodes_[static_cast<size_t>(edge.to)];
            next.fail = node == 0 ? 0 : step(current.fail, edge.c);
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
