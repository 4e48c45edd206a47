/*
 * Stores and restores how far the inbound side has read. load() passes the file's text to parse(),
 * which yields a position only if the JSON is well formed and names the wanted chat; otherwise the
 * poll loop asks start_now() for a new position. save() writes what to_text() renders.
 */
#include "relay/cursor.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "jsonio.h"
#include "store.h"

namespace relay::chatdb {

namespace {

std::optional<std::string> slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

std::optional<Cursor> from_json(const jsonio::json& j) {
    // The array form ["g", 42] is rewritten as {"guid": "g", "rowid": 42} and sent through the
    // object branch, which checks the type of the row id.
    if (j.is_array()) {
        if (j.size() != 2 || !j[0].is_string()) return std::nullopt;
        jsonio::json obj = {{"guid", j[0]}, {"rowid", j[1]}};
        return from_json(obj);
    }
    if (!j.is_object()) return std::nullopt;
    auto guid = jsonio::get_string(j, "guid");
    auto rowid = jsonio::get_i64(j, "rowid");
    if (!guid || !rowid) return std::nullopt;
    return Cursor{std::move(*guid), *rowid};
}

}  // namespace

std::optional<Cursor> Cursor::load(const std::filesystem::path& path, const std::string& guid) {
    auto text = slurp(path);
    if (!text) return std::nullopt;
    return parse(*text, guid);
}

std::optional<Cursor> Cursor::parse(std::string_view text, const std::string& guid) {
    auto parsed = jsonio::parse(text, {.refuse_duplicate_keys = true});
    if (!parsed) return std::nullopt;
    auto cursor = from_json(*parsed);
    // A position saved for another chat counts as none, so choosing a new chat does not resume
    // from the old one's row.
    if (!cursor || cursor->guid != guid) return std::nullopt;
    return cursor;
}

std::string Cursor::to_text() const {
    jsonio::ordered_json j;
    j["guid"] = guid;
    j["rowid"] = rowid;
    return jsonio::dump(j);
}

std::error_code Cursor::save(const std::filesystem::path& path) const {
    return store::atomic_write(path, to_text());
}

Result<Cursor> Cursor::start_now(Connection& conn, const std::string& guid) {
    auto top = max_rowid(conn);
    if (!top) return fail(top.error());
    return Cursor{guid, *top};
}

}  // namespace relay::chatdb
