// Cost of the relay's inbound read on a large Messages database, beside the
// `sqlite3` tool running the same statement in the same run.
//
//   build/bench/chatdb_bench [messages [database]]   (default 1000000)
//
// Two reads are measured: a poll at the end of the chat (nothing new), and a
// 200-row batch far behind the end. Each is timed twice: the statement alone
// on an open connection, and a whole poll (open, read, close). The tool's
// figures are its time for N statements less its time with none, divided by
// N; the whole-poll figure reopens the file (.open) before each statement.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "relay/chatdb.h"
#include "relay/typedstream.h"

namespace chatdb = relay::chatdb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChats = 20;
constexpr int kHandles = 50;
const std::string kGuid = "iMessage;+;chat0";

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// The Messages layout, with the indexes the application keeps on it. Every
// fourth message belongs to the measured chat; one in ten carries its text
// only in the archived body; one in seven was sent by the user.
void generate(const std::filesystem::path& path, long messages) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db,
         "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT "
         "NULL, text TEXT, attributedBody BLOB, handle_id INTEGER DEFAULT 0, date INTEGER, "
         "is_from_me INTEGER DEFAULT 0, associated_message_type INTEGER DEFAULT 0);"
         "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, "
         "display_name TEXT);"
         "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, "
         "service TEXT NOT NULL, UNIQUE(id, service));"
         "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE(chat_id, "
         "handle_id));"
         "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date "
         "INTEGER DEFAULT 0, PRIMARY KEY(chat_id, message_id));"
         "CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);"
         "CREATE INDEX message_idx_handle ON message(handle_id);");
    exec(db, "BEGIN");
    for (int c = 0; c < kChats; ++c)
        exec(db, ("INSERT INTO chat (guid, display_name) VALUES ('iMessage;+;chat" +
                  std::to_string(c) + "', 'Group " + std::to_string(c) + "')")
                     .c_str());
    for (int h = 1; h <= kHandles; ++h)
        exec(db, ("INSERT INTO handle (id, service) VALUES ('+1555000" + std::to_string(1000 + h) +
                  "', 'iMessage')")
                     .c_str());
    sqlite3_stmt* msg = nullptr;
    sqlite3_stmt* join = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO message (guid, text, attributedBody, handle_id, date, "
                             "is_from_me) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             -1, &msg, nullptr),
          db, "prepare");
    check(
        sqlite3_prepare_v2(
            db,
            "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)",
            -1, &join, nullptr),
        db, "prepare");
    for (long i = 1; i <= messages; ++i) {
        const std::string guid = "m-" + std::to_string(i);
        const std::string text = "message " + std::to_string(i) + " about the cut of scene " +
                                 std::to_string(i % 97) + ", see the notes";
        const bool archived = i % 10 == 0;
        const std::string body = relay::typedstream::encode_attributed_body(text);
        const std::int64_t date = 700000000000000000 + i * 1000000000LL;
        sqlite3_bind_text(msg, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
        if (archived)
            sqlite3_bind_null(msg, 2);
        else
            sqlite3_bind_text(msg, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(msg, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(msg, 4, 1 + i % kHandles);
        sqlite3_bind_int64(msg, 5, date);
        sqlite3_bind_int(msg, 6, i % 7 == 0 ? 1 : 0);
        check(sqlite3_step(msg), db, "insert message");
        sqlite3_reset(msg);
        sqlite3_bind_int64(join, 1, i % 4 == 0 ? 1 : 2 + i % (kChats - 1));
        sqlite3_bind_int64(join, 2, sqlite3_last_insert_rowid(db));
        sqlite3_bind_int64(join, 3, date);
        check(sqlite3_step(join), db, "insert join");
        sqlite3_reset(join);
    }
    sqlite3_finalize(msg);
    sqlite3_finalize(join);
    exec(db, "COMMIT");
    exec(db, "ANALYZE");
    sqlite3_close(db);
}

// The best round: on a shared machine the other rounds measure the
// neighbours as much as the read.
double best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

double cpu_ms(const rusage& ru) {
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Wall and CPU time (user + system) of one read, in milliseconds. The CPU
// figure holds up on a busy machine; the wall figure is what a poll costs.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

constexpr int kRounds = 7;

template <class F>
Cost per_call(int n, F&& f) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < kRounds; ++r) {
        rusage a{}, b{};
        getrusage(RUSAGE_SELF, &a);
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) f();
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n);
        getrusage(RUSAGE_SELF, &b);
        cpu.push_back((cpu_ms(b) - cpu_ms(a)) / n);
    }
    return {best(wall), best(cpu)};
}

// The statement exactly as the reader sends it, for the tool.
const char* kFetch =
    "SELECT m.ROWID, m.text, m.attributedBody, m.date, COALESCE(m.associated_message_type, 0), "
    "COALESCE(h.id, '')\n"
    "         FROM message m\n"
    "         JOIN chat_message_join j ON j.message_id = m.ROWID\n"
    "         JOIN chat c ON c.ROWID = j.chat_id\n"
    "         LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
    "         WHERE c.guid = ?1 AND m.is_from_me = 0 AND m.ROWID > ?2\n"
    "         ORDER BY m.ROWID LIMIT ?3;\n";

