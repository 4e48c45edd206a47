#include "jsonio.h"

#include <iterator>
#include <limits>
#include <set>
#include <vector>

namespace jsonio {

namespace {

// The library's texts start with "[json.exception.parse_error.101] "; the
// bracketed tag means nothing to a reader.
std::string strip_tag(std::string what) {
    if (!what.empty() && what.front() == '[') {
        auto end = what.find("] ");
        if (end != std::string::npos) what.erase(0, end + 2);
    }
    return what;
}

template <class J>
class StrictSax {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    StrictSax(J& root, bool refuse_dups, std::string_view text, const std::size_t& read)
        : dom_(root, false), refuse_dups_(refuse_dups), text_(text), read_(read) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(string_t& k) {
        if (refuse_dups_ && !keys_.empty() && !keys_.back().insert(k).second) {
            error_ = "duplicate field `" + k + "` at " + place(text_, read_);
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        if (!keys_.empty()) keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t pos, const std::string& tok,
                     const nlohmann::detail::exception& e) {
        error_ = strip_tag(e.what());
        return dom_.parse_error(pos, tok, e);
    }

    const std::string& error() const { return error_; }

  private:
    nlohmann::detail::json_sax_dom_parser<J> dom_;
    bool refuse_dups_;
    std::string_view text_;
    const std::size_t& read_;
    std::vector<std::set<std::string>> keys_;
    std::string error_;
};

template <class J>
Result<J> parse_as(std::string_view text, ParseOptions opts) {
    J root;
    std::size_t read = 0;
    StrictSax<J> sax(root, opts.refuse_duplicate_keys, text, read);
    jsonio::CountingIter first{text.data(), &read};
    jsonio::CountingIter last{text.data() + text.size(), nullptr};
    bool ok = false;
    try {
        ok = J::sax_parse(first, last, &sax);
    } catch (const std::exception& e) {
        return fail(strip_tag(e.what()));
    }
    if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    return root;
}

template <class J>
std::string dump_as(const J& j, int indent) {
    try {
        return j.dump(indent, ' ', false, J::error_handler_t::replace);
    } catch (const std::exception&) {
        // Only allocation can fail here; an empty text is the honest answer.
        return {};
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + type_text(v) + ", expected " + std::string(expected);
}

// The member, or an error for a missing field or a non-object.
Result<const json*> member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return fail(invalid_type(obj, "a map"));
    auto it = obj.find(key);
    if (it == obj.end()) return fail("missing field `" + std::string(key) + "`");
    return &*it;
}

// Integers of either sign, checked against [lo, hi]; floats are refused.
Result<std::int64_t> signed_in(const json& v, std::int64_t lo, std::int64_t hi,
                               std::string_view expected) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi))
            return fail("invalid value: " + type_text(v) + ", expected " + std::string(expected));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < lo || i > hi)
            return fail("invalid value: " + type_text(v) + ", expected " + std::string(expected));
        return i;
    }
    return fail(invalid_type(v, expected));
}

Result<std::uint64_t> unsigned_in(const json& v, std::uint64_t hi, std::string_view expected) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > hi)
            return fail("invalid value: " + type_text(v) + ", expected " + std::string(expected));
        return u;
    }
    if (v.is_number_integer())  // only negative values arrive here
        return fail("invalid value: " + type_text(v) + ", expected " + std::string(expected));
    return fail(invalid_type(v, expected));
}

}  // namespace

Result<json> parse(std::string_view text, ParseOptions opts) {
    return parse_as<json>(text, opts);
}

Result<ordered_json> parse_ordered(std::string_view text, ParseOptions opts) {
    return parse_as<ordered_json>(text, opts);
}

std::string dump(const json& j) {
    return dump_as(j, -1);
}
std::string dump(const ordered_json& j) {
    return dump_as(j, -1);
}
std::string dump_pretty(const json& j) {
    return dump_as(j, 2);
}
std::string dump_pretty(const ordered_json& j) {
    return dump_as(j, 2);
}

Result<std::string> get_string(const json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return fail(m.error());
    if (!(*m)->is_string()) return fail(invalid_type(**m, "a string"));
    return (*m)->get<std::string>();
}

Result<std::optional<std::string>> get_opt_string(const json& obj, std::string_view key) {
    if (!obj.is_object()) return fail(invalid_type(obj, "a map"));
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::uint64_t> get_u64(const json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return fail(m.error());
    return unsigned_in(**m, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::optional<std::uint64_t>> get_opt_u64(const json& obj, std::string_view key) {
    if (!obj.is_object()) return fail(invalid_type(obj, "a map"));
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>{};
    auto v = unsigned_in(*it, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!v) return fail(v.error());
    return std::optional<std::uint64_t>(*v);
}

Result<std::uint32_t> get_u32(const json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return fail(m.error());
    auto v = unsigned_in(**m, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v) return fail(v.error());
    return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t> get_i64(const json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return fail(m.error());
    return signed_in(**m, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), "i64");
}

Result<bool> get_bool(const json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return fail(m.error());
    if (!(*m)->is_boolean()) return fail(invalid_type(**m, "a boolean"));
    return (*m)->get<bool>();
}

}  // namespace jsonio

namespace jsonio {

std::string place(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string type_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string " + dump_as(v, -1);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace jsonio
