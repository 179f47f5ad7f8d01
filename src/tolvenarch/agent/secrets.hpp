// Secrets on the console. The agent's string form repeats its model's fields,
// API keys included, so the constructor prints a masked form instead whenever
// the model, the toolkit or the agent holds a secret.
#pragma once

#include <span>

#include "core/ref.hpp"

namespace tolvenarch::agent::secrets {

// Secrets shorter than this, and secrets of letters only, are masked only
// where they stand delimited ('pw', "pw", :pw@), so that a password that is
// also a word does not mangle the text.
inline constexpr Py_ssize_t min_plain_length = 8;

// How far the walk goes: levels below each root, and objects in all.
inline constexpr int max_depth = 12;
inline constexpr Py_ssize_t max_objects = 20000;

// What the constructor prints for `agent`. Walks `roots` (the model, the
// toolkit, the agent) for secrets: plain strings in fields whose names say
// they are secret, pydantic SecretStr/SecretBytes values and the passwords
// of URLs. Returns 0 when there is none (print the agent itself), 1 with
// `out` set to the agent's string form with every secret masked, or -1 with
// an exception set; the caller treats that as a failure of the report.
// When the walk meets more than max_objects objects, what it did not reach
// may hold a secret: `out` is then only the agent's type and name, with a
// line saying that the full report is withheld.
//
// The walk reads instance dictionaries, __slots__ and the items of dicts,
// lists, tuples and sets directly, so no __getattr__, property or other
// attribute hook runs; the one call into Python code is get_secret_value().
// It stops at code, modules, types, SQL schema objects and at max_depth.
int masked_form(std::span<PyObject* const> roots, PyObject* agent, Ref& out);

// The walk alone: a list of the distinct secret texts found, longest first;
// `complete` tells whether the walk reached everything.
Ref collect(std::span<PyObject* const> roots, bool& complete);

// `text` with every secret of `found` (as collect gives it) and every URL
// password masked.
Ref mask(PyObject* text, PyObject* found);

}  // namespace tolvenarch::agent::secrets
