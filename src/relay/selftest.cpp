/*
 * Runs the relay's setup checks one after another and turns each outcome into a Check with
 * localized text and, where there is advice, a fix. run() opens the database once and shares that
 * connection between the database, schema and chats checks; if it cannot be read, the latter two
 * are reported as skipped. The decode and automation checks need no database and run regardless. A
 * failure becomes an entry in the report and does not end the run.
 */
#include "relay/selftest.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "l10n.h"
#include "relay/chatdb.h"
#include "relay/typedstream.h"

namespace relay::selftest {

namespace {

// The id is also the end of the label's text key: "schema" looks up "relay.check.schema", so a new
// id needs a text of its own.
Check make(const std::string& id, bool ok, std::string detail,
           std::optional<std::string> fix = std::nullopt) {
    return Check{id, l10n::t("relay.check." + id), ok, std::move(detail), std::move(fix)};
}

std::string fix(std::string_view name) {
    return l10n::t("relay.fix." + std::string(name));
}

// SQLite may open a file without reading it, so trouble with its content can first show in a
// query. Counting the schema entries forces a real read.
Result<void> count_objects(chatdb::Connection& conn) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn.handle(), "SELECT count(*) FROM sqlite_master", -1, &st, nullptr) !=
        SQLITE_OK)
        return fail(sqlite3_errmsg(conn.handle()));
    const int rc = sqlite3_step(st);
    Result<void> r;
    // The error text is fetched before the finalize, because a later call on the same connection
    // may replace it.
    if (rc != SQLITE_ROW)
        r = fail(sqlite3_errmsg(conn.handle()));
    else if (sqlite3_column_type(st, 0) != SQLITE_INTEGER)
        r = fail("Invalid column type at index: 0, name: count(*)");
    sqlite3_finalize(st);
    return r;
}

// The separator goes before each part but the first: "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

void to_json(nlohmann::json& j, const Check& c) {
    j = nlohmann::json::object();
    j["detail"] = c.detail;
    j["fix"] = c.fix ? nlohmann::json(*c.fix) : nullptr;
    j["id"] = c.id;
    j["label"] = c.label;
    j["ok"] = c.ok;
}

void to_json(nlohmann::json& j, const SelfTest& report) {
    j = nlohmann::json::object();
    j["checks"] = report.checks;
}

nlohmann::json checks_json(const std::vector<Check>& checks) {
    auto arr = nlohmann::json::array();
    for (const auto& c : checks)
        arr.push_back(nlohmann::json{{"detail", c.detail}, {"id", c.id}, {"ok", c.ok}});
    return arr;
}

Result<std::string> decode_check() {
    // 128 is the first length that does not fit a signed byte and 256 the first that does not fit
    // an unsigned one, so both sides of each step are tried.
    for (std::size_t n : {5, 127, 128, 255, 256, 400}) {
        std::string text;
        // The letters repeat after 26: length 5 gives "abcde", and index 26 is "a" again.
        for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
        const auto back =
            typedstream::decode_attributed_body(typedstream::encode_attributed_body(text));
        if (!back || *back != text)
            return fail(l10n::t("relay.detail.decode_failed", {{"bytes", std::to_string(n)}}));
    }
    return l10n::t("relay.detail.decode_ok");
}

SelfTest run(const std::filesystem::path& db_path, const sender::Osascript& osascript,
             std::chrono::milliseconds probe_limit) {
    SelfTest report;
    auto& checks = report.checks;

    // Filled only once the count has succeeded; the schema and chats checks take an empty conn as
    // the sign to skip.
    std::optional<chatdb::Connection> conn;
    {
        auto opened = chatdb::open(db_path);
        Result<void> counted = opened ? count_objects(*opened) : fail(opened.error());
        if (counted) {
            conn.emplace(std::move(*opened));
            checks.push_back(make("database", true, l10n::t("relay.detail.database_ok")));
        } else {
            // stat only picks the advice after a failure. ENOENT means there is no file and leads
            // to "sign_in"; any other outcome, even a stat that succeeds, leads to
            // "full_disk_access".
            struct stat st {};
            if (::stat(db_path.c_str(), &st) != 0 && errno == ENOENT)
                checks.push_back(make("database", false, l10n::t("relay.detail.database_missing"),
                                      fix("sign_in")));
            else
                checks.push_back(
                    make("database", false,
                         l10n::t("relay.detail.database_unreadable", {{"error", counted.error()}}),
                         fix("full_disk_access")));
        }
    }

    if (!conn) {
        // A skipped check counts as not ok but carries no fix, since the database entry above
        // already has one.
        checks.push_back(make("schema", false, l10n::t("relay.detail.skipped")));
    } else if (auto missing = chatdb::missing_columns(*conn); !missing) {
        checks.push_back(
            make("schema", false,
                 l10n::t("relay.detail.schema_unreadable", {{"error", missing.error()}}),
                 fix("full_disk_access")));
    } else if (missing->empty()) {
        checks.push_back(make("schema", true, l10n::t("relay.detail.schema_ok")));
    } else {
        checks.push_back(
            make("schema", false,
                 l10n::t("relay.detail.schema_missing", {{"columns", join(*missing, ", ")}}),
                 fix("update")));
    }

    if (auto d = decode_check())
        checks.push_back(make("decode", true, *d));
    else
        checks.push_back(make("decode", false, d.error()));

    if (!conn) {
        checks.push_back(make("chats", false, l10n::t("relay.detail.skipped")));
    } else if (auto chats = chatdb::list_chats(*conn); !chats) {
        checks.push_back(make("chats", false,
                              l10n::t("relay.detail.chats_unreadable", {{"error", chats.error()}}),
                              fix("full_disk_access")));
    } else if (chats->empty()) {
        checks.push_back(
            make("chats", false, l10n::t("relay.detail.chats_none"), fix("create_group")));
    } else {
        checks.push_back(
            make("chats", true,
                 l10n::t("relay.detail.chats_found", {{"count", std::to_string(chats->size())}})));
    }
    // The probe may wait minutes for the user's answer, so the database is closed first and not
    // held open meanwhile.
    conn.reset();

    // A refused permission and any other failure get different details but the same fix; only the
    // latter shows the raw error text.
    if (auto probe = osascript.run(sender::probe_args(), probe_limit))
        checks.push_back(make("automation", true, l10n::t("relay.detail.automation_ok")));
    else if (sender::not_allowed(probe.error()))
        checks.push_back(make("automation", false, l10n::t("relay.detail.automation_denied"),
                              fix("automation")));
    else
        checks.push_back(make("automation", false,
                              l10n::t("relay.detail.automation_failed", {{"error", probe.error()}}),
                              fix("automation")));
    return report;
}

}  // namespace relay::selftest
