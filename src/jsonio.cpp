#include "jsonio.h"

#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>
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

// What of a value is kept (ParseOptions::keep): all of it, nothing, or what
// lies on the way to some of the pointers (one bit each).
struct Keep {
    enum Kind { kNone, kSome, kAll } kind = kAll;
    std::uint64_t ways = 0;
};

// The kept pointers, each split into its unescaped steps.
class KeepList {
  public:
    static constexpr std::size_t kMax = 64;

    explicit KeepList(const std::vector<std::string>& pointers) {
        for (std::string_view p : pointers) {
            std::vector<std::string> steps;
            while (!p.empty()) {
                p.remove_prefix(1);  // the "/"
                auto seg = p.substr(0, p.find('/'));
                p.remove_prefix(seg.size());
                std::string step;
                for (std::size_t i = 0; i < seg.size(); ++i) {
                    if (seg[i] == '~' && i + 1 < seg.size() &&
                        (seg[i + 1] == '0' || seg[i + 1] == '1'))
                        step += seg[++i] == '0' ? '~' : '/';
                    else
                        step += seg[i];
                }
                steps.push_back(std::move(step));
            }
            paths_.push_back(std::move(steps));
        }
    }

    // What is kept of the top value.
    Keep top() const {
        if (paths_.empty()) return {};
        Keep k{Keep::kSome, 0};
        for (std::size_t i = 0; i < paths_.size() && i < kMax; ++i) {
            if (paths_[i].empty()) return {};
            k.ways |= std::uint64_t{1} << i;
        }
        return k;
    }
    // What is kept of a value inside one kept as `parent`, reached from it
    // by step number `depth` (an array element, or the member `key`).
    Keep step(const Keep& parent, std::size_t depth, bool in_array, std::string_view key) const {
        if (parent.kind != Keep::kSome) return parent;
        Keep out{Keep::kNone, 0};
        for (std::size_t i = 0; i < paths_.size() && i < kMax; ++i) {
            if ((parent.ways >> i & 1) == 0) continue;
            const auto& want = paths_[i][depth];
            if (in_array ? want != "*" : want != key) continue;
            if (paths_[i].size() == depth + 1) return {};
            out.kind = Keep::kSome;
            out.ways |= std::uint64_t{1} << i;
        }
        return out;
    }

  private:
    std::vector<std::vector<std::string>> paths_;
};

// Builds the value, adding what nlohmann's own DOM builder lacks: a depth
// limit, repeated keys, places for every error, values kept only where a
// reader wants them, and members of ordered objects found in logarithmic
// time (the library's ordered map looks each key up by a linear search, so
// a wide object would take quadratic time). Memory beyond the kept value is
// one frame per open container, and for objects whose keys are tracked or
// ordered, an index of their keys.
template <class J>
class StrictSax {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;
    using object_t = typename J::object_t;
    using array_t = typename J::array_t;
    static constexpr bool kOrdered = std::is_same_v<J, ordered_json>;

    StrictSax(J& root, const ParseOptions& opts, std::string_view text, const std::size_t& read)
        : root_(root), opts_(opts), keep_(opts.keep), text_(text), read_(read) {
        track_keys_ = opts.refuse_duplicate_keys || static_cast<bool>(opts.refuse_repeated);
    }

