// Which names say "secret". A name is split into lower-case words at
// underscores, dashes, points and camel-case humps; its last word is its
// head. It is secret when one of its words is a secret word ("password",
// "token", "auth", ..., or a plural of one) and its head does not say that
// the value only describes the secret (auth_mode, token_type, secrets_dir),
// or when its head is "key" after a word that does not make it a
// dictionary's key (api_key, but not input_key).
#include "masking/names.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace tolvenarch::masking {

namespace {

bool in_list(std::string_view word, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_secret_word(std::string_view w)
{
    auto listed = [](std::string_view word) {
        return in_list(word, {"password", "passwd", "pwd", "passphrase", "secret", "token",
                              "apikey", "authorization", "auth", "credential"});
    };
    if (listed(w)) {
        return true;
    }
    // A plural ("passwords", "tokens") names a collection of secrets.
    if (w.size() > 1 && w.back() == 's') {
        w.remove_suffix(1);
        return listed(w);
    }
    return false;
}

// Words before a final "key" that name a dictionary key rather than a secret
// (LangChain's input_key, output_key, memory_key and their kin).
bool is_structural_word(std::string_view w)
{
    return in_list(w, {"input",     "output",   "memory",    "return",  "messages", "message",
                       "history",   "context",  "prompt",    "cache",   "sort",     "primary",
                       "foreign",   "lookup",   "partition", "group",   "routing",  "document",
                       "documents", "metadata", "page",      "content", "text",     "question",
                       "answer",    "query",    "response",  "result",  "chat",     "human",
                       "ai",        "system",   "join",      "hash",    "id",       "dict",
                       "map",       "index",    "row",       "column",  "table",    "tool",
                       "agent",     "chain",    "run",       "stop",    "name",     "type"});
}

// Heads that make a name about a secret rather than the secret: its kind,
// where it is kept or fetched, what it is called.
bool is_describing_word(std::string_view w)
{
    return in_list(w, {"mode",      "modes",  "type",     "types",    "kind",   "method", "methods",
                       "scheme",    "flow",   "provider", "strategy", "policy", "format", "version",
                       "url",       "uri",    "endpoint", "host",     "domain", "realm",  "region",
                       "scope",     "scopes", "name",     "names",    "file",   "path",   "dir",
                       "directory", "env",    "var",      "field",    "prefix", "hint"});
}

// Words before a final "token" that make it a token of a model's vocabulary
// (eos_token="</s>").
bool is_vocabulary_word(std::string_view w)
{
    return in_list(w, {"eos", "bos", "sos", "pad", "unk", "sep", "cls", "mask", "stop", "start",
                       "end", "begin", "special"});
}

bool is_lower(Py_UCS4 c)
{
    return c >= 'a' && c <= 'z';
}
bool is_upper(Py_UCS4 c)
{
    return c >= 'A' && c <= 'Z';
}
bool is_digit(Py_UCS4 c)
{
    return c >= '0' && c <= '9';
}

// Longer names are not field names; they are never judged secret.
constexpr Py_ssize_t max_name_length = 200;

// The words of a name, lower-cased into a buffer of their own. Letters and
// digits outside ASCII separate words, as punctuation does.
class Words {
public:
    // False when `name` is not a str of 1 to max_name_length characters.
    bool split(PyObject* name);

    [[nodiscard]] size_t size() const noexcept { return count_; }
    [[nodiscard]] std::string_view operator[](size_t i) const noexcept
    {
        return {text_.data() + starts_[i], static_cast<size_t>(ends_[i] - starts_[i])};
    }

private:
    void flush() noexcept
    {
        if (length_ > word_start_) {
            starts_[count_] = word_start_;
            ends_[count_] = length_;
            ++count_;
            word_start_ = length_;
        }
    }

    // Filled as far as length_ and count_ say; never read beyond.
    std::array<char, max_name_length> text_;
    std::array<Py_ssize_t, max_name_length> starts_;
    std::array<Py_ssize_t, max_name_length> ends_;
    Py_ssize_t length_ = 0;
    Py_ssize_t word_start_ = 0;
    size_t count_ = 0;
};

bool Words::split(PyObject* name)
{
    if (!PyUnicode_Check(name)) {
        return false;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0 || n > max_name_length) {
        return false;
    }
    int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!(is_lower(c) || is_upper(c) || is_digit(c))) {
            flush();
            continue;
        }
        if (is_upper(c) && i > 0) {
            Py_UCS4 prev = PyUnicode_READ(kind, data, i - 1);
            bool next_lower = i + 1 < n && is_lower(PyUnicode_READ(kind, data, i + 1));
            if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) {
                flush();
            }
        }
        text_[static_cast<size_t>(length_++)] = static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c);
    }
    flush();
    return count_ > 0;
}

}  // namespace

bool is_secret_name(PyObject* name)
{
    Words words;
    if (!words.split(name)) {
        return false;
    }
    size_t n = words.size();
    std::string_view head = words[n - 1];
    if (is_describing_word(head)) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!is_secret_word(words[i])) {
            continue;
        }
        bool vocabulary = i == n - 1 && i > 0 && (head == "token" || head == "tokens") &&
                          is_vocabulary_word(words[i - 1]);
        if (!vocabulary) {
            return true;
        }
    }
    if (head != "key" && head != "keys") {
        return false;
    }
    // A bare "key" is most often a dictionary's or a column's key.
    return n > 1 && !is_structural_word(words[n - 2]);
}

}  // namespace tolvenarch::masking
