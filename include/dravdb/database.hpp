/* SPDX-License-Identifier: MIT */
/*
 * dravdb/database.hpp: connections and transactions.  Database opens a
 * connection (or takes a C handle) and runs statements, templates and
 * streams on it; Transaction rolls back unless it is committed;
 * CommitPosition says where a commit stands.  The
 * expansion of templates, for a connection or for an engine alone, is
 * here too, beside Database::expand.
 */
#ifndef DRAVDB_DATABASE_HPP
#define DRAVDB_DATABASE_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dravdb.h"
#include "dravdb/batch.hpp"
#include "dravdb/checks.hpp"
#include "dravdb/error.hpp"
#include "dravdb/notify.hpp"
#include "dravdb/result.hpp"
#include "dravdb/statement.hpp"
#include "dravdb/traits.hpp"

namespace dravdb {

/* The two engines; the values are the C database types. */
enum class Engine : int { sqlite = DRAVDB_SQLITE, pgsql = DRAVDB_PGSQL };

/* Host, user and password for a connection; null leaves each to the engine
 * (SQLite ignores all three). */
struct Login {
    const char *host = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
};

/* ---- Template expansion ----------------------------------------------- */

namespace detail {

/*
 * The arguments of a checked template as the C array entries read them, in
 * tag order: text for VAR, LVAR and NEVAR, a number for INT and LLINT (the
 * checks made sure that each argument suits its tag).  A string_view is
 * copied, since the library needs a NUL.  The entries point into the
 * arguments and into this object, so it is neither copied nor moved.
 */
template <class... Args> class CValues {
    static constexpr std::size_t N = sizeof...(Args);

public:
    explicit CValues(const Args &...args) {
        std::size_t i = 0;
        (set(i++, args), ...);
    }
    CValues(const CValues &) = delete;
    CValues &operator=(const CValues &) = delete;

    int count() const noexcept { return static_cast<int>(N); }
    const DRAVDBTemplateValue *data() const noexcept { return N ? values_.data() : nullptr; }

private:
    template <class T> void set(std::size_t i, const T &v) {
        using D = std::decay_t<T>;
        DRAVDBTemplateValue &c = values_[i];
        if constexpr (std::is_same_v<D, std::string_view>) {
            copies_[i].assign(v.data(), v.size());
            c.text = copies_[i].c_str();
        } else if constexpr (std::is_same_v<D, std::string>) {
            c.text = v.c_str();
        } else if constexpr (std::is_same_v<D, Unescaped>) {
            c.text = v.text().c_str();
        } else if constexpr (is_string_like_v<D>) {
            c.text = v;  // a null pointer inserts nothing
        } else {
            c.number = static_cast<long long>(v);
        }
    }

    std::array<DRAVDBTemplateValue, N> values_{};
    std::array<std::string, N> copies_;
};

/* Expansion for a connection: escaped for that connection itself, the
 * reason for a failure from the connection. */
template <class... Args> CString expand_for(DRAVDBHandle *db, const BasicTemplate<Args...> &tmpl, const Args &...args) {
    const CValues<Args...> values(args...);
    CString out(DRAVDBExpandTemplate(db, tmpl.text().data(), values.count(), values.data()));
    if (!out) throw Error(db);
    return out;
}

/* Expansion for an engine, without a connection.  The C call gives no
 * reason; with the arguments checked, only memory can run out. */
template <class... Args> CString expand_for(Engine engine, const BasicTemplate<Args...> &tmpl, const Args &...args) {
    const CValues<Args...> values(args...);
    CString out(DRAVDBExpandTemplateEX2(static_cast<int>(engine), tmpl.text().data(), values.count(), values.data()));
    if (!out) throw Error("template expansion failed: out of memory");
    return out;
}

}  // namespace detail

/* Expands a template for an engine, escaping each value as that engine
 * needs (PostgreSQL: as libpq's last connection was set up); the SQL text
 * that results. */
template <class... Args> std::string expand(Engine engine, Template<Args...> tmpl, Args &&...args) {
    return detail::expand_for<Args...>(engine, tmpl, args...).get();
}

/* ---- Databases and transactions --------------------------------------- */

namespace detail {

/* Why the calling thread's last connect failed, as the library says it
 * (never with a password); empty when it gives no reason. */
inline std::string connect_reason() {
    const char *why = DRAVDBConnectErrorGet();
    return why && *why ? trimmed(why) : std::string();
}

}  // namespace detail

/*
 * The modes of a transaction (DRAVDB_TX_...), combined with |:
 * immediate and exclusive take SQLite's write lock at the begin (nothing
 * on PostgreSQL); read_committed, repeatable_read and serializable are
 * PostgreSQL's isolation levels (SQLite is serializable); read_only
 * (PostgreSQL READ ONLY, SQLite query_only for the transaction) and
 * deferrable (PostgreSQL's) go with any of them.
 */
enum class TxFlags : int {
    none = 0,
    immediate = DRAVDB_TX_IMMEDIATE,
    exclusive = DRAVDB_TX_EXCLUSIVE,
    read_committed = DRAVDB_TX_READ_COMMITTED,
    repeatable_read = DRAVDB_TX_REPEATABLE_READ,
    serializable = DRAVDB_TX_SERIALIZABLE,
    read_only = DRAVDB_TX_READ_ONLY,
    deferrable = DRAVDB_TX_DEFERRABLE,
};
constexpr TxFlags operator|(TxFlags a, TxFlags b) noexcept {
    return static_cast<TxFlags>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr TxFlags operator&(TxFlags a, TxFlags b) noexcept {
    return static_cast<TxFlags>(static_cast<int>(a) & static_cast<int>(b));
}
constexpr TxFlags &operator|=(TxFlags &a, TxFlags b) noexcept { return a = a | b; }

/*
 * Where a commit stands (DRAVDBCommitPosition): a small value that
 * Database::commit_position() gives after a commit and
 * Pool::acquire_after() takes, so that a read on a standby sees what the
 * commit wrote.  It holds the library's text ("X/Y"); two positions are
 * equal when their texts are.
 */
class CommitPosition {
public:
    /* The longest text: "FFFFFFFF/FFFFFFFF". */
    static constexpr std::size_t kMaxLength = 17;

    /* A position from its text, as DRAVDBCommitPosition writes one (or as
     * it was kept elsewhere); whether it is one is the library's to say
     * when it is used.  Throws Error for a text longer than any. */
    explicit CommitPosition(std::string_view text) {
        if (text.size() > kMaxLength) throw Error("not a commit position: the text is too long");
        std::copy(text.begin(), text.end(), text_.begin());
    }
    const char *c_str() const noexcept { return text_.data(); }
    std::string str() const { return text_.data(); }
    friend bool operator==(const CommitPosition &, const CommitPosition &) noexcept = default;

private:
    std::array<char, kMaxLength + 1> text_{};
};

/*
 * A connection.  A name beginning with '/' is an SQLite file (which must
 * exist), any other name a PostgreSQL database.  Move-only; closes its
 * connection when destroyed, except for the persistent handle, which the
 * library owns and which this object only views.
 *
 * Statements: query(), prepare(), stream() and batch() bind their values
 * apart from the text ($1 ... $n), which is a literal checked at compile
 * time or runtime_sql().  execute() takes a checked template (a string literal,
 * whose tags must match the arguments, or none at all), or
 * runtime_template(); execute_plain() and select_limit() take SQL text as
 * it is, for text made at run time.  wait_notification(), socket() and
 * set_notice_handler() hand on what the server says beside the results.
 */
class Database {
public:
    /* No connection, as after close(). */
    Database() noexcept = default;
    /* Opens a plain connection; throws Error when the engine refuses (the
     * engine writes the reason to the system log). */
    explicit Database(const std::string &dbname, const Login &login = {})
        : db_(DRAVDBConnect(login.host, login.user, login.password,
                            detail::c_text(dbname, "the database name").c_str())),
          owned_(true) {
        if (!db_) connect_failed(dbname);
    }

    /* The process-wide persistent connection, opened or reused by the
     * engine; the object does not close it.  Every persistent connect
     * rewrites the one handle that all such objects view. */
    static Database persistent(const std::string &dbname, const Login &login = {}) {
        DRAVDBHandle *h =
            DRAVDBPConnect(login.host, login.user, login.password, detail::c_text(dbname, "the database name").c_str());
        if (!h) connect_failed(dbname);
        return Database(h, false);
    }

    /* Opens a plain connection named by a URI (DRAVDBConnectURI: file:
     * for SQLite, postgresql:// or postgres:// for PostgreSQL); throws
     * Error with the library's reason when it cannot. */
    static Database uri(const std::string &uri) {
        DRAVDBHandle *h = DRAVDBConnectURI(detail::c_text(uri, "the URI").c_str());
        if (!h) connect_failed(uri);
        return Database(h, true);
    }

    /* dbname as messages show it: an SQLite path as given, a PostgreSQL
     * name as the library shows it (a connection string without the value
     * of any password in it). */
    static std::string shown_name(const std::string &dbname) {
        detail::CString shown(DRAVDBRedactConnInfo(dbname.c_str(), nullptr));
        return shown ? std::string(shown.get()) : std::string("(the database name)");
    }

    /* Takes a C handle; owned: close it when destroyed. */
    Database(DRAVDBHandle *db, bool owned) noexcept : db_(db), owned_(owned) {}
    Database(Database &&o) noexcept
        : db_(std::exchange(o.db_, nullptr)), owned_(o.owned_), link_(std::move(o.link_)),
          notice_(std::move(o.notice_)) {}
    Database &operator=(Database &&o) noexcept {
        if (this != &o) {
            let_go();
            db_ = std::exchange(o.db_, nullptr);
            owned_ = o.owned_;
            link_ = std::move(o.link_);
            notice_ = std::move(o.notice_);
        }
        return *this;
    }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database() { let_go(); }

    /* Closes the connection now, the persistent one too; later calls throw. */
    void close() noexcept {
        unlink();
        DRAVDBClose(std::exchange(db_, nullptr));
        notice_.reset();
    }
    /* Whether the object holds a connection. */
    bool is_open() const noexcept { return db_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }

    /* The engine behind the connection. */
    Engine engine() const { return static_cast<Engine>(DRAVDBDatabaseTypeGet(live())); }
    /* The engine's own connection: sqlite3* or PGconn*. */
    void *native_connection() const { return DRAVDBInternalDBHdlGet(live()); }
    /* The C handle, still owned as before. */
    DRAVDBHandle *native_handle() const noexcept { return db_; }
    /* The library's reason for the last call on the connection that failed. */
    std::string last_error() const { return detail::trimmed(DRAVDBErrorGet(live())); }

    /* Expands a checked template and runs it (SQLite runs every statement
     * of the text); the result, or Error with the library's reason.  A
     * string literal without tags takes no arguments. */
    template <class... Args> Result execute(Template<Args...> tmpl, Args &&...args) {
        DRAVDBHandle *db = live();
        return run(db, detail::expand_for<Args...>(db, tmpl, args...).get());
    }
    /*
     * Runs one statement with the arguments bound to $1 ... $n
     * (DRAVDBExecuteParams): nothing an argument holds is read as SQL.
     * For a literal text the number of arguments and the single statement
     * are checked at compile time (see Sql); runtime_sql(text) is checked
     * by the library.  Arguments: integer types and floating-point types
     * (written as the shortest text that reads back as the same value;
     * NaN, Infinity, -Infinity), bool (bound as 1 or 0, which PostgreSQL
     * reads as a boolean and SQLite stores as its integer), text
     * (const char*, std::string, std::string_view; one holding a NUL byte
     * throws), bytes as a binary value (std::span of std::byte or unsigned
     * char, std::vector<std::byte>, std::vector<unsigned char>: SQLite
     * BLOB, PostgreSQL bytea), and SQL NULL: nullptr, std::nullopt, an
     * empty std::optional (a full one binds its value) and a null const
     * char*.  The Result, or Error with the library's reason.
     */
    template <class... Args> Result query(Sql<Args...> sql, const Args &...args) {
        DRAVDBHandle *db = live();
        const detail::BoundValues<sizeof...(Args)> bound(args...);
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecuteParams(db, sql.c_str(), bound.count(), bound.values(), bound.lengths(), &res) < 0) fail();
        return Result(res, DRAVDBAffectedRows(db, res));
    }

    /* Prepares one statement for any number of executions with new
     * values (DRAVDBPrepare); Error with the library's reason.  The
     * number of arguments is checked when it runs; prepare<Args...>()
     * checks it at compile time. */
    Statement prepare(SqlText sql) { return prepare_text(sql.c_str()); }
    /* Prepares one statement that takes arguments of the types Args, as
     * prepare() does: the placeholders of a literal text are checked
     * against them while the program compiles, e.g.
     *   auto st = db.prepare<int, std::string>("INSERT INTO t VALUES ($1, $2)");
     *   st.execute(7, "seven"); */
    template <class... Args> TypedStatement<Args...> prepare(Sql<Args...> sql) {
        return TypedStatement<Args...>(prepare_text(sql.c_str()));
    }

    /* Runs one statement with the arguments bound, as query() does, and
     * hands out its rows one at a time (DRAVDBExecuteStream). */
    template <class... Args> Stream stream(Sql<Args...> sql, const Args &...args) {
        DRAVDBHandle *db = live();
        std::shared_ptr<detail::Link> l = link();
        const detail::BoundValues<sizeof...(Args)> bound(args...);
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecuteStream(db, sql.c_str(), bound.count(), bound.values(), bound.lengths(), &res) < 0) fail();
        return Stream(res, std::move(l));
    }