    bool null() { return count() && put(nullptr); }
    bool boolean(bool v) { return count() && put(v); }
    bool number_integer(number_integer_t v) { return count() && put(v); }
    bool number_unsigned(number_unsigned_t v) { return count() && put(v); }
    bool number_float(number_float_t v, const string_t&) { return count() && put(v); }
    bool string(string_t& v) { return count() && put(std::move(v)); }
    bool binary(binary_t& v) { return count() && put(std::move(v)); }
    bool start_object(std::size_t) { return count() && open(true); }
    bool key(string_t& k) {
        if (!count()) return false;
        auto& f = frames_.back();
        f.next = f.value ? keep_.step(f.keep, frames_.size() - 1, false, k) : Keep{Keep::kNone};
        const bool kept = f.next.kind != Keep::kNone;
        // Only a key that a repeat would fail is looked for again.
        const bool watched = track_keys_ && (f.value || opts_.refuse_duplicate_keys) && refuses(k);
        std::size_t* place_of = nullptr;
        bool fresh = true;
        if (watched || (kOrdered && kept)) {
            auto [at, added] = f.keys.try_emplace(k, f.value ? f.value->size() : 0);
            if (!added && watched) {
                error_ = "duplicate field `" + k + "` at " + place(text_, read_);
                return false;
            }
            place_of = &at->second;
            fresh = added;
        }
        if (track_keys_) f.key = k;
        if (!kept) return true;
        auto& members = *f.value->template get_ptr<object_t*>();
        if constexpr (kOrdered) {
            // A repeated key keeps its first place and takes the last value.
            auto& list = static_cast<typename object_t::Container&>(members);
            if (fresh) list.emplace_back(std::move(k), J());
            member_ = &list[*place_of].second;
        } else {
            member_ = &members[std::move(k)];
        }
        return true;
    }
    bool end_object() {
        close();
        return true;
    }
    bool start_array(std::size_t) { return count() && open(false); }
    bool end_array() {
        close();
        return true;
    }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) {
        error_ = strip_tag(e.what());
        // Only the syntax errors carry their place in the library's text.
        if (dynamic_cast<const nlohmann::detail::parse_error*>(&e) == nullptr)
            error_ += " at " + place(text_, pos);
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    struct Frame {
        bool object;
        J* value;         // none when the container is not kept
        Keep keep;        // what is kept of the container
        Keep next;        // of the value read next in it
        std::string key;  // the last key read, when keys are tracked
        // Each key read so far, with its place among an ordered object's
        // members. A tree, not a hash table: keys come from outside.
        std::map<std::string, std::size_t, std::less<>> keys;
    };

    // What is kept of the value about to be read.
    Keep here() const { return frames_.empty() ? keep_.top() : frames_.back().next; }

    // Stores a value where the reader stands, when it is kept: as the top,
    // the next element of the open array, or the member whose key was just
    // read. Returns where it went.
    template <class V>
    J* put(V&& v) {
        if (here().kind == Keep::kNone) return &dropped_;
        if (frames_.empty()) {
            root_ = J(std::forward<V>(v));
            return &root_;
        }
        auto& f = frames_.back();
        if (f.object) {
            *member_ = J(std::forward<V>(v));
            return member_;
        }
        auto& elements = *f.value->template get_ptr<array_t*>();
        elements.emplace_back(std::forward<V>(v));
        return &elements.back();
    }

    bool count() {
        if (opts_.max_values == 0 || ++values_ <= opts_.max_values) return true;
        error_ =
            "more than " + std::to_string(opts_.max_values) + " values at " + place(text_, read_);
        return false;
    }
    bool open(bool object) {
        if (frames_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded at " + place(text_, read_);
            return false;
        }
        if (track_keys_ && !frames_.empty()) {
            const auto& parent = frames_.back();
            path_.push_back({!parent.object, parent.object ? parent.key : std::string()});
        }
        const Keep keep = here();
        // The container's own place stays put while it is open: its parent
        // gains no other element or member until it closes.
        J* value = nullptr;
        if (keep.kind != Keep::kNone) value = put(object ? J::value_t::object : J::value_t::array);
        Keep next{Keep::kNone};
        if (!object && value) next = keep_.step(keep, frames_.size(), true, {});
        frames_.push_back({object, value, keep, next, {}, {}});
        return true;
    }
    void close() {
        frames_.pop_back();
        if (track_keys_ && !path_.empty()) path_.pop_back();
    }

    bool refuses(const std::string& k) const {
        if (opts_.refuse_duplicate_keys) return true;
        return opts_.refuse_repeated(KeyPath(path_), k);
    }

    J& root_;
    J* member_ = nullptr;  // where the value of the key just read goes
    J dropped_;            // stands for where a value not kept would go
    const ParseOptions& opts_;
    KeepList keep_;
    bool track_keys_ = false;
    std::string_view text_;
    const std::size_t& read_;
    std::vector<Frame> frames_;
    std::vector<PathStep> path_;  // to the innermost open container
    std::size_t values_ = 0;
    std::string error_;
};

