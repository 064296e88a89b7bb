#include <ferrowind/keystore/Persistence.hpp>

#include <ferrowind/keystore/PrivateFile.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace ferrowind {

namespace {

constexpr int BUSY_TIMEOUT_MS = 2000;

bool isNameChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One use of a prepared statement, reset on entry and again on exit: a
// select left standing on a row would keep its read lock on the file and make
// writers on other connections wait out their busy time-out and fail.
class Use {
public:
    explicit Use(sqlite3_stmt* s) : m_s(s) {
        sqlite3_reset(m_s);
        sqlite3_clear_bindings(m_s);
    }
    ~Use() { sqlite3_reset(m_s); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool bind(int index, const std::string& text) {
        return sqlite3_bind_text(m_s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }
    bool bind(int index, int value) { return sqlite3_bind_int(m_s, index, value) == SQLITE_OK; }
    int step() { return sqlite3_step(m_s); }
    std::string text(int column) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(m_s, column));
        return t ? std::string(t) : std::string();
    }

private:
    sqlite3_stmt* m_s;
};

}  // namespace

std::string Persistence::sanitizeName(const std::string& name) {
    std::string out = name;
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), 'p');
    for (char& c : out)
        if (!isNameChar(static_cast<unsigned char>(c))) c = '_';
    return out;
}

Persistence::Persistence(const std::string& directory, const std::string& name, bool open,
                         unsigned int keyLength, unsigned int valueLength)
    : m_table_name(sanitizeName(name)), m_key_length(keyLength), m_value_length(valueLength) {
    if (open) this->open(directory);
}

void Persistence::open(const std::string& directory) {
    const std::filesystem::path path =
        (std::filesystem::absolute(directory.empty() ? std::string(".") : directory) / m_table_name)
            .lexically_normal()
            .string() +
        ".db";
    const std::string pathText = path.string();

    std::lock_guard<std::mutex> lock(m_mutex);
    // A planted link or a file others can read would hand the keys to them.
    if (const std::string problem = privateFileProblem(pathText); !problem.empty())
        throw PersistenceFailed("", problem.c_str());
    // The keys are secret material: create the file owner-only before SQLite
    // does (its default mode is world-readable). The journal takes the
    // database's mode. An existing file is left as it is.
    const int fd =
        ::open(pathText.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd >= 0) ::close(fd);

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(
            pathText.c_str(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
            nullptr) != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw PersistenceFailed(message, pathText.c_str());
    }
    m_db = db;
    // Wait for other connections before the first statement, not after the
    // CREATE TABLE: it too needs the file and would fail at once while
    // another connection writes.
    sqlite3_busy_timeout(m_db, BUSY_TIMEOUT_MS);
    try {
        const std::string create = "CREATE TABLE IF NOT EXISTS " + m_table_name + " ( k VARCHAR(" +
                                   std::to_string(m_key_length) + ") PRIMARY KEY, v VARCHAR(" +
                                   std::to_string(m_value_length) + "), age INTEGER )";
        char* error = nullptr;
        if (sqlite3_exec(m_db, create.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "";
            sqlite3_free(error);
            throw PersistenceFailed(text, sqlite3_errmsg(m_db));
        }
        sqlite3_exec(m_db, "PRAGMA read_uncommitted = true", nullptr, nullptr, nullptr);
        sqlite3_exec(m_db, "PRAGMA synchronous = off", nullptr, nullptr, nullptr);
        sqlite3_exec(m_db, "PRAGMA journal_mode = off", nullptr, nullptr, nullptr);

        const std::string& n = m_table_name;
        prepare(m_insert, "INSERT INTO " + n + " VALUES(?,?,?)", "Preparing INSERT statement: ");
        prepare(m_select_one, "SELECT v FROM " + n + " WHERE k = ?", "Preparing SELECT one statement: ");
        prepare(m_select_all, "SELECT k,v FROM " + n, "Preparing SELECT all statement: ");
        prepare(m_update, "UPDATE " + n + " SET v = ? WHERE k = ?", "Preparing UPDATE statement: ");
        prepare(m_delete, "DELETE FROM " + n + " WHERE k = ?", "Preparing DELETE statement: ");
        prepare(m_count, "SELECT COUNT(*) FROM " + n, "Preparing COUNT statement: ");
        prepare(m_update_age, "UPDATE " + n + " SET age = ? WHERE k = ?",
                "Preparing FIND-UPDATE statement: ");
    } catch (...) {
        for (sqlite3_stmt* s :
             {m_insert, m_select_one, m_select_all, m_update, m_delete, m_count, m_update_age})
            sqlite3_finalize(s);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
    m_database_path = pathText;
    m_open = true;
}

void Persistence::prepare(sqlite3_stmt*& statement, const std::string& sql, const char* prefix) {
    if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()) + 1, &statement, nullptr) !=
        SQLITE_OK)
        throw PersistenceFailed(prefix, sqlite3_errmsg(m_db));
}

Persistence::~Persistence() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_db) return;
    for (sqlite3_stmt* s : {m_insert, m_select_one, m_select_all, m_update, m_delete, m_count, m_update_age})
        sqlite3_finalize(s);
    if (sqlite3_close(m_db) != SQLITE_OK) {
        // No caller to tell: record it.
        LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("stream.Persistence"),
                        PersistenceFailed("Closing database: ", sqlite3_errmsg(m_db)).what());
    }
    m_db = nullptr;
}

int Persistence::currentAge() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Local wall-clock fields counted as if they were UTC.
    const long long seconds = static_cast<long long>(timegm(&local));
    return static_cast<int>(static_cast<unsigned int>(seconds & 0xffffffffLL));
}

Persistence::WriteLock::WriteLock(Persistence& store) : m_store(store) {
    if (!store.m_open) throw PersistenceFailed("Locking database: ", "not open");
    std::lock_guard<std::mutex> lock(store.m_mutex);
    if (sqlite3_exec(store.m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw PersistenceFailed("Locking database: ", sqlite3_errmsg(store.m_db));
}

Persistence::WriteLock::~WriteLock() {
    std::lock_guard<std::mutex> lock(m_store.m_mutex);
    if (sqlite3_exec(m_store.m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(m_store.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Persistence::insert(const std::string& key, const std::string& value) {
    if (!m_open) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_insert);
    if (!s.bind(1, key) || !s.bind(2, value) || !s.bind(3, currentAge())) return false;
    return s.step() == SQLITE_DONE;
}

std::string Persistence::find(const std::string& key) const {
    if (!m_open) return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_select_one);
    if (!s.bind(1, key) || s.step() != SQLITE_ROW) return {};
    return s.text(0);
}

void Persistence::findAll(std::map<std::string, std::string>& out) const {
    out.clear();
    if (!m_open) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_select_all);
    while (s.step() == SQLITE_ROW) out.emplace(s.text(0), s.text(1));
}

bool Persistence::update(const std::string& key, const std::string& value) {
    if (!m_open) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_update);
    if (!s.bind(1, value) || !s.bind(2, key)) return false;
    return s.step() == SQLITE_DONE;
}

bool Persistence::remove(const std::string& key) {
    if (!m_open) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    Use s(m_delete);
    if (!s.bind(1, key)) return false;
    return s.step() == SQLITE_DONE && sqlite3_changes(m_db) > 0;
}

}  // namespace ferrowind
