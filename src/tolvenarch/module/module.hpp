// The steps of the module's exec function that live in their own files.
#pragma once

namespace tolvenarch {

// The thirteen import statements, in order. On failure returns -1 with an
// exception set and `line` set to the failing statement's line.
int run_imports(int& line);

// Each method's code object and fixed defaults, made from its record.
int prepare_methods();

// Creates DatabaseConnector and AgentRunner and binds them. On failure
// returns -1 with an exception set and `line` set to the line of the
// failing step.
int create_classes(int& line);

}  // namespace tolvenarch
