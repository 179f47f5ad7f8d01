// AgentRunner: builds LangChain's SQL agent from the caller's model and
// toolkit, reports it on standard output and runs questions through it.
#include "agent/agent_runner.hpp"

#include "agent/secrets.hpp"
#include "interop/binding.hpp"
#include "interop/runtime.hpp"
#include "core/state.hpp"

namespace tolvenarch::agent {

namespace {

// Lines of the steps, as traceback entries name them.
namespace line {
constexpr int create_agent = 67;  // looking up create_sql_agent, calling it, storing the result
constexpr int keywords = 68;      // the keyword dictionary, reading llm, every insertion
constexpr int none_test = 75;
constexpr int report_agent = 76;
constexpr int report_init_error = 78;
constexpr int set_error = 80;
constexpr int report_error = 81;
constexpr int run_truth_test = 84;
constexpr int run_call = 85;
constexpr int run_not_initialized = 87;
}  // namespace line

struct Assignment {
    const Constant* name;
    int line;
};

// The constructor's first six assignments; the last two store None.
constexpr Assignment assignments[] = {
    {&str::llm, 58},          {&str::toolkit, 59},      {&str::verbose, 60},
    {&str::agent_type, 61},   {&str::agent_runner, 62}, {&str::error, 63},
};

// The keywords of create_sql_agent, in insertion order, with the line of
// reading each back from the instance.
constexpr Assignment keyword_reads[] = {
    {&str::llm, 68}, {&str::toolkit, 69}, {&str::verbose, 70}, {&str::agent_type, 71},
};

Ref get_attr(PyObject* obj, const Constant& name)
{
    return Ref::consume(PyObject_GetAttr(obj, name.get()));
}

// print(*args) through the print fetched at import.
int print_args(PyObject* args)
{
    Ref printed = runtime::call_tuple(state.print.get(), args);
    return printed ? 0 : -1;
}

// "Agent runner instance:" and the agent. The agent itself goes to print
// unless the model, the toolkit or the agent holds a secret; then its string
// form goes with every secret masked.
int report_agent(PyObject* llm, PyObject* toolkit, PyObject* agent)
{
    PyObject* const roots[] = {llm, toolkit, agent};
    Ref masked;
    int status = secrets::masked_form(roots, agent, masked);
    if (status < 0) {
        return -1;
    }
    PyObject* shown = status == 1 ? masked.get() : agent;
    Ref args = Ref::consume(PyTuple_Pack(2, str::msg_agent_instance.get(), shown));
    if (!args) {
        return -1;
    }
    return print_args(args.get());
}

// The protected steps: build the agent, store it and report it. Returns 0,
// or -1 with the exception pending and `failed_at` set to the failing
// step's line. Every temporary is released on return, before any handler.
int build_and_report(PyObject* self, int& failed_at)
{
    failed_at = line::create_agent;
    Ref create = runtime::lookup_global(str::create_sql_agent);
    if (!create) {
        return -1;
    }

    failed_at = line::keywords;
    Ref keywords = Ref::consume(PyDict_New());
    if (!keywords) {
        return -1;
    }
    // The model and the toolkit as passed, for the secrets of the report.
    Ref passed[2];
    for (size_t i = 0; i < std::size(keyword_reads); ++i) {
        const Assignment& read = keyword_reads[i];
        failed_at = read.line;
        Ref value = get_attr(self, *read.name);
        if (!value) {
            return -1;
        }
        failed_at = line::keywords;
        if (runtime::insert(keywords.get(), *read.name, value.get()) < 0) {
            return -1;
        }
        if (i < std::size(passed)) {
            passed[i] = std::move(value);
        }
    }

    failed_at = line::create_agent;
    Ref agent = runtime::call_tuple(create.get(), state.empty_tuple.get(), keywords.get());
    create.reset();
    keywords.reset();
    if (!agent || PyObject_SetAttr(self, str::agent_runner.get(), agent.get()) < 0) {
        return -1;
    }
    agent.reset();

    // An identity test, not a truth test: a false agent is still reported.
    failed_at = line::none_test;
    Ref stored = get_attr(self, str::agent_runner);
    if (!stored) {
        return -1;
    }
    bool built = stored.get() != Py_None;
    stored.reset();

    if (built) {
        failed_at = line::report_agent;
        Ref shown = get_attr(self, str::agent_runner);
        if (!shown) {
            return -1;
        }
        return report_agent(passed[0].get(), passed[1].get(), shown.get());
    }
    failed_at = line::report_init_error;
    return print_args(state.args_init_error.get());
}

// The handler: keeps the exception in `error` and prints it. Returns 0, or
// the line of the failing step.
int report_failure(PyObject* self, PyObject* e)
{
    if (PyObject_SetAttr(self, str::error.get(), e) < 0) {
        return line::set_error;
    }
    Ref printed = Ref::consume(PyTuple_Pack(2, str::msg_error_occurred.get(), e));
    if (!printed || print_args(printed.get()) < 0) {
        return line::report_error;
    }
    return 0;
}

PyObject* init(const Arguments& values)
{
    const char* traceback_name = init_record.traceback_name;
    // Owned for the whole body: the arguments outlive any code it runs.
    Ref self = Ref::retain(values[0]);
    Ref bound[4] = {Ref::retain(values[1]), Ref::retain(values[2]), Ref::retain(values[3]),
                    Ref::retain(values[4])};

    for (size_t i = 0; i < std::size(assignments); ++i) {
        PyObject* value = i < std::size(bound) ? bound[i].get() : Py_None;
        if (PyObject_SetAttr(self.get(), assignments[i].name->get(), value) < 0) {
            return runtime::fail(traceback_name, assignments[i].line);
        }
    }

    int status = runtime::run_protected(
        traceback_name, [&](int& failed_at) { return build_and_report(self.get(), failed_at); },
        [&](PyObject* e) { return report_failure(self.get(), e); });
    if (status < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* run(const Arguments& values)
{
    const char* traceback_name = run_record.traceback_name;
    Ref self = Ref::retain(values[0]);
    Ref query = Ref::retain(values[1]);

    Ref agent = get_attr(self.get(), str::agent_runner);
    if (!agent) {
        return runtime::fail(traceback_name, line::run_truth_test);
    }
    int truth = PyObject_IsTrue(agent.get());
    agent.reset();
    if (truth < 0) {
        return runtime::fail(traceback_name, line::run_truth_test);
    }

    if (truth) {
        agent = get_attr(self.get(), str::agent_runner);
        if (!agent) {
            return runtime::fail(traceback_name, line::run_call);
        }
        Ref run = get_attr(agent.get(), str::run);
        agent.reset();
        if (!run) {
            return runtime::fail(traceback_name, line::run_call);
        }
        Ref answer = runtime::call_positional(run.get(), query.get());
        if (!answer) {
            return runtime::fail(traceback_name, line::run_call);
        }
        return answer.release();
    }

    if (print_args(state.args_not_initialized.get()) < 0) {
        return runtime::fail(traceback_name, line::run_not_initialized);
    }
    Py_RETURN_NONE;
}

}  // namespace

MethodRecord init_record{
    .def = method_def<init_record, init>("__init__"),
    .name = str::dunder_init,
    .qualname = str::qual_agent_init,
    .traceback_name = "tolvenarch.AgentRunner.__init__",
    .line = 56,
    .required = 3,
    .parameters = 5,
    .locals = {&str::self, &str::llm, &str::toolkit, &str::verbose, &str::agent_type, &str::e},
    .defaults = {Default::none, Default::none, Default::none, Default::true_object,
                 Default::stored_0},
};

MethodRecord run_record{
    .def = method_def<run_record, run>("run"),
    .name = str::run,
    .qualname = str::qual_agent_run,
    .traceback_name = "tolvenarch.AgentRunner.run",
    .line = 83,
    .required = 2,
    .parameters = 2,
    .locals = {&str::self, &str::query},
};

}  // namespace tolvenarch::agent
