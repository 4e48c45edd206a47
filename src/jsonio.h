// JSON reading that refuses what the default parser lets through, and
// writing that never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace jsonio {

using json = nlohmann::json;                  // object keys in byte order
using ordered_json = nlohmann::ordered_json;  // object keys in insertion order

// Containers nest at most this deep in any document we read: the values we
// keep are copied, compared and written recursively, so a deeper one from
// outside would run the stack out.
inline constexpr std::size_t kMaxDepth = 128;

// One step from the top of a document down to a value: an array element, or
// the member of an object read under `key`.
struct PathStep {
    bool in_array = false;
    std::string key;
};

// Where an object stands in a document being read.
class KeyPath {
  public:
    explicit KeyPath(std::span<const PathStep> steps) : steps_(steps) {}
    // Whether it is the object at `pattern`: a JSON pointer with "*" for any
    // array index ("" the top, "/uploads/*" each element of the top's
    // "uploads"). Costs no more than the pattern's length, however deep.
    bool is(std::string_view pattern) const;

  private:
    std::span<const PathStep> steps_;
};

struct ParseOptions {
    // Any key given twice in one object fails the document.
    bool refuse_duplicate_keys = false;
    // Otherwise, a key given twice fails it when this says so, so a reader
    // can refuse its own known keys only. It is asked of every key read (only
    // the keys it names are remembered), and must give the same answer for
    // the same key in the same place.
    std::function<bool(const KeyPath& where, std::string_view key)> refuse_repeated;
    // When not 0, a document of more values than this (every scalar,
    // container and member name counts) fails, so that a reader can keep a
    // dense document's tree to a size of its choosing.
    std::size_t max_values = 0;
    // When not empty, only what a reader reads is kept of the document: the
    // values at these JSON pointers ("*" for any array index), each whole,
    // and the containers on the way to them, holding only what lies on the
    // way. Everything else is read, checked and counted as usual but not
    // kept, so the rest of a large document costs reading time only.
    // Repeated keys are then looked for in kept objects only (in every
    // object with refuse_duplicate_keys). At most 64 pointers.
    std::vector<std::string> keep;
};

// Parses one whole document; only white space (space, tab, line feed,
// carriage return) may surround it, and containers nest at most kMaxDepth
// deep. Time and memory are linear in the text. The error text is the
// reader's own description, naming the problem and where it was found.
Result<json> parse(std::string_view text, ParseOptions opts = {});
Result<ordered_json> parse_ordered(std::string_view text, ParseOptions opts = {});

// Compact and two-space pretty writers; invalid UTF-8 in strings is replaced
// with U+FFFD, and they never throw.
std::string dump(const json& j);
std::string dump(const ordered_json& j);
std::string dump_pretty(const json& j);
std::string dump_pretty(const ordered_json& j);

// Strict field readers for records. Each returns an error text naming the
// field ("missing field `x`", "invalid type: ..., expected ...",
// "invalid value: ..."), and refuses floats where integers are required and
// integers outside the target type's range.
Result<std::string> get_string(const json& obj, std::string_view key);
Result<std::optional<std::string>> get_opt_string(const json& obj, std::string_view key);
Result<std::uint64_t> get_u64(const json& obj, std::string_view key);
Result<std::optional<std::uint64_t>> get_opt_u64(const json& obj, std::string_view key);
Result<std::uint32_t> get_u32(const json& obj, std::string_view key);
Result<std::int64_t> get_i64(const json& obj, std::string_view key);
Result<bool> get_bool(const json& obj, std::string_view key);

// A character iterator for nlohmann's SAX reader that counts how far the
// reader has read, so a handler's own error (a repeated key) can name its place.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    std::size_t* furthest = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        if (furthest) ++*furthest;
        return *this;
    }
    CountingIter operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// How a value reads in a type error: "integer `5`", "string \"x\"", "map"...
std::string type_text(const json& v);

// Where the value at JSON pointer `pointer` ("/version/stills/0") ends in a
// document `parse` accepted: the byte offset just past it, or the text's
// size when there is no such value. Used only to place an error.
std::size_t end_of(std::string_view text, std::string_view pointer);

// "line L, column C" of a byte offset in `text`.
std::string place(std::string_view text, std::size_t offset);

}  // namespace jsonio
