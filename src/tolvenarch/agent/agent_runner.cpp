// AgentRunner: builds LangChain's SQL agent from the caller's model and
// toolkit, reports it on standard output and runs questions through it.
#include "agent/agent_runner.hpp"

#include <array>
#include <cassert>

#include "core/state.hpp"
#include "interop/binding.hpp"
#include "interop/lookup.hpp"
#include "interop/protected_block.hpp"
#include "interop/traceback.hpp"
#include "masking/report.hpp"

namespace tolvenarch::agent {

namespace {

// Lines of the steps, as traceback entries name them.
namespace line {
constexpr int create_agent = 67;  // looking up create_sql_agent, calling it, storing the result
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
    {.name = &str::llm, .line = 58},          {.name = &str::toolkit, .line = 59},
    {.name = &str::verbose, .line = 60},      {.name = &str::agent_type, .line = 61},
    {.name = &str::agent_runner, .line = 62}, {.name = &str::error, .line = 63},
};

// The keyword arguments of create_sql_agent, in the order of the state's
// tuple of their names, with the line of reading each back from the
// instance. The model and the toolkit come first.
constexpr Assignment keyword_reads[] = {
    {.name = &str::llm, .line = 68},
    {.name = &str::toolkit, .line = 69},
    {.name = &str::verbose, .line = 70},
    {.name = &str::agent_type, .line = 71},
};

// print(*args) through the print fetched at import, by vectorcall: no
// argument tuple is made for it.
template <size_t n>
int print_args(const std::array<PyObject*, n>& args)
{
    Ref printed = Ref::consume(PyObject_Vectorcall(state.print.get(), args.data(), n, nullptr));
    return printed ? 0 : -1;
}

int print_message(const Constant& message)
{
    return print_args(std::array<PyObject*, 1>{message.get()});
}

// "Agent runner instance:" and the agent. The agent itself goes to print
// unless the model, the toolkit or the agent holds a secret; then its string
// form goes with every secret masked.
int report_agent(PyObject* llm, PyObject* toolkit, PyObject* agent)
{
    PyObject* const roots[] = {llm, toolkit, agent};
    Ref masked;
    int status = masking::masked_form(roots, agent, masked);
    if (status < 0) {
        return -1;
    }
    PyObject* shown = status == 1 ? masked.get() : agent;
    return print_args(std::array<PyObject*, 2>{str::msg_agent_instance.get(), shown});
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

    std::array<Ref, std::size(keyword_reads)> held;
    // A slot in front of the arguments lets the callee prepend its own self.
    std::array<PyObject*, 1 + std::size(keyword_reads)> argv{};
    for (size_t i = 0; i < std::size(keyword_reads); ++i) {
        assert(PyTuple_GET_ITEM(state.create_agent_kwnames.get(), i) ==
               keyword_reads[i].name->get());
        failed_at = keyword_reads[i].line;
        held[i] = runtime::get_attr(self, *keyword_reads[i].name);
        if (!held[i]) {
            return -1;
        }
        argv[i + 1] = held[i].get();
    }

    failed_at = line::create_agent;
    Ref agent = Ref::consume(PyObject_Vectorcall(create.get(), argv.data() + 1,
                                                 PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 state.create_agent_kwnames.get()));
    create.reset();
    // The model and the toolkit stay for the secrets of the report.
    Ref llm = std::move(held[0]);
    Ref toolkit = std::move(held[1]);
    held = {};
    if (!agent || runtime::set_attr(self, str::agent_runner, agent.get()) < 0) {
        return -1;
    }
    agent.reset();

    // An identity test, not a truth test: a false agent is still reported.
    failed_at = line::none_test;
    Ref stored = runtime::get_attr(self, str::agent_runner);
    if (!stored) {
        return -1;
    }
    bool built = stored.get() != Py_None;
    stored.reset();

    if (built) {
        failed_at = line::report_agent;
        Ref shown = runtime::get_attr(self, str::agent_runner);
        if (!shown) {
            return -1;
        }
        return report_agent(llm.get(), toolkit.get(), shown.get());
    }
    failed_at = line::report_init_error;
    return print_message(str::msg_init_error);
}

// The handler: keeps the exception in `error` and prints it. Returns 0, or
// the line of the failing step.
int report_failure(PyObject* self, PyObject* e)
{
    if (runtime::set_attr(self, str::error, e) < 0) {
        return line::set_error;
    }
    if (print_args(std::array<PyObject*, 2>{str::msg_error_occurred.get(), e}) < 0) {
        return line::report_error;
    }
    return 0;
}

PyObject* init(runtime::Arguments values)
{
    const char* traceback_name = init_record.traceback_name;
    // Owned for the whole body: the arguments outlive any code it runs.
    Ref self = Ref::retain(values[0]);
    Ref bound[4] = {Ref::retain(values[1]), Ref::retain(values[2]), Ref::retain(values[3]),
                    Ref::retain(values[4])};

    for (size_t i = 0; i < std::size(assignments); ++i) {
        PyObject* value = i < std::size(bound) ? bound[i].get() : Py_None;
        if (runtime::set_attr(self.get(), *assignments[i].name, value) < 0) {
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

PyObject* run(runtime::Arguments values)
{
    const char* traceback_name = run_record.traceback_name;
    // Borrowed: the caller holds its arguments for the whole call.
    PyObject* self = values[0];
    PyObject* query = values[1];

    Ref agent = runtime::get_attr(self, str::agent_runner);
    if (!agent) {
        return runtime::fail(traceback_name, line::run_truth_test);
    }
    int truth = PyObject_IsTrue(agent.get());
    agent.reset();
    if (truth < 0) {
        return runtime::fail(traceback_name, line::run_truth_test);
    }

    if (truth) {
        agent = runtime::get_attr(self, str::agent_runner);
        if (!agent) {
            return runtime::fail(traceback_name, line::run_call);
        }
        // agent.run(query), with no bound method made for it.
        PyObject* argv[] = {agent.get(), query};
        Ref answer = Ref::consume(PyObject_VectorcallMethod(
            str::run.get(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        agent.reset();
        if (!answer) {
            return runtime::fail(traceback_name, line::run_call);
        }
        return answer.release();
    }

    if (print_message(str::msg_not_initialized) < 0) {
        return runtime::fail(traceback_name, line::run_not_initialized);
    }
    Py_RETURN_NONE;
}

}  // namespace

runtime::MethodRecord init_record{
    .def = runtime::method_def<init_record, init>("__init__"),
    .name = str::dunder_init,
    .qualname = str::qual_agent_init,
    .traceback_name = "tolvenarch.AgentRunner.__init__",
    .line = 56,
    .required = 3,
    .parameters = 5,
    .locals = {&str::self, &str::llm, &str::toolkit, &str::verbose, &str::agent_type, &str::e},
    .defaults = {runtime::Default::none, runtime::Default::none, runtime::Default::none,
                 runtime::Default::true_object, runtime::Default::stored_in_method},
};

runtime::MethodRecord run_record{
    .def = runtime::method_def<run_record, run>("run"),
    .name = str::run,
    .qualname = str::qual_agent_run,
    .traceback_name = "tolvenarch.AgentRunner.run",
    .line = 83,
    .required = 2,
    .parameters = 2,
    .locals = {&str::self, &str::query},
};

}  // namespace tolvenarch::agent
