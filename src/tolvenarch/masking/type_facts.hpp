// How the walk treats the instances of a type: worked out once and kept
// across walks for as long as the type stays as it was.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/ref.hpp"

namespace tolvenarch::masking {

struct TypeFacts {
    bool secret = false;  // pydantic's SecretStr or SecretBytes: ask for the value
    // Numbers, code, process machinery or SQL structure, where no caller's
    // secret lives: the walk reads no part of its instances.
    bool unread = false;
    // The __slots__ of its classes (pydantic keeps private and extra fields
    // there): name and member descriptor, borrowed from the class
    // dictionaries, which hold them for as long as the type is unchanged.
    std::vector<std::pair<PyObject*, PyObject*>> slots;
    // The fields that a LangChain model declares secret (lc_secrets).
    std::vector<Ref> secret_fields;
    // A named tuple's _fields (a tuple), or null.
    Ref fields;

    [[nodiscard]] bool is_secret_field(PyObject* name) const;
};

// The facts for the type of `obj`. Reading lc_secrets runs the model's own
// code, through `obj`, once per type: a null result with an exception set
// says that it failed. The borrowed slots may be used until Python code
// runs next. May throw std::bad_alloc.
std::shared_ptr<const TypeFacts> type_facts(PyObject* obj);

}  // namespace tolvenarch::masking
