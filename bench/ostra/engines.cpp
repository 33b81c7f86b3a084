/*
 * Adapts four key-value stores to the KvEngine interface, so the benchmark can drive each of them
 * through the same calls. makeEngine picks an adapter by name; its constructor only records
 * settings, and open then creates the handles that put, get and loadAll rely on, so open has to
 * succeed first. Those calls report failure as false or a zero count, while the details of a
 * failed open in the LMDB, LevelDB and SQLite adapters go to stderr. Handles and prepared
 * statements kept from open are reused by later calls, which keeps set-up cost out of the single
 * operations.
 */
#include "engines.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "ostra/Ostra.h"

namespace ostrabench {

namespace {

// ---- The store ----

std::atomic<uint64_t> g_storeProblems{0};

// Warnings and errors are counted, and the first few shown, so a failing store does not pass as a
// fast one; everything below is dropped by the level check.
void countStoreProblem(ostra::StoreLogLevel level, const char* unit, int line, const char* operation,
                       const std::string& message) {
    // fetch_add returns the count before the increment, so values 0 to 4 print and the sixth
    // problem onwards is only counted. Being atomic, the counter stays exact even when several
    // threads log at once.
    if (g_storeProblems.fetch_add(1) < 5) {
        std::fprintf(stderr, "store log [%s] <%s:%d::%s> %s\n", ostra::storeLogLevelLetter(level), unit, line,
                     operation, message.c_str());
    }
}

class OstraEngine : public KvEngine {
public:
    OstraEngine(std::string folder, bool multiProcess) : folder_(std::move(folder)), multiProcess_(multiProcess) {}

    // The folder reaches the store only through this call, since open passes just an id and a
    // mode. It therefore belongs before open.
    void prepareProcess() override {
        ostra::Ostra::initializeOstra(folder_, ostra::StoreLogLevel::Warning, &countStoreProblem);
    }
    bool open() override {
        store_ = ostra::Ostra::ostraWithID(
            "bench", multiProcess_ ? ostra::StoreProcessMode::MultiProcess : ostra::StoreProcessMode::SingleProcess);
        return store_ != nullptr;
    }
    bool put(const std::string& key, std::string_view value) override {
        // What setString does, without a std::string copy of the value.
        return store_->setBytes(ostra::ValueBuffer(value.data(), value.size(), ostra::ValueBuffer::CopyMode::NoCopy),
                                key);
    }
    bool get(const std::string& key, std::string& value) override { return store_->getString(key, value); }
    size_t loadAll() override { return store_->count(); }
    // The counter is global to the process, so the number covers every OstraEngine in it and is
    // not reset by open.
    uint64_t problems() const override { return g_storeProblems.load(); }

private:
    std::string folder_;
    bool multiProcess_;
    // Obtained from ostraWithID and not deleted by this class.
    ostra::Ostra* store_ = nullptr;
};

// ---- LMDB, without syncing ----

class LmdbEngine : public KvEngine {
public:
    explicit LmdbEngine(std::string folder) : folder_(std::move(folder)) {}
    // The read transaction has to end before the environment closes, because it still refers to
    // it. Both checks matter after a failed open, which can leave env_ set and readTxn_ null.
    ~LmdbEngine() override {
        if (readTxn_ != nullptr) mdb_txn_abort(readTxn_);
        if (env_ != nullptr) mdb_env_close(env_);
    }

    bool open() override {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        // The steps short-circuit in the order LMDB needs: create the handle, configure it, then
        // open it. The map size, 4 * 2^30 bytes or 4 GiB, is the upper limit of the database, and
        // writes that need more space fail.
        if (!check(mdb_env_create(&env_), "mdb_env_create") ||
            !check(mdb_env_set_mapsize(env_, size_t{4} << 30), "mdb_env_set_mapsize") ||
            !check(mdb_env_open(env_, folder_.c_str(), MDB_NOSYNC, 0600), "mdb_env_open")) {
            return false;
        }
        MDB_txn* txn = nullptr;
        if (!check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin")) return false;
        // A null name selects the unnamed main database. The handle becomes usable by other
        // transactions only once this one commits, so the commit below is needed even though
        // nothing was written.
        if (!check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open")) {
            mdb_txn_abort(txn);
            return false;
        }
        if (!check(mdb_txn_commit(txn), "mdb_txn_commit")) return false;
        // One read transaction, reset between gets and renewed for the next: its cheapest use.
        if (!check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &readTxn_), "mdb_txn_begin")) return false;
        // Reset gives up the snapshot but keeps the transaction object and its reader slot. A
        // snapshot held open would keep writers from reusing the pages it can see, and the file
        // would grow during overwrites.
        mdb_txn_reset(readTxn_);
        return true;
    }

