// Secrets on the console. The agent's string form repeats its model's fields,
// API keys included, so the constructor prints a masked form instead whenever
// the model, the toolkit or the agent holds a secret.
#pragma once

#include <span>

#include "core/ref.hpp"

namespace tolvenarch::masking {

// What the constructor prints for `agent`. Walks `roots` (the model, the
// toolkit, the agent) for secrets: plain strings in fields whose names say
// they are secret or that a LangChain model declares secret, pydantic
// SecretStr/SecretBytes values and the passwords of URLs. Returns 0 when
// there is none (print the agent itself), 1 with `out` set to the agent's
// string form with every secret masked, or -1 with an exception set; the
// caller treats that as a failure of the report.
// When the walk cannot reach every object, what it did not reach may hold a
// secret: `out` is then only the agent's type and name, with a line saying
// that the full report is withheld.
int masked_form(std::span<PyObject* const> roots, PyObject* agent, Ref& out);

}  // namespace tolvenarch::masking
