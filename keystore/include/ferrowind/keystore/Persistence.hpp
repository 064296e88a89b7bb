// Text values under text keys in one table of an SQLite file (one file per
// store). Every value reaches SQL as a bound parameter; the table name is
// reduced to letters, digits and "_".
#pragma once

#include <ferrowind/Exception.hpp>

#include <map>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace ferrowind {

class Persistence {
public:
    class PersistenceFailed : public Exception {
    public:
        PersistenceFailed(const std::string& what, const char* detail)
            : Exception("Persistence failed: ", what + (detail ? detail : "")) {}
    };

    // Opens (creating when missing, owner-only) the file `directory`/<table>.db
    // when `open` is true; throws PersistenceFailed, also for a file that is a
    // symbolic link, belongs to another user or is open to group or others. With `open` false the
    // store touches no file and every operation fails or finds nothing.
    Persistence(const std::string& directory, const std::string& name, bool open, unsigned int keyLength,
                unsigned int valueLength);
    virtual ~Persistence();

    Persistence(const Persistence&) = delete;
    Persistence& operator=(const Persistence&) = delete;

    // "" gives "p", a leading digit gets a "p" in front, and every byte that
    // is not an ASCII letter, digit or "_" becomes "_".
    static std::string sanitizeName(const std::string& name);

    const std::string& getTableName() const { return m_table_name; }
    // Absolute, normalised path of the database file; empty when not opened.
    const std::string& getDatabasePath() const { return m_database_path; }
    bool isOpen() const { return m_open; }

    // False when the key is present already.
    bool insert(const std::string& key, const std::string& value);
    // The value, or "" when there is no such key ("" means not found).
    std::string find(const std::string& key) const;
    // Every row; `out` is emptied first.
    void findAll(std::map<std::string, std::string>& out) const;
    // True also when no row has that key.
    bool update(const std::string& key, const std::string& value);
    // True only when a row was deleted.
    bool remove(const std::string& key);

    // Holds the database's write lock from construction to destruction, so
    // that a check and the write it allows are one step for every process
    // (BEGIN IMMEDIATE ... COMMIT). Throws PersistenceFailed when the lock
    // cannot be had within the busy time-out.
    class WriteLock {
    public:
        explicit WriteLock(Persistence& store);
        ~WriteLock();
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;

    private:
        Persistence& m_store;
    };

private:
    void open(const std::string& directory);
    void prepare(sqlite3_stmt*& statement, const std::string& sql, const char* prefix);
    // Seconds from 1970-01-01 to the local wall-clock time, low 32 bits.
    static int currentAge();

    std::string m_table_name;
    std::string m_database_path;
    unsigned int m_key_length;
    unsigned int m_value_length;
    bool m_open = false;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_select_one = nullptr;
    sqlite3_stmt* m_select_all = nullptr;
    sqlite3_stmt* m_update = nullptr;
    sqlite3_stmt* m_delete = nullptr;
    sqlite3_stmt* m_count = nullptr;
    sqlite3_stmt* m_update_age = nullptr;
    mutable std::mutex m_mutex;
};

}  // namespace ferrowind