    bool put(const std::string& key, std::string_view value) override {
        MDB_txn* txn = nullptr;
        if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
        // MDB_val has a non-const pointer for both input and output; mdb_put without reserve flags
        // only reads these bytes, so casting the const away is sound.
        MDB_val k{key.size(), const_cast<char*>(key.data())};
        MDB_val v{value.size(), const_cast<char*>(value.data())};
        if (mdb_put(txn, dbi_, &k, &v, 0) != 0) {
            mdb_txn_abort(txn);
            return false;
        }
        // Commit frees the transaction whether or not it succeeds, so no abort may follow it,
        // unlike the failed mdb_put above.
        return mdb_txn_commit(txn) == 0;
    }

    bool get(const std::string& key, std::string& value) override {
        if (mdb_txn_renew(readTxn_) != 0) return false;
        MDB_val k{key.size(), const_cast<char*>(key.data())};
        MDB_val v{0, nullptr};
        const bool found = mdb_get(readTxn_, dbi_, &k, &v) == 0;
        // v points straight into the memory map and is valid only while the transaction is live,
        // so the copy has to come before the reset.
        if (found) value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
        mdb_txn_reset(readTxn_);
        return found;
    }

    size_t loadAll() override {
        MDB_txn* txn = nullptr;
        MDB_cursor* cursor = nullptr;
        if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return 0;
        if (mdb_cursor_open(txn, dbi_, &cursor) != 0) {
            mdb_txn_abort(txn);
            return 0;
        }
        size_t count = 0;
        MDB_val k;
        MDB_val v;
        unsigned sum = 0;
        // Both ends of every value are read, so each value's pages are really touched.
        for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
            const auto* bytes = static_cast<const unsigned char*>(v.mv_data);
            // The size test keeps mv_size - 1 from wrapping on an empty value. A value of bytes 1,
            // 2, 3 adds 1 + 3 = 4, and a one-byte value adds its byte twice, which is harmless as
            // the sum has no meaning of its own.
            if (v.mv_size > 0) sum += bytes[0] + bytes[v.mv_size - 1];
            sum += static_cast<const unsigned char*>(k.mv_data)[0];
            ++count;
        }
        sink_ = sum;
        mdb_cursor_close(cursor);
        mdb_txn_abort(txn);
        return count;
    }

private:
    static bool check(int rc, const char* what) {
        if (rc == 0) return true;
        std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
        return false;
    }

    std::string folder_;
    MDB_env* env_ = nullptr;
    MDB_dbi dbi_ = 0;
    MDB_txn* readTxn_ = nullptr;
    // Volatile makes the final store observable, so the compiler can't drop the sum and with it
    // the reads of the scanned bytes.
    volatile unsigned sink_ = 0;
};

// ---- LevelDB, writes not synced ----

class LevelDbEngine : public KvEngine {
public:
    explicit LevelDbEngine(std::string folder) : folder_(std::move(folder)) {}
    ~LevelDbEngine() override { delete db_; }

    bool open() override {
        leveldb::Options options;
        options.create_if_missing = true;
        const leveldb::Status status = leveldb::DB::Open(options, folder_, &db_);
        if (!status.ok()) std::fprintf(stderr, "leveldb open: %s\n", status.ToString().c_str());
        return status.ok();
    }
    bool put(const std::string& key, std::string_view value) override {
        leveldb::WriteOptions options;
        // The write reaches the log file without waiting for the disk, so it can outlive a crash
        // of the process but not necessarily one of the machine.
        options.sync = false;
        return db_->Put(options, key, leveldb::Slice(value.data(), value.size())).ok();
    }
    bool get(const std::string& key, std::string& value) override {
        return db_->Get(leveldb::ReadOptions(), key, &value).ok();
    }
    size_t loadAll() override {
        // LevelDB requires iterators to be gone before their database is deleted; as a local, this
        // one ends with the call.
        std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
        size_t count = 0;
        unsigned sum = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            const leveldb::Slice v = it->value();
            if (!v.empty()) sum += static_cast<unsigned char>(v[0]) + static_cast<unsigned char>(v[v.size() - 1]);
            sum += static_cast<unsigned char>(it->key()[0]);
            ++count;
        }
        sink_ = sum;
        // Valid turns false both at the end and on an error, so the status tells them apart; an
        // interrupted scan gives 0 rather than a partial count.
        return it->status().ok() ? count : 0;
    }

private:
    std::string folder_;
    leveldb::DB* db_ = nullptr;
    volatile unsigned sink_ = 0;
};

// ---- SQLite, WAL with synchronous=NORMAL ----

class SqliteEngine : public KvEngine {
public:
    SqliteEngine(std::string folder, bool shared, size_t valueSize)
        : folder_(std::move(folder)), shared_(shared), withoutRowid_(valueSize * 20 <= 4096) {}
    ~SqliteEngine() override {
        // Statements go first because sqlite3_close refuses a connection that still has some.
        // Finalizing a null statement does nothing, so a partly failed open is handled too.
        sqlite3_finalize(putStatement_);
        sqlite3_finalize(getStatement_);
        if (db_ != nullptr) sqlite3_close(db_);
    }

