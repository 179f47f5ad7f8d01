// The steps of the module's exec function that live in their own files.
#pragma once

namespace tolvenarch {

// Exec step 14: the thirteen import statements, in order. On failure returns
// -1 with an exception set and `line` set to the failing statement's line.
int run_imports(int& line);

// Exec step 13's part for methods: each method's code object and fixed
// defaults, made from its record.
int prepare_methods();

// Exec steps 15 and 16: create DatabaseConnector and AgentRunner and bind
// them. On failure returns -1 with an exception set and `line` set to the
// line of the failing step.
int create_classes(int& line);

}  // namespace tolvenarch