    /* A new batch of statements to run together (see Batch); nothing is
     * sent before its run(). */
    Batch batch() {
        DRAVDBHandle *db = live();
        std::shared_ptr<detail::Link> l = link();
        DRAVDBBatch *b = DRAVDBBatchBegin(db);
        if (!b) fail();
        return Batch(b, std::move(l));
    }

    /* Runs SQL text as it is, with nothing expanded: for text made at run
     * time.  A NUL inside throws. */
    Result execute_plain(std::string_view sql) {
        DRAVDBHandle *db = live();
        return run(db, detail::c_text(sql, "the SQL text").c_str());
    }

    /* Runs a query as it is with a row limit (0 or below: none) and an
     * offset (below 0: none) added by the engine; sql must end where a
     * LIMIT clause may follow (not in ';'). */
    Result select_limit(std::string_view sql, int limit, int offset = -1) {
        DRAVDBHandle *db = live();
        DRAVDBResult *res = nullptr;
        if (DRAVDBSelectLimit(db, detail::c_text(sql, "the SQL text").c_str(), limit, offset, &res) < 0) fail();
        return Result(res, DRAVDBAffectedRows(db, res));
    }

    /* The tables and views that a statement can name (DRAVDBTables): a
     * Result with the columns schema, name and kind ("table" or "view"). */
    Result tables() {
        DRAVDBHandle *db = live();
        DRAVDBResult *res = nullptr;
        if (DRAVDBTables(db, &res) < 0) fail();
        return Result(res);
    }
    /* The columns of a table or view, found as the engine finds its name
     * written unquoted (DRAVDBColumns): a Result with the columns position,
     * name, type (a ValueType's code), decltype, nullable, default and
     * pk_position, without rows for a name that finds nothing. */
    Result columns(std::string_view table) {
        DRAVDBHandle *db = live();
        DRAVDBResult *res = nullptr;
        if (DRAVDBColumns(db, detail::c_text(table, "the table name").c_str(), &res) < 0) fail();
        return Result(res);
    }

