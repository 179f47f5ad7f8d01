// DatabaseConnector: four credentials, a status record, and the database
// handle that LangChain's SQLDatabase.from_uri opens from them.
#include "database/database_connector.hpp"

#include <initializer_list>
#include <iterator>

#include "core/state.hpp"
#include "database/connection_uri.hpp"
#include "interop/binding.hpp"
#include "interop/lookup.hpp"
#include "interop/protected_block.hpp"
#include "interop/traceback.hpp"

namespace tolvenarch::database {

namespace {

// ---------------------------------------------------------------------------
// Shared steps

// True when `value == None` holds, with None on the left. The usual answers
// are judged by identity; anything else by its truth.
int equals_none(PyObject* value)
{
    // None itself and an exact str answer without running any code: None's
    // comparison and str's both give NotImplemented, and the fallback is
    // identity.
    if (value == Py_None) {
        return 1;
    }
    if (PyUnicode_CheckExact(value)) {
        return 0;
    }
    Ref result = Ref::consume(PyObject_RichCompare(Py_None, value, Py_EQ));
    if (!result) {
        return -1;
    }
    if (result.get() == Py_True) {
        return 1;
    }
    if (result.get() == Py_False || result.get() == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(result.get());
}

// 1 when a credential is missing, 0 when all four are present, -1 on
// failure. Stops reading at the first missing one.
int credentials_missing(PyObject* self)
{
    for (const Constant* name : {&str::db_user, &str::db_password, &str::db_host, &str::db_name}) {
        Ref value = runtime::get_attr(self, *name);
        if (!value) {
            return -1;
        }
        int missing = equals_none(value.get());
        if (missing != 0) {
            return missing;
        }
    }
    return 0;
}

// Sets one item of whatever connection_status holds at this moment.
int set_status_item(PyObject* self, const Constant& key, PyObject* value)
{
    Ref status = runtime::get_attr(self, str::connection_status);
    if (!status) {
        return -1;
    }
    return runtime::insert(status.get(), key, value);
}

// Looks up SQLDatabase, opens the database from the credentials and keeps
// the handle in `db`. Every temporary is gone by the time this returns.
int open_database(PyObject* self)
{
    Ref sql_database = runtime::lookup_global(str::SQLDatabase);
    if (!sql_database) {
        return -1;
    }
    Ref from_uri = runtime::get_attr(sql_database.get(), str::from_uri);
    if (!from_uri) {
        return -1;
    }
    Ref uri = connection_uri(self);
    if (!uri) {
        return -1;
    }
    Ref handle = Ref::consume(PyObject_CallOneArg(from_uri.get(), uri.get()));
    if (!handle) {
        return -1;
    }
    return runtime::set_attr(self, str::db, handle.get());
}

// The handler of `except Exception as e:` both methods share: the text of e
// goes into "message". Returns -1 when one of its steps fails.
int record_failure(PyObject* self, PyObject* e)
{
    Ref text = Ref::consume(PyObject_Str(e));
    if (!text) {
        return -1;
    }
    return set_status_item(self, str::message, text.get());
}

// Lines of __init__'s traceback entries.
namespace line {
constexpr int init_user = 18;
constexpr int init_password = 19;
constexpr int init_host = 20;
constexpr int init_name = 21;
constexpr int init_db = 22;
constexpr int init_status = 23;
}  // namespace line

// A method that opens the database: connect or getdbinstance. Both run the
// same steps; they differ in their lines, in whether a success is written
// into the record, and in what they return.
struct ConnectingMethod {
    const runtime::MethodRecord& record;
    int credential_test_line;
    int missing_message_line;  // writing the missing-credentials message
    int missing_return_line;   // returning the record after it
    int open_line;             // lookup, URI, from_uri, setting db
    int connected_line;        // setting "connected"; 0 when success is not recorded
    int success_message_line;  // setting "message" to "Connection successful"
    int handler_line;          // forming the text, writing "message"
    int result_line;           // the final read of the return value
    const Constant& result_attribute;
};

const ConnectingMethod connect_method{
    .record = connect_record,
    .credential_test_line = 26,
    .missing_message_line = 27,
    .missing_return_line = 28,
    .open_line = 31,
    .connected_line = 32,
    .success_message_line = 33,
    .handler_line = 38,
    .result_line = 40,
    .result_attribute = str::connection_status,
};
const ConnectingMethod getdbinstance_method{
    .record = getdbinstance_record,
    .credential_test_line = 43,
    .missing_message_line = 44,
    .missing_return_line = 45,
    .open_line = 48,
    .connected_line = 0,
    .success_message_line = 0,
    .handler_line = 51,
    .result_line = 53,
    .result_attribute = str::db,
};

// The protected steps. Returns 0, or -1 with the exception pending and
// `failed_at` set to the failing step's line.
int open_steps(PyObject* self, const ConnectingMethod& method, int& failed_at)
{
    failed_at = method.open_line;
    if (open_database(self) < 0) {
        return -1;
    }
    if (method.connected_line == 0) {
        return 0;
    }
    failed_at = method.connected_line;
    if (set_status_item(self, str::connected, Py_True) < 0) {
        return -1;
    }
    failed_at = method.success_message_line;
    return set_status_item(self, str::message, str::msg_connection_successful.get());
}

PyObject* open_and_report(const ConnectingMethod& method, PyObject* self)
{
    const char* traceback_name = method.record.traceback_name;

    int missing = credentials_missing(self);
    if (missing < 0) {
        return runtime::fail(traceback_name, method.credential_test_line);
    }
    if (missing) {
        if (set_status_item(self, str::message, str::msg_missing_credentials.get()) < 0) {
            return runtime::fail(traceback_name, method.missing_message_line);
        }
        Ref status = runtime::get_attr(self, str::connection_status);
        return status ? status.release()
                      : runtime::fail(traceback_name, method.missing_return_line);
    }

    int status = runtime::run_protected(
        traceback_name, [&](int& failed_at) { return open_steps(self, method, failed_at); },
        [&](PyObject* e) { return record_failure(self, e) < 0 ? method.handler_line : 0; });
    if (status < 0) {
        return nullptr;
    }

    Ref result = runtime::get_attr(self, method.result_attribute);
    return result ? result.release() : runtime::fail(traceback_name, method.result_line);
}

// ---------------------------------------------------------------------------
// The methods

PyObject* init(runtime::Arguments values)
{
    PyObject* self = values[0];
    const char* traceback_name = init_record.traceback_name;

    static constexpr struct {
        const Constant* name;
        int line;
    } credentials[] = {
        {.name = &str::db_user, .line = line::init_user},
        {.name = &str::db_password, .line = line::init_password},
        {.name = &str::db_host, .line = line::init_host},
        {.name = &str::db_name, .line = line::init_name},
    };
    for (size_t i = 0; i < std::size(credentials); ++i) {
        if (runtime::set_attr(self, *credentials[i].name, values[i + 1]) < 0) {
            return runtime::fail(traceback_name, credentials[i].line);
        }
    }
    if (runtime::set_attr(self, str::db, Py_None) < 0) {
        return runtime::fail(traceback_name, line::init_db);
    }

    Ref status = Ref::consume(PyDict_Copy(state.status_template.get()));
    if (!status || runtime::set_attr(self, str::connection_status, status.get()) < 0) {
        return runtime::fail(traceback_name, line::init_status);
    }
    Py_RETURN_NONE;
}

PyObject* connect(runtime::Arguments values)
{
    return open_and_report(connect_method, values[0]);
}

PyObject* getdbinstance(runtime::Arguments values)
{
    return open_and_report(getdbinstance_method, values[0]);
}

}  // namespace

runtime::MethodRecord init_record{
    .def = runtime::method_def<init_record, init>("__init__"),
    .name = str::dunder_init,
    .qualname = str::qual_db_init,
    .traceback_name = "tolvenarch.DatabaseConnector.__init__",
    .line = 17,
    .required = 1,
    .parameters = 5,
    .locals = {&str::self, &str::db_user, &str::db_password, &str::db_host, &str::db_name},
    .defaults = {runtime::Default::none, runtime::Default::none, runtime::Default::none,
                 runtime::Default::none, runtime::Default::none},
};

runtime::MethodRecord connect_record{
    .def = runtime::method_def<connect_record, connect>("connect"),
    .name = str::connect,
    .qualname = str::qual_db_connect,
    .traceback_name = "tolvenarch.DatabaseConnector.connect",
    .line = 25,
    .required = 1,
    .parameters = 1,
    .locals = {&str::self, &str::e},
};

runtime::MethodRecord getdbinstance_record{
    .def = runtime::method_def<getdbinstance_record, getdbinstance>("getdbinstance"),
    .name = str::getdbinstance,
    .qualname = str::qual_db_getdbinstance,
    .traceback_name = "tolvenarch.DatabaseConnector.getdbinstance",
    .line = 42,
    .required = 1,
    .parameters = 1,
    .locals = {&str::self, &str::e},
};

}  // namespace tolvenarch::database