template <class J>
Result<J> parse_as(std::string_view text, const ParseOptions& opts) {
    // The library skips a leading byte-order mark and takes a NUL for the end
    // of the text; only white space may surround a document here.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(
            "parse error at line 1, column 1: syntax error while parsing value - "
            "unexpected byte-order mark; expected value");
    if (opts.keep.size() > KeepList::kMax) return fail("more than 64 kept pointers");
    J root;
    std::size_t read = 0;
    StrictSax<J> sax(root, opts, text, read);
    jsonio::CountingIter first{text.data(), &read};
    jsonio::CountingIter last{text.data() + text.size(), nullptr};
    bool ok = false;
    try {
        ok = J::sax_parse(first, last, &sax);
    } catch (const std::exception& e) {
        return fail(strip_tag(e.what()));
    }
    if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("parse error at " + place(text, nul + 1) +
                    ": syntax error while parsing value - unexpected NUL; expected end of input");
    return root;
}

// Finds where the value at one JSON pointer ends, keeping one frame per
// open container and never more than the pointer's own steps.
class EndFinder {
  public:
    EndFinder(std::string_view pointer, const std::size_t& read) : read_(read) {
        while (!pointer.empty()) {
            pointer.remove_prefix(1);  // the "/"
            auto slash = pointer.find('/');
            std::string step(pointer.substr(0, slash));
            std::string plain;
            for (std::size_t i = 0; i < step.size(); ++i) {
                if (step[i] == '~' && i + 1 < step.size() &&
                    (step[i + 1] == '0' || step[i + 1] == '1')) {
                    plain += step[i + 1] == '0' ? '~' : '/';
                    ++i;
                } else {
                    plain += step[i];
                }
            }
            steps_.push_back(std::move(plain));
            pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        }
    }

    std::optional<std::size_t> found;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const std::string&) { return scalar(); }
    bool string(std::string&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(std::string& k) {
        auto& f = frames_.back();
        if (f.on_path) f.key = k;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    struct Frame {
        bool object;
        bool on_path;
        std::size_t index = 0;
        std::string key;
    };

    // Whether the value about to be read lies on the pointer's path.
    bool on_path() const {
        std::size_t d = frames_.size();
        if (d > steps_.size()) return false;
        if (d == 0) return true;
        const auto& f = frames_.back();
        if (!f.on_path) return false;
        return f.object ? f.key == steps_[d - 1] : std::to_string(f.index) == steps_[d - 1];
    }
    void advance() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }
    bool scalar() {
        if (on_path() && frames_.size() == steps_.size()) {
            found = read_;
            return false;
        }
        advance();
        return true;
    }
    bool open(bool object) {
        if (frames_.size() >= kMaxDepth) return false;
        frames_.push_back({object, on_path(), 0, {}});
        return true;
    }
    bool close() {
        bool was_on_path = frames_.back().on_path;
        frames_.pop_back();
        if (was_on_path && frames_.size() == steps_.size()) {
            found = read_;
            return false;
        }
        advance();
        return true;
    }

    const std::size_t& read_;
    std::vector<std::string> steps_;
    std::vector<Frame> frames_;
};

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
    // The reader keeps "-0" as a signed zero; every other integer here is negative.
    if (v.is_number_integer() && v.get<std::int64_t>() == 0) return std::uint64_t{0};
    if (v.is_number_integer())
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

bool KeyPath::is(std::string_view pattern) const {
    std::size_t i = 0;
    while (!pattern.empty()) {
        if (pattern.front() != '/' || i >= steps_.size()) return false;
        pattern.remove_prefix(1);
        auto seg = pattern.substr(0, pattern.find('/'));
        pattern.remove_prefix(seg.size());
        const auto& step = steps_[i++];
        if (step.in_array) {
            if (seg != "*") return false;
            continue;
        }
        // The segment with "~0" and "~1" read as "~" and "/", against the key.
        std::size_t k = 0;
        for (std::size_t j = 0; j < seg.size(); ++j, ++k) {
            char c = seg[j];
            if (c == '~' && j + 1 < seg.size() && (seg[j + 1] == '0' || seg[j + 1] == '1'))
                c = seg[++j] == '0' ? '~' : '/';
            if (k >= step.key.size() || step.key[k] != c) return false;
        }
        if (k != step.key.size()) return false;
    }
    return i == steps_.size();
}

std::size_t end_of(std::string_view text, std::string_view pointer) {
    std::size_t read = 0;
    EndFinder finder(pointer, read);
    jsonio::CountingIter first{text.data(), &read};
    jsonio::CountingIter last{text.data() + text.size(), nullptr};
    try {
        json::sax_parse(first, last, &finder, nlohmann::detail::input_format_t::json, false);
    } catch (const std::exception&) {
    }
    return finder.found.value_or(text.size());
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