    /* Expands a checked template with this connection's escaping. */
    template <class... Args> std::string expand(Template<Args...> tmpl, Args &&...args) const {
        return detail::expand_for<Args...>(live(), tmpl, args...).get();
    }

    /*
     * The oldest notification not yet taken (DRAVDBNotificationWait),
     * waiting up to timeout for one: zero takes only what has come, a
     * negative timeout waits without limit.  Notifications that come while
     * other statements run are kept for it.  std::nullopt when none came
     * in time; Error with the library's reason when the wait fails (on
     * SQLite, which has none: 0A000; a lost connection: 08006).
     */
    std::optional<Notification> wait_notification(std::chrono::milliseconds timeout) {
        DRAVDBHandle *db = live();
        const auto ms = timeout.count() < 0 ? -1
                                            : std::min<std::chrono::milliseconds::rep>(timeout.count(),
                                                                                       std::numeric_limits<int>::max());
        const std::unique_ptr<DRAVDBNotification, detail::FreeNotification> n(
            DRAVDBNotificationWait(db, static_cast<int>(ms)));
        if (n) return Notification{n->channel, n->payload, n->pid};
        if (const char *why = DRAVDBErrorGet(db); why && *why) fail();
        return std::nullopt;
    }
    /* The connection's socket, to wait on with poll() before
     * wait_notification(0ms); -1 for SQLite. */
    int socket() const { return DRAVDBSocket(live()); }

