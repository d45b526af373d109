/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL engine as the rest of the library sees it: its 23-entry
 * operation table and initialiser, and its descriptor, which names every
 * table of the backend and the function behind each slot.  Nothing here
 * runs; the functions live in the backend's other files (calls.h).
 */
#include <string_view>

#include "calls.h"
#include "common/escaping.h"
#include "dravdb.h"
#include "engines.h"

namespace dravdb::pgsql {
namespace {

constexpr DRAVDBBackendOps kOps = {
    .Connect = PGSQLConnect,
    .PConnect = PGSQLPConnect,
    .Close = PGSQLClose,
    .TransBegin = PGSQLTransBegin,
    .TransCommit = PGSQLTransCommit,
    .TransRollback = PGSQLTransRollback,
    .Execute = PGSQLExecute,
    .SelectLimit = PGSQLSelectLimit,
    .AffectedRows = PGSQLAffectedRows,
    .FreeResult = PGSQLFreeResult,
    .NumRows = PGSQLNumRows,
    .FetchRow = PGSQLFetchRow,
    .FetchField = PGSQLFetchField,
    .EscapeBackslash = DRAVDBEscapeBackslash,
    .EscapeString = PGSQLEscapeString,
    .EscapeCondition = EscapeCondition,
    .Reserved17 = nullptr,
    .Reserved18 = nullptr,
    .Reserved19 = nullptr,
    .ErrorGet = PGSQLErrorGet,
    .SetRowCursor = PGSQLSetRowCursor,
    .EscapeStrAlloc = DRAVDBEscapeStrAlloc,
    .InternalHandleGet = PGSQLInternalHandleGet,
};

/* A result escapes for the settings of the connection that made it, kept
 * in its record; a stream's backend result begins with such a record. */
constexpr HandleEscaping kResultEscaping = {
    .backslash = result_escape_backslash,
    .string = result_escape_string,
    .condition = result_escape_condition,
    .str_alloc = result_escape_str_alloc,
};

constexpr ResultCalls kResultCalls = {
    .escape = kResultEscaping,
    .num_fields = PGSQLNumFields,
    .field_name = PGSQLFieldName,
    .fetch_field_by_index = PGSQLFetchFieldByIndex,
    .field_is_null = PGSQLFieldIsNull,
    .field_index = PGSQLFieldIndex,
    .field_length = field_length,
    .field_type = field_type,
    .field_double = field_double,
};

/* A stream reads its rows one at a time: its result entries are its own,
 * the rest (every entry that takes a connection) the engine's table. */
constexpr DRAVDBBackendOps kStreamOps = [] {
    DRAVDBBackendOps t = kOps;
    t.FreeResult = stream_free;
    t.NumRows = stream_num_rows;
    t.FetchRow = stream_fetch_row;
    t.FetchField = stream_fetch_field;
    t.SetRowCursor = stream_set_row_cursor;
    return t;
}();

constexpr ResultCalls kStreamCalls = {
    .escape = kResultEscaping,
    .num_fields = stream_num_fields,
    .field_name = stream_field_name,
    .fetch_field_by_index = stream_fetch_field_by_index,
    .field_is_null = stream_field_is_null,
    .field_index = stream_field_index,
    .field_length = stream_field_length,
    .field_type = stream_field_type,
    .field_double = stream_field_double,
};

constexpr std::string_view kUriSchemes[] = {"postgresql://", "postgres://"};

}  // namespace

constexpr Engine kEngine = {
    .type = DRAVDB_PGSQL,
    .name = "PostgreSQL",
    .name_prefixes = {},
    .claims_other_names = true,
    .uri_schemes = kUriSchemes,
    .connect_uri = connect_uri,
    /* The URI may name the user itself: a pool given none passes "", which
     * leaves it to the URI (or libpq's default), as PGSQLConnect takes no
     * null user. */
    .pooling = {.by_uri_alone = false, .when_no_user = ""},
    .pool_connect = pool_connect,
    .ops = &kOps,
    .database =
        {
            .escape =
                {
                    .backslash = connection_escape_backslash,
                    .string = connection_escape_string,
                    .condition = connection_escape_condition,
                    .str_alloc = connection_escape_str_alloc,
                },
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
            .commit_in_doubt = commit_in_doubt,
            .begin_with = begin_with,
            .cancel = cancel,
            .end_attached = end_attached,
            .lease_left = lease_left,
            .session_target = session_target,
            .notification_wait = notification_wait,
            .socket = connection_socket,
            .set_notice_handler = set_notice_handler,
            .tables = tables,
            .columns = columns,
            .batch_begin = batch_begin,
            .set_statement_cache = set_statement_cache,
            .server_role = server_role,
            .commit_position = commit_position,
            .has_replayed = has_replayed,
        },
    .write_begin_flags = 0,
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
    .expand_list = PGSQLEscapeStringEX3,
    .expand_values = expand_values,
};

}  // namespace dravdb::pgsql

extern "C" void PGSQLInit(DRAVDBBackendOps *ops) {
    if (ops) *ops = dravdb::pgsql::kOps;
}
