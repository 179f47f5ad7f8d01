// Process-wide state: one copy per process, since the module lives in only
// one interpreter. Everything here is made by the module's exec function and
// made afresh by the next attempt after a failed import.
#pragma once

#include <cstdint>

#include "core/ref.hpp"

namespace tolvenarch {

// A string made once at import, with its hash computed so that namespace
// insertions and lookups can pass it.
struct Constant {
    constexpr Constant(const char* text, bool interned) noexcept : text(text), interned(interned) {}
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

    [[nodiscard]] PyObject* get() const noexcept { return obj.get(); }

    const char* const text;
    const bool interned;
    ProcessRef obj;
    Py_hash_t hash = -1;
};

// Identifiers: interned. The first column is the C++ name, the second the text.
#define TOLVENARCH_IDENTIFIERS(X)                                                                  \
    X(tolvenarch, "tolvenarch")                                                                    \
    X(dunder_main, "__main__")                                                                     \
    X(dunder_name, "__name__")                                                                     \
    X(dunder_test, "__test__")                                                                     \
    X(dunder_module, "__module__")                                                                 \
    X(dunder_qualname, "__qualname__")                                                             \
    X(dunder_init, "__init__")                                                                     \
    X(dunder_spec, "__spec__")                                                                     \
    X(dunder_all, "__all__")                                                                       \
    X(dunder_dict, "__dict__")                                                                     \
    X(spec_initializing, "_initializing")                                                          \
    X(print, "print")                                                                              \
    X(star, "*")                                                                                   \
    X(mod_langchain_agents, "langchain.agents")                                                    \
    X(mod_langchain_agent_toolkits, "langchain.agents.agent_toolkits")                             \
    X(mod_langchain_sql_database, "langchain.sql_database")                                        \
    X(mod_langchain_llms_openai, "langchain.llms.openai")                                          \
    X(mod_langchain_agent_types, "langchain.agents.agent_types")                                   \
    X(mod_langchain_chat_models, "langchain.chat_models")                                          \
    X(mod_sqlalchemy, "sqlalchemy")                                                                \
    X(mod_os, "os")                                                                                \
    X(mod_langchain_llms, "langchain.llms")                                                        \
    X(mod_pymysql, "pymysql")                                                                      \
    X(create_sql_agent, "create_sql_agent")                                                        \
    X(SQLDatabaseToolkit, "SQLDatabaseToolkit")                                                    \
    X(SQLDatabase, "SQLDatabase")                                                                  \
    X(OpenAI, "OpenAI")                                                                            \
    X(AgentExecutor, "AgentExecutor")                                                              \
    X(AgentType, "AgentType")                                                                      \
    X(ChatOpenAI, "ChatOpenAI")                                                                    \
    X(create_engine, "create_engine")                                                              \
    X(ZERO_SHOT_REACT_DESCRIPTION, "ZERO_SHOT_REACT_DESCRIPTION")                                  \
    X(DatabaseConnector, "DatabaseConnector")                                                      \
    X(AgentRunner, "AgentRunner")                                                                  \
    X(connect, "connect")                                                                          \
    X(getdbinstance, "getdbinstance")                                                              \
    X(run, "run")                                                                                  \
    X(qual_db_init, "DatabaseConnector.__init__")                                                  \
    X(qual_db_connect, "DatabaseConnector.connect")                                                \
    X(qual_db_getdbinstance, "DatabaseConnector.getdbinstance")                                    \
    X(qual_agent_init, "AgentRunner.__init__")                                                     \
    X(qual_agent_run, "AgentRunner.run")                                                           \
    X(self, "self")                                                                                \
    X(e, "e")                                                                                      \
    X(db_user, "db_user")                                                                          \
    X(db_password, "db_password")                                                                  \
    X(db_host, "db_host")                                                                          \
    X(db_name, "db_name")                                                                          \
    X(db, "db")                                                                                    \
    X(connection_status, "connection_status")                                                      \
    X(connected, "connected")                                                                      \
    X(message, "message")                                                                          \
    X(from_uri, "from_uri")                                                                        \
    X(llm, "llm")                                                                                  \
    X(toolkit, "toolkit")                                                                          \
    X(verbose, "verbose")                                                                          \
    X(agent_type, "agent_type")                                                                    \
    X(agent_runner, "agent_runner")                                                                \
    X(error, "error")                                                                              \
    X(query, "query")                                                                              \
    X(get_secret_value, "get_secret_value")                                                        \
    X(underscore_fields, "_fields")                                                                \
    X(lc_secrets, "lc_secrets")                                                                    \
    X(co_linetable, "co_linetable")                                                                \
    X(name_field, "name")                                                                          \
    X(file_name, "tolvenarch/base")

// Message texts and URI pieces: not interned.
#define TOLVENARCH_TEXTS(X)                                                                        \
    X(msg_missing_credentials, "All database credentials must be provided")                        \
    X(msg_connection_successful, "Connection successful")                                          \
    X(msg_agent_instance, "Agent runner instance:")                                                \
    X(msg_error_occurred, "Error occurred:")                                                       \
    X(msg_init_error, "Error occurred during initialization.")                                     \
    X(msg_not_initialized, "Agent runner is not initialized.")                                     \
    X(uri_scheme, "mysql+pymysql://")                                                              \
    X(uri_colon, ":")                                                                              \
    X(uri_at, "@")                                                                                 \
    X(uri_slash, "/")                                                                              \
    X(secret_mask, "**********")                                                                   \
    X(msg_report_withheld, "(its full report is withheld: it is too large to check for secrets)")

namespace str {
#define TOLVENARCH_DECLARE_CONSTANT(name, text) extern Constant name;
TOLVENARCH_IDENTIFIERS(TOLVENARCH_DECLARE_CONSTANT)
TOLVENARCH_TEXTS(TOLVENARCH_DECLARE_CONSTANT)
#undef TOLVENARCH_DECLARE_CONSTANT
}  // namespace str

struct State {
    // Identifier of the interpreter that first created the module; never reset.
    std::int64_t interpreter_id = -1;

    // The current module: set when exec starts, cleared when it fails.
    ProcessRef module;
    ProcessRef module_dict;
    ProcessRef builtins;

    // The built-in print as found at import; later replacements do not reach us.
    ProcessRef print;
    // ("llm", "toolkit", "verbose", "agent_type"): the keyword names of the
    // call of create_sql_agent.
    ProcessRef create_agent_kwnames;
    // {"connected": False, "message": None}: each new status record is a
    // copy of it, the same keys in the same order.
    ProcessRef status_template;
};

extern State state;

// Every string constant, identifiers interned, hashes computed.
int make_string_constants();
// The keyword names of create_sql_agent and the status record's template.
int make_cached_constants();

}  // namespace tolvenarch