    /*
     * Hands the connection's notices (DRAVDBSetNoticeHandler) to
     * fn(sqlstate, message) in place of libpq's default, which writes them
     * to stderr.  This object keeps fn until it is replaced or cleared, or
     * the connection goes (a pool's lease: until the lease ends).  fn runs
     * inside the call that got the notice and must not use this
     * connection; whatever it throws is dropped.  SQLite takes it and
     * never calls it.
     */
    template <class F>
    requires std::invocable<F &, std::string_view, std::string_view>
    void set_notice_handler(F fn) {
        DRAVDBHandle *db = live();
        auto fresh = std::make_unique<detail::NoticeHandler>(detail::NoticeHandler{std::move(fn)});
        if (DRAVDBSetNoticeHandler(db, &detail::NoticeHandler::call, fresh.get()) < 0)
            throw Error("the database is closed");
        notice_ = std::move(fresh);
    }
    /* libpq's default again. */
    void clear_notice_handler() noexcept {
        if (db_) DRAVDBSetNoticeHandler(db_, nullptr, nullptr);
        notice_.reset();
    }

    /* Where the connection's last commit stands, for a read elsewhere
     * that must see it (DRAVDBCommitPosition: asked of a PostgreSQL server
     * now, so call it right after the commit; SQLite's is always 0/0).
     * Throws Error before any commit and on a standby. */
    CommitPosition commit_position() {
        char text[CommitPosition::kMaxLength + 1];
        if (DRAVDBCommitPosition(live(), text, sizeof text) < 0) fail();
        return CommitPosition(text);
    }