    bool open() override {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        const std::string path = folder_ + "/kv.sqlite";
        // NOMUTEX drops SQLite's own connection lock, so one connection must not be used by two
        // threads at once. A failed open usually still sets db_, which report reads and the
        // destructor closes.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            report("open");
            return false;
        }
        sqlite3_busy_timeout(db_, 10000);
        // One process alone holds its locks (and keeps the WAL index on the heap); shared mode takes
        // them per transaction, as several processes on one database must.
        if (!shared_ && !exec("PRAGMA locking_mode=EXCLUSIVE")) return false;
        // Small rows are fastest in a table clustered on the key; rows past about a twentieth of a
        // page would spill to overflow pages there, so they go to a rowid table with a key index.
        if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
            !exec(withoutRowid_ ? "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID"
                                : "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB)")) {
            return false;
        }
        // Preparing resolves kv against the schema, so the table must exist by now.
        if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)", -1, &putStatement_, nullptr) !=
                SQLITE_OK ||
            sqlite3_prepare_v2(db_, "SELECT v FROM kv WHERE k = ?1", -1, &getStatement_, nullptr) != SQLITE_OK) {
            report("prepare");
            return false;
        }
        return true;
    }

    bool put(const std::string& key, std::string_view value) override {
        for (int attempt = 0; attempt < 100; ++attempt) {
            // SQLITE_STATIC makes SQLite keep the caller's pointers without copying. They are
            // stale once put returns, which is fine because each use of the statement binds anew
            // before stepping.
            sqlite3_bind_blob(putStatement_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(putStatement_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            const int rc = sqlite3_step(putStatement_);
            // A statement that has been stepped refuses new bindings until it is reset.
            sqlite3_reset(putStatement_);
            if (rc == SQLITE_DONE) return true;
            // A writer in another process may win past the busy handler (a stale snapshot): retry.
            if ((rc & 0xff) != SQLITE_BUSY) break;
        }
        return false;
    }

    bool get(const std::string& key, std::string& value) override {
        sqlite3_bind_blob(getStatement_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(getStatement_);
        const bool found = rc == SQLITE_ROW;
        if (found) {
            const void* blob = sqlite3_column_blob(getStatement_, 0);
            value.assign(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(getStatement_, 0)));
        }
        // Resetting ends the implicit read transaction and invalidates the blob pointer, so it
        // follows the copy. Left open, the old snapshot would hold back WAL checkpoints.
        sqlite3_reset(getStatement_);
        return found;
    }

    size_t loadAll() override {
        sqlite3_stmt* scan = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT k, v FROM kv", -1, &scan, nullptr) != SQLITE_OK) return 0;
        size_t count = 0;
        unsigned sum = 0;
        while (sqlite3_step(scan) == SQLITE_ROW) {
            const auto* v = static_cast<const unsigned char*>(sqlite3_column_blob(scan, 1));
            const int size = sqlite3_column_bytes(scan, 1);
            if (size > 0) sum += v[0] + v[size - 1];
            sum += static_cast<const unsigned char*>(sqlite3_column_blob(scan, 0))[0];
            ++count;
        }
        sink_ = sum;
        sqlite3_finalize(scan);
        return count;
    }

private:
    bool exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
        std::fprintf(stderr, "sqlite %s: %s\n", sql, error != nullptr ? error : "?");
        // SQLite allocates the message, so it must be released with its own function, which
        // accepts null.
        sqlite3_free(error);
        return false;
    }
    // sqlite3_errmsg describes the latest call on the connection, so report has to run before any
    // other use of db_.
    void report(const char* what) { std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db_)); }

    std::string folder_;
    bool shared_;
    bool withoutRowid_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* putStatement_ = nullptr;
    sqlite3_stmt* getStatement_ = nullptr;
    volatile unsigned sink_ = 0;
};

}  // namespace

// The order here is also the order in which main.cpp registers benchmarks and prints rows. A name
// added here needs a branch in makeEngine, which otherwise returns null for it.
const std::vector<std::string>& engineNames() {
    static const std::vector<std::string> names = {"ostra", "ostra-mp", "lmdb", "leveldb", "sqlite", "sqlite-mp"};
    return names;
}

// Only the SQLite adapters use valueSize. Names must match exactly, and the caller owns the
// unopened engine it gets.
std::unique_ptr<KvEngine> makeEngine(const std::string& name, const std::string& folder, size_t valueSize) {
    if (name == "ostra") return std::make_unique<OstraEngine>(folder, false);
    if (name == "ostra-mp") return std::make_unique<OstraEngine>(folder, true);
    if (name == "lmdb") return std::make_unique<LmdbEngine>(folder);
    if (name == "leveldb") return std::make_unique<LevelDbEngine>(folder);
    if (name == "sqlite") return std::make_unique<SqliteEngine>(folder, false, valueSize);
    if (name == "sqlite-mp") return std::make_unique<SqliteEngine>(folder, true, valueSize);
    return nullptr;
}

}  // namespace ostrabench