std::string params(std::int64_t after) {
    return ".parameter set ?1 '" + kGuid + "'\n.parameter set ?2 " + std::to_string(after) +
           "\n.parameter set ?3 200\n";
}

// Runs the tool on `script` (stdin), output discarded: wall and CPU ms.
Cost tool_run(const std::filesystem::path& db, const std::filesystem::path& script) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < kRounds; ++r) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::string db_arg = db.string();
        char prog[] = "sqlite3";
        char ro[] = "-readonly";
        char* argv[] = {prog, ro, db_arg.data(), nullptr};
        pid_t pid = 0;
        const auto t0 = Clock::now();
        if (posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv, environ) != 0) {
            std::fprintf(stderr, "cannot run sqlite3\n");
            std::exit(1);
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        posix_spawn_file_actions_destroy(&fa);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "sqlite3 failed on its script\n");
            std::exit(1);
        }
        cpu.push_back(cpu_ms(ru));
    }
    return {best(wall), best(cpu)};
}

// The tool's cost per statement on one open connection, and per poll (open,
// statement), each less its start-up, divided by n.
std::pair<Cost, Cost> tool_cost(const std::filesystem::path& dir, const std::filesystem::path& db,
                                std::int64_t after, int n) {
    const std::string head = ".output /dev/null\n" + params(after);
    std::string same = head;
    std::string reopen = ".output /dev/null\n";
    for (int i = 0; i < n; ++i) {
        same += kFetch;
        reopen += ".open --readonly " + db.string() + "\n" + params(after) + kFetch;
    }
    auto cost = [&](const std::string& text, const Cost& base) {
        const auto p = dir / "script.sql";
        FILE* f = std::fopen(p.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        const Cost c = tool_run(db, p);
        return Cost{(c.wall - base.wall) / n, (c.cpu - base.cpu) / n};
    };
    const Cost base = cost(head, Cost{});
    const Cost start{base.wall * n, base.cpu * n};
    return {cost(same, start), cost(reopen, start)};
}

}  // namespace

int main(int argc, char** argv) {
    const long messages = argc > 1 ? std::atol(argv[1]) : 1000000;
    char tmpl[] = "/tmp/chatdb-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;
    // A path given second keeps the generated database (or reuses it).
    const std::filesystem::path path = argc > 2 ? argv[2] : dir / "chat.db";

    if (!std::filesystem::exists(path)) {
        const auto g0 = Clock::now();
        generate(path, messages);
        std::printf("generated %ld messages in %.1f s\n", messages,
                    std::chrono::duration<double>(Clock::now() - g0).count());
    }
    std::printf("database: %.0f MB\n", static_cast<double>(std::filesystem::file_size(path)) / 1e6);

    auto conn = chatdb::open(path);
    if (!conn) return 1;
    const std::int64_t end = *chatdb::max_rowid(*conn);
    const std::int64_t behind = end / 10;
    struct Case {
        const char* name;
        std::int64_t after;
    };
    const Case cases[] = {{"poll at the end of the chat", end},
                          {"200-row batch far behind", behind}};

    std::printf(
        "\nper read, in ms, best of %d rounds: CPU time (user + system), wall time in "
        "brackets\n",
        kRounds);
    std::printf("%-28s %4s %4s  %-19s %-19s  %-19s %-19s\n", "read", "rows", "runs",
                "ours, open conn", "sqlite3, open conn", "ours, whole poll", "sqlite3, whole poll");
    for (const auto& c : cases) {
        std::size_t rows = 0;
        // As many reads as fit in about a second, so slow reads stay affordable.
        const auto t0 = Clock::now();
        (void)chatdb::fetch_after(*conn, kGuid, c.after, 200);
        const double once = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const int n = std::clamp(static_cast<int>(1000 / std::max(once, 0.001)), 3, 200);
        const Cost stmt = per_call(
            n, [&] { rows = chatdb::fetch_after(*conn, kGuid, c.after, 200).value().size(); });
        const Cost poll = per_call(n, [&] {
            auto db = chatdb::open(path);
            rows = chatdb::fetch_after(*db, kGuid, c.after, 200).value().size();
        });
        const auto [tool_stmt, tool_poll] = tool_cost(dir, path, c.after, n);
        auto cell = [](const Cost& x) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%8.3f (%8.3f)", x.cpu, x.wall);
            return std::string(buf);
        };
        std::printf("%-28s %4zu %4d  %-19s %-19s  %-19s %-19s\n", c.name, rows, n,
                    cell(stmt).c_str(), cell(tool_stmt).c_str(), cell(poll).c_str(),
                    cell(tool_poll).c_str());
    }
    conn = chatdb::Connection{};
    std::filesystem::remove_all(dir);
    return 0;
}