    /* The plain transaction calls; Transaction wraps them. */
    void begin() {
        if (DRAVDBTransBegin(live()) < 0) fail();
    }
    /* Begins in the modes of flags (DRAVDBTransBeginWith); a combination
     * that cannot be (two isolation levels, immediate with exclusive)
     * throws Error with SQLSTATE HY024 and sends nothing. */
    void begin(TxFlags flags) {
        if (DRAVDBTransBeginWith(live(), static_cast<int>(flags)) < 0) fail();
    }
    void commit() {
        if (DRAVDBTransCommit(live()) < 0) fail();
    }
    void rollback() {
        if (DRAVDBTransRollback(live()) < 0) fail();
    }

private:
    Statement prepare_text(const char *sql) {
        DRAVDBHandle *db = live();
        std::shared_ptr<detail::Link> l = link();
        DRAVDBStatement *st = DRAVDBPrepare(db, sql);
        if (!st) fail();
        return Statement(st, std::move(l));
    }

    DRAVDBHandle *live() const {
        if (!db_) throw Error("the database is closed");
        return db_;
    }
    [[noreturn]] void fail() const { throw Error(live()); }

    /* The link that this object's statements and streams share, made with
     * the first of them. */
    std::shared_ptr<detail::Link> link() {
        if (!link_) link_ = std::make_shared<detail::Link>(detail::Link{db_});
        return link_;
    }
    /* Lets go of the connection: closes it when owned; a view takes its
     * notice handler back, whose callable goes with this object. */
    void let_go() noexcept {
        unlink();
        if (owned_) DRAVDBClose(db_);
        else if (notice_ && db_) DRAVDBSetNoticeHandler(db_, nullptr, nullptr);
        notice_.reset();
    }

