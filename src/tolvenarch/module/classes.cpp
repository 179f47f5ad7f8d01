// Exec steps 15 and 16: the classes DatabaseConnector and AgentRunner, made
// by calling the built-in type with a namespace of method objects.
#include "agent/agent_runner.hpp"
#include "database/database_connector.hpp"
#include "interop/method_object.hpp"
#include "interop/runtime.hpp"
#include "module/module.hpp"
#include "core/state.hpp"

namespace tolvenarch {
namespace {

constexpr const char defaults_traceback_name[] = "tolvenarch.__defaults__";
constexpr int defaults_line = 56;

// AgentRunner.__init__'s (__defaults__, __kwdefaults__): (True, agent type)
// and None, read from the one stored default.
PyObject* agent_init_defaults(MethodObject* m)
{
    PyObject* agent_type = m->stored_defaults != nullptr && m->stored_defaults[0] != nullptr
                               ? m->stored_defaults[0]
                               : Py_None;
    Ref defaults = Ref::consume(PyTuple_Pack(2, Py_True, agent_type));
    if (!defaults) {
        return runtime::fail(defaults_traceback_name, defaults_line);
    }
    Ref pair = Ref::consume(PyTuple_Pack(2, defaults.get(), Py_None));
    if (!pair) {
        return runtime::fail(defaults_traceback_name, defaults_line);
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

Ref new_method(PyMethodDef& def, const Constant& qualname, const ProcessRef& code)
{
    return method_object_new(&def, qualname.get(), str::tolvenarch.get(), state.module_dict.get(),
                             code.get());
}

int insert(PyObject* ns, const Constant& key, PyObject* value)
{
    if (PyDict_CheckExact(ns)) {
        return runtime::dict_insert(ns, key, value);
    }
    return PyObject_SetItem(ns, key.get(), value);
}

// Makes a method object and inserts it; the namespace keeps the only
// reference.
int add_method(PyObject* ns, const Constant& key, PyMethodDef& def, const Constant& qualname,
               const ProcessRef& code)
{
    Ref method = new_method(def, qualname, code);
    if (!method) {
        return -1;
    }
    return insert(ns, key, method.get());
}

// type(name, (), ns), bound in the module namespace under `name`.
int make_class(const Constant& name, PyObject* ns)
{
    Ref args = Ref::consume(PyTuple_Pack(3, name.get(), state.empty_tuple.get(), ns));
    if (!args) {
        return -1;
    }
    Ref cls = runtime::call_tuple(reinterpret_cast<PyObject*>(&PyType_Type), args.get());
    if (!cls) {
        return -1;
    }
    return runtime::dict_insert(state.module_dict.get(), name, cls.get());
}

int create_database_connector(int& line)
{
    line = 16;
    Ref ns = new_namespace(str::DatabaseConnector);
    if (!ns) {
        return -1;
    }

    line = 17;
    Ref init = new_method(database::init_def, str::qual_db_init, state.code_db_init);
    if (!init) {
        return -1;
    }
    method_object_set_defaults(reinterpret_cast<MethodObject*>(init.get()),
                               state.db_init_defaults.get());
    if (insert(ns.get(), str::dunder_init, init.get()) < 0) {
        return -1;
    }
    init.reset();

    line = 25;
    if (add_method(ns.get(), str::connect, database::connect_def, str::qual_db_connect,
                   state.code_connect) < 0) {
        return -1;
    }
    line = 42;
    if (add_method(ns.get(), str::getdbinstance, database::getdbinstance_def,
                   str::qual_db_getdbinstance, state.code_getdbinstance) < 0) {
        return -1;
    }

    line = 16;
    return make_class(str::DatabaseConnector, ns.get());
}

int create_agent_runner(int& line)
{
    line = 55;
    Ref ns = new_namespace(str::AgentRunner);
    if (!ns) {
        return -1;
    }

    line = 56;
    Ref init = new_method(agent::init_def, str::qual_agent_init, state.code_agent_init);
    if (!init) {
        return -1;
    }
    auto* m = reinterpret_cast<MethodObject*>(init.get());
    if (method_object_alloc_stored_defaults(m, 1) < 0) {
        return -1;
    }

    // The agent type's default is read once, here, after DatabaseConnector
    // is bound; later changes to AgentType do not reach it.
    line = 57;
    Ref agent_type = runtime::lookup_global(str::AgentType);
    if (!agent_type) {
        return -1;
    }
    Ref zero_shot =
        Ref::consume(PyObject_GetAttr(agent_type.get(), str::ZERO_SHOT_REACT_DESCRIPTION.get()));
    if (!zero_shot) {
        return -1;
    }
    m->stored_defaults[0] = zero_shot.release();
    m->defaults_builder = agent_init_defaults;

    line = 56;
    if (insert(ns.get(), str::dunder_init, init.get()) < 0) {
        return -1;
    }
    init.reset();

    line = 83;
    if (add_method(ns.get(), str::run, agent::run_def, str::qual_agent_run, state.code_run) < 0) {
        return -1;
    }

    line = 55;
    return make_class(str::AgentRunner, ns.get());
}

}  // namespace

int create_classes(int& line)
{
    if (create_database_connector(line) < 0 || create_agent_runner(line) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace tolvenarch
