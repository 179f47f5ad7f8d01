// The parameters of the module's five methods: what binding works from.
#pragma once

#include "interop/binding.hpp"

namespace tolvenarch {

// Only self is required (1 of 5), so each of the four credentials may be left out and falls back
// to None.
inline const BindingSpec db_init_spec{
    "__init__",
    "tolvenarch.DatabaseConnector.__init__",
    17,
    1,
    5,
    {&str::self, &str::db_user, &str::db_password, &str::db_host, &str::db_name},
    {Default::none, Default::none, Default::none, Default::none, Default::none},
};

inline const BindingSpec db_connect_spec{
    "connect", "tolvenarch.DatabaseConnector.connect", 25, 1, 1, {&str::self}, {},
};

inline const BindingSpec db_getdbinstance_spec{
    "getdbinstance", "tolvenarch.DatabaseConnector.getdbinstance", 42, 1, 1, {&str::self}, {},
};

// Defaults line up with the names by index, so the first three entries only fill the places of
// required parameters. A call giving just self, llm and toolkit gets True at index 3 and the
// method's stored default at index 4.
inline const BindingSpec agent_init_spec{
    "__init__",
    "tolvenarch.AgentRunner.__init__",
    56,
    3,
    5,
    {&str::self, &str::llm, &str::toolkit, &str::verbose, &str::agent_type},
    {Default::none, Default::none, Default::none, Default::true_object, Default::stored_0},
};

inline const BindingSpec agent_run_spec{
    "run", "tolvenarch.AgentRunner.run", 83, 2, 2, {&str::self, &str::query}, {},
};

}  // namespace tolvenarch
