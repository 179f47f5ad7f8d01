// The classes DatabaseConnector and AgentRunner, made
// by calling the built-in type with a namespace of method objects.
#include "module/module.hpp"

#include <initializer_list>
#include <span>

#include "agent/agent_runner.hpp"
#include "core/state.hpp"
#include "database/database_connector.hpp"
#include "interop/lookup.hpp"
#include "interop/method_object.hpp"
#include "interop/method_record.hpp"
#include "interop/traceback.hpp"

namespace tolvenarch {
namespace {

constexpr const char defaults_traceback_name[] = "tolvenarch.__defaults__";

// Every method's record, in the order of class creation.
runtime::MethodRecord* const method_records[] = {
    &database::init_record, &database::connect_record, &database::getdbinstance_record,
    &agent::init_record,    &agent::run_record,
};

// AgentRunner.__init__'s (__defaults__, __kwdefaults__): (True, agent type)
// and None, read from the one stored default. A failure's entry is at the
// method's own line.
PyObject* agent_init_defaults(std::span<PyObject* const> stored)
{
    Ref defaults = Ref::consume(PyTuple_Pack(2, Py_True, stored[0]));
    if (!defaults) {
        return runtime::fail(defaults_traceback_name, agent::init_record.line);
    }
    Ref pair = Ref::consume(PyTuple_Pack(2, defaults.get(), Py_None));
    if (!pair) {
        return runtime::fail(defaults_traceback_name, agent::init_record.line);
    }
    return pair.release();
}

Ref new_namespace(const Constant& qualname)
{
    Ref ns = Ref::consume(PyDict_New());
    if (!ns || PyObject_SetItem(ns.get(), str::dunder_module.get(), str::tolvenarch.get()) < 0 ||
        PyObject_SetItem(ns.get(), str::dunder_qualname.get(), qualname.get()) < 0) {
        return Ref();
    }
    return ns;
}

// Makes a record's method object and inserts it under the method's name; the
// namespace keeps the only reference.
int add_method(PyObject* ns, runtime::MethodRecord& record, std::span<PyObject* const> stored = {},
               runtime::DefaultsBuilder builder = nullptr)
{
    Ref method = runtime::method_object_new(record, str::tolvenarch.get(), state.module_dict.get(),
                                            stored, builder);
    if (!method) {
        return -1;
    }
    return runtime::insert(ns, record.name, method.get());
}

// type(name, (), ns), bound in the module namespace under `name`.
int make_class(const Constant& name, PyObject* ns)
{
    Ref bases = Ref::consume(PyTuple_New(0));
    if (!bases) {
        return -1;
    }
    PyObject* const args[] = {name.get(), bases.get(), ns};
    Ref cls = Ref::consume(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args,
                                               std::size(args), nullptr));
    if (!cls) {
        return -1;
    }
    return runtime::insert(state.module_dict.get(), name, cls.get());
}

// The lines of a class's own steps: its namespace, the call of type and
// binding the class.
constexpr int database_connector_line = 16;
constexpr int agent_runner_line = 55;
constexpr int agent_type_line = 57;

int create_database_connector(int& line)
{
    line = database_connector_line;
    Ref ns = new_namespace(str::DatabaseConnector);
    if (!ns) {
        return -1;
    }
    for (runtime::MethodRecord* record :
         {&database::init_record, &database::connect_record, &database::getdbinstance_record}) {
        line = record->line;
        if (add_method(ns.get(), *record) < 0) {
            return -1;
        }
    }
    line = database_connector_line;
    return make_class(str::DatabaseConnector, ns.get());
}

int create_agent_runner(int& line)
{
    line = agent_runner_line;
    Ref ns = new_namespace(str::AgentRunner);
    if (!ns) {
        return -1;
    }

    // The agent type's default is read once, here, after DatabaseConnector
    // is bound; later changes to AgentType do not reach it.
    line = agent_type_line;
    Ref agent_type = runtime::lookup_global(str::AgentType);
    if (!agent_type) {
        return -1;
    }
    Ref zero_shot = runtime::get_attr(agent_type.get(), str::ZERO_SHOT_REACT_DESCRIPTION);
    if (!zero_shot) {
        return -1;
    }
    agent_type.reset();

    line = agent::init_record.line;
    PyObject* const stored[] = {zero_shot.get()};
    if (add_method(ns.get(), agent::init_record, stored, agent_init_defaults) < 0) {
        return -1;
    }
    zero_shot.reset();

    line = agent::run_record.line;
    if (add_method(ns.get(), agent::run_record) < 0) {
        return -1;
    }

    line = agent_runner_line;
    return make_class(str::AgentRunner, ns.get());
}

}  // namespace

int prepare_methods()
{
    return runtime::make_method_constants(method_records);
}

int create_classes(int& line)
{
    if (create_database_connector(line) < 0 || create_agent_runner(line) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace tolvenarch