    /* Tells the statements and streams that the connection goes. */
    void unlink() noexcept {
        if (link_) link_->db = nullptr;
        link_.reset();
    }

    Result run(DRAVDBHandle *db, const char *sql) {
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecute(db, sql, &res) < 0) fail();
        return Result(res, DRAVDBAffectedRows(db, res));
    }

    [[noreturn]] static void connect_failed(const std::string &dbname) {
        std::string message = detail::cat({"cannot connect to ", shown_name(dbname)});
        if (std::string why = detail::connect_reason(); !why.empty()) message.append(": ").append(why);
        throw detail::connect_error(message);
    }

    DRAVDBHandle *db_ = nullptr;
    bool owned_ = false;
    std::shared_ptr<detail::Link> link_;
    std::unique_ptr<detail::NoticeHandler> notice_; /* the notice handler set through this object, kept alive */
};

/*
 * A transaction on a Database, rolled back when destroyed while it is still
 * open.  Move-only; it must end before its Database closes (moving the
 * Database is fine).
 */
class Transaction {
public:
    /* Begins; throws Error when the engine refuses. */
    explicit Transaction(Database &db) : db_(db.native_handle()) { db.begin(); }
    /* Begins in the modes of flags, as Database::begin(flags). */
    Transaction(Database &db, TxFlags flags) : db_(db.native_handle()) { db.begin(flags); }
    Transaction(Transaction &&o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction &operator=(Transaction &&) = delete;
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() {
        if (db_ && DRAVDBTransActive(db_) == 1) DRAVDBTransRollback(db_);
    }

    /*
     * Commits; on failure throws Error with the library's reason.  A
     * transaction that the failure ended (on PostgreSQL the server rolls
     * back a transaction that a failed statement aborted) is over; one
     * still open (SQLite keeps it open when END fails) stays active, for
     * a retry or for the destructor's rollback.
     */
    void commit() {
        DRAVDBHandle *db = handle();
        if (DRAVDBTransCommit(db) == 0) {
            db_ = nullptr;
            return;
        }
        Error why(db);
        if (DRAVDBTransActive(db) != 1) db_ = nullptr;
        throw why;
    }
    /* Rolls back now; throws Error when the engine refuses. */
    void rollback() {
        DRAVDBHandle *db = std::exchange(db_, nullptr);
        if (!db) throw Error("the transaction has ended");
        if (DRAVDBTransRollback(db) < 0) throw Error(db);
    }
    /* Whether the transaction may still be open: neither commit() nor
     * rollback() has ended it. */
    bool is_active() const noexcept { return db_ != nullptr; }

private:
    DRAVDBHandle *handle() const {
        if (!db_) throw Error("the transaction has ended");
        return db_;
    }
    DRAVDBHandle *db_;
};

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_DATABASE_HPP */
