/* SPDX-License-Identifier: MIT */
/*
 * The SQLite engine as the rest of the library sees it: its 23-entry
 * operation table and initialiser, and its descriptor, which names every
 * table of the backend and the function behind each slot.  Nothing here
 * runs; the functions live in the backend's other files (calls.h).
 */
#include <sqlite3.h>

#include <string_view>

#include "calls.h"
#include "common/escaping.h"
#include "dravdb.h"
#include "engines.h"

namespace dravdb::sqlite {
namespace {

// Fills constant dispatch tables, so that code holding only an engine descriptor reaches SQLite
// through function pointers. The tables come in pairs by what a handle or result points to: kOps
// with kResultCalls for a connection and its buffered results, kStreamOps with kStreamCalls for a
// stream. kEngine refers to both pairs by address, while kEscaping is copied by value into each
// place that needs it. SQLITEInit gives a caller its own copy of kOps.
constexpr DRAVDBBackendOps kOps = {
    .Connect = SQLITEConnect,
    .PConnect = SQLITEPConnect,
    .Close = SQLITEClose,
    .TransBegin = SQLITETransBegin,
    .TransCommit = SQLITETransCommit,
    .TransRollback = SQLITETransRollback,
    .Execute = SQLITEExecute,
    .SelectLimit = SQLITESelectLimit,
    .AffectedRows = SQLITEAffectedRows,
    .FreeResult = SQLITEFreeResult,
    .NumRows = SQLITENumRows,
    .FetchRow = SQLITEFetchRow,
    .FetchField = SQLITEFetchField,
    .EscapeBackslash = SQLITEEscapeBackslash,
    .EscapeString = SQLITEEscapeString,
    .EscapeCondition = SQLITEEscapeCondition,
    .Reserved17 = nullptr,
    .Reserved18 = nullptr,
    .Reserved19 = nullptr,
    .ErrorGet = SQLITEErrorGet,
    .SetRowCursor = SQLITESetRowCursor,
    .EscapeStrAlloc = SQLITEEscapeStrAlloc,
    .InternalHandleGet = SQLITEInternalHandleGet,
};

/* SQLite escapes alike for every connection and result. */
constexpr HandleEscaping kEscaping = {
    .backslash = escape_backslash,
    .string = escape_string,
    .condition = escape_condition,
    .str_alloc = escape_str_alloc,
};

// These slots expect a SqliteResult, whose rows all lie in memory, so this table must stay paired
// with kOps and never be given a stream's result.
constexpr ResultCalls kResultCalls = {
    .escape = kEscaping,
    .num_fields = SQLITENumFields,
    .field_name = SQLITEFieldName,
    .fetch_field_by_index = SQLITEFetchFieldByIndex,
    .field_is_null = SQLITEFieldIsNull,
    .field_index = SQLITEFieldIndex,
    .field_length = field_length,
    .field_type = field_type,
    .field_double = field_double,
};

/* A stream's backend result stands in the handle where a connection would:
 * every entry that takes one is the stream's own, and so are the result's
 * entries.  The rest is the engine's table. */
constexpr DRAVDBBackendOps kStreamOps = [] {
    // Starting from a copy leaves kOps untouched and keeps the connect, escape and reserved
    // entries. The escape functions take no handle, so they serve a stream unchanged. A new kOps
    // entry that does take a handle or result needs an override here, or it would be called with a
    // Stream.
    DRAVDBBackendOps t = kOps;
    t.Close = stream_close;
    // One function fills all three transaction slots. The copied ones expect a SQLITEConnection,
    // with the engine handle 1024 bytes in, which a Stream does not have.
    t.TransBegin = stream_refuse;
    t.TransCommit = stream_refuse;
    t.TransRollback = stream_refuse;
    t.Execute = stream_execute;
    t.SelectLimit = stream_select_limit;
    t.AffectedRows = stream_affected_rows;
    // A Stream begins with its connection pointer where a SqliteResult begins with its table, so
    // the buffered row functions would misread it.
    t.FreeResult = stream_free;
    t.NumRows = stream_num_rows;
    t.FetchRow = stream_fetch_row;
    t.FetchField = stream_fetch_field;
    t.ErrorGet = stream_error_get;
    // Moving a buffered result's cursor only changes an int; a Stream keeps just the current row's
    // texts, and SQLite steps a statement forward only.
    t.SetRowCursor = stream_set_row_cursor;
    t.InternalHandleGet = stream_internal_handle;
    return t;
}();

constexpr ResultCalls kStreamCalls = {
    .escape = kEscaping,
    .num_fields = stream_num_fields,
    .field_name = stream_field_name,
    .fetch_field_by_index = stream_fetch_field_by_index,
    .field_is_null = stream_field_is_null,
    .field_index = stream_field_index,
    .field_length = stream_field_length,
    .field_type = stream_field_type,
    .field_double = stream_field_double,
};

// An absolute path such as /data/app.db begins with this prefix; app.db does not.
constexpr std::string_view kNamePrefixes[] = {"/"};
constexpr std::string_view kUriSchemes[] = {"file:"};

}  // namespace

// Null slots have no function behind them, so a caller must test them before calling. An immediate
// begin takes SQLite's write lock at once rather than at the first write. Of the expanders,
// database.expand_template keeps a failure's reason on its connection, while expand_values has no
// connection and reports only null. The dravdb:: qualifier on the outer quote_identifier names the
// parent namespace's function.
constexpr Engine kEngine = {
    .type = DRAVDB_SQLITE,
    .name = "SQLite",
    .name_prefixes = kNamePrefixes,
    .claims_other_names = false,
    .uri_schemes = kUriSchemes,
    .connect_uri = connect_uri,
    .pooling = {.by_uri_alone = true, .when_no_user = nullptr},
    .pool_connect = nullptr,
    .ops = &kOps,
    .database =
        {
            .escape = kEscaping,
            .expand_template = expand_template,
            .set_error = set_error,
            .set_error_state = set_error_state,
            .take = take,
            .in_transaction = in_transaction,
            .execute_params = execute_params,
            .prepare = prepare,
            .param_count = param_count,
            .execute_stream = execute_stream,
            .bulk_begin = bulk_begin,
            .last_insert_id = last_insert_id,
            .quote_identifier = quote_identifier,
            .sqlstate = sqlstate,
            .retryable = retryable,
            .commit_in_doubt = nullptr,
            .begin_with = begin_with,
            .cancel = cancel,
            .end_attached = end_attached,
            .lease_left = lease_left,
            .session_target = nullptr,
            .notification_wait = notification_wait,
            .socket = nullptr,
            .set_notice_handler = nullptr,
            .tables = tables,
            .columns = columns,
            .batch_begin = batch_begin,
            .set_statement_cache = set_statement_cache,
            .server_role = nullptr,
            .commit_position = commit_position,
            .has_replayed = nullptr,
        },
    .write_begin_flags = DRAVDB_TX_IMMEDIATE,
    .results = &kResultCalls,
    .streams = {.ops = &kStreamOps, .calls = &kStreamCalls},
    .statements = {.execute = statement_execute, .free = statement_free, .execute_many = statement_execute_many},
    .bulk = {.row = bulk_row, .end = bulk_end, .abort = bulk_abort},
    .batches =
        {
            .add = batch_add,
            .add_statement = batch_add_statement,
            .run = batch_run,
            .free = batch_free,
        },
    .quote_identifier = dravdb::quote_identifier,
    .statement_complete = statement_complete,
    .expand_list = SQLITEEscapeStringEX3,
    .expand_values = expand_values,
};

}  // namespace dravdb::sqlite

// Overwrites the whole table, reserved entries included, so a caller's own changes must come after
// this call; they do not reach kEngine. A null ops is ignored.
extern "C" void SQLITEInit(DRAVDBBackendOps *ops) {
    if (ops) *ops = dravdb::sqlite::kOps;
}
