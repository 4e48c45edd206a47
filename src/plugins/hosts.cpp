/*
 * Finds an installed host application and ranks the versions of the copies it meets. detect turns
 * a host key into a name prefix, collects matching bundles, reads the version from their
 * Info.plist and keeps the highest. plist_string picks one of two readers by the leading bytes:
 * one follows offsets through a binary property list, the other scans the XML form tag by tag.
 * Both work on a view of the caller's bytes, which must outlive them, and answer malformed input
 * with no value.
 */
#include "plugins/hosts.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "utf8.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

// Empty text does not count as a number, so "1..2" is refused by loose instead of being read with
// a zero in the middle.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> to_u64(std::string_view digits) {
    if (!all_digits(digits)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        std::uint64_t d = std::uint64_t(c - '0');
        // Tested before multiplying, because the product could wrap. For 18446744073709551615 the
        // last step has v = 1844674407370955161 and d = 5, and the bound is that same v, so the
        // largest value passes; with a last digit of 6 the bound is one lower and the number is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Gives one part more than there are separators: empty text yields one empty part, and a trailing
// separator yields an empty last part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// The fallback when strict parsing fails. Parts after the third are dropped before they are looked
// at, so "2024.1.2.x" gives 2024.1.2, while "25.x" gives none.
std::optional<SemVer> loose(std::string_view s) {
    auto parts = split(s, '.');
    if (parts.size() > 3) parts.resize(3);
    SemVer v;
    std::uint64_t* out[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view p = parts[i];
        // One leading plus sign is dropped from a part, so "+25.1" reads like "25.1"; a second one
        // fails the digit check.
        if (!p.empty() && p.front() == '+') p.remove_prefix(1);
        auto n = to_u64(p);
        if (!n) return std::nullopt;
        *out[i] = *n;
    }
    return v;
}

// An empty file gives an empty string, not none: inserting nothing marks ss as failed, but only
// the input stream is tested.
std::optional<std::string> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

}  // namespace

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    return semver::compare_with_build(a, b);
}

std::strong_ordering compare(const std::optional<SemVer>& a, const std::optional<SemVer>& b) {
    // With a version missing on either side the two booleans decide: none against a version is
    // less, none against none is equal. Dereferencing below therefore needs no further check.
    if (!a || !b) return bool(a) <=> bool(b);
    return compare(*a, *b);
}

std::optional<SemVer> parse_version(std::string_view text) {
    if (!utf8::valid(text)) return std::nullopt;
    std::string_view t = utf8::trim(text);
    // The strict form goes first because loose cannot read a pre-release part: "1.2.3-beta" fails
    // there on "3-beta".
    if (auto v = semver::parse(t)) return v;
    return loose(t);
}

bool newer(std::string_view a, std::string_view b) {
    return compare(parse_version(a), parse_version(b)) > 0;
}

// Keys are compared case-sensitively. Three Lightroom spellings share one prefix, and for Resolve
// the first seven characters decide, so "resolve-studio" selects it too.
std::optional<std::string> app_prefix(std::string_view host) {
    if (host == "premiere") return "Adobe Premiere Pro";
    if (host == "photoshop") return "Adobe Photoshop";
    if (host == "aftereffects") return "Adobe After Effects";
    if (host == "lightroom" || host == "lightroomclassic" || host == "lightroom-classic")
        return "Adobe Lightroom Classic";
    if (host.substr(0, 7) == "resolve") return "DaVinci Resolve";
    return std::nullopt;
}

namespace {

// The prefix has to start the name, and whatever follows it is accepted, as in "Adobe Photoshop
// 2024.app". is_directory follows links, so a link to a bundle counts, and a status error counts
// as no bundle.
bool is_bundle(const fs::directory_entry& e, const std::string& prefix) {
    std::string name = e.path().filename().string();
    if (!utf8::valid(name) || name.compare(0, prefix.size(), prefix) != 0) return false;
    if (e.path().extension() != ".app") return false;
    std::error_code ec;
    return fs::is_directory(e.path(), ec);
}

}  // namespace

std::optional<HostApp> detect(std::string_view host, const fs::path& apps_dir) {
    auto prefix = app_prefix(host);
    if (!prefix) return std::nullopt;
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(apps_dir, ec), end;
    if (ec) return std::nullopt;
    // The error-code forms do not throw. A failure part way through ends the walk, and the bundles
    // found so far are still ranked.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& e = *it;
        if (is_bundle(e, *prefix)) {
            found.push_back(e.path());
            // A bundle is itself a folder with the prefix, so without this it would be searched as
            // a containing folder as well.
            continue;
        }
        std::string name = e.path().filename().string();
        std::error_code dec;
        // Only a folder that carries the prefix itself is opened, as for "Adobe Photoshop
        // 2024/Adobe Photoshop 2024.app". This keeps the search from going through unrelated
        // folders.
        if (!utf8::valid(name) || name.compare(0, prefix->size(), *prefix) != 0 ||
            !fs::is_directory(e.path(), dec))
            continue;
        std::error_code sec;
        fs::directory_iterator sub(e.path(), sec);
        if (sec) continue;
        for (; sub != end; sub.increment(sec)) {
            if (sec) break;
            if (is_bundle(*sub, *prefix)) found.push_back(sub->path());
        }
    }
    std::optional<HostApp> best;
    for (const auto& p : found) {
        HostApp app;
        app.path = p;
        // A bundle whose version cannot be read stays a candidate. It ranks below those with a
        // parsed version and is returned if nothing better turns up.
        app.version_text = plist_version(p / "Contents" / "Info.plist");
        if (app.version_text) app.version = parse_version(*app.version_text);
        // Among equals the one collected last wins.
        if (!best || compare(app.version, best->version) >= 0) best = std::move(app);
    }
    return best;
}

std::optional<std::string> plist_version(const fs::path& info_plist) {
    auto bytes = read_all(info_plist);
    if (!bytes) return std::nullopt;
    auto v = plist_string(*bytes, "CFBundleShortVersionString");
    if (!v) return std::nullopt;
    return std::string(utf8::trim(*v));
}

// ---- property lists ----

namespace {

// Binary property lists ("bplist00"): a trailer at the end locates the
// offset table; the top object must be a dictionary. Every read is bounded.
class BinaryPlist {
  public:
    explicit BinaryPlist(std::string_view b) : b_(b) {}

    // Fills the trailer fields first; object, length and text rely on them and on the bounds
    // checked here.
    std::optional<std::string> lookup(std::string_view key) {
        // Eight header bytes and a 32-byte trailer are the least a file can have. Once this holds,
        // size() - 32 cannot wrap.
        if (b_.size() < 8 + 32 || b_.substr(0, 8) != "bplist00") return std::nullopt;
        // Within the trailer, byte 6 is the width of an offset entry and byte 7 the width of an
        // object reference. Three 8-byte numbers follow: object count, top object and start of the
        // offset table.
        std::string_view t = b_.substr(b_.size() - 32);
        off_size_ = std::uint8_t(t[6]);
        ref_size_ = std::uint8_t(t[7]);
        num_objects_ = be(t.substr(8, 8));
        std::uint64_t top = be(t.substr(16, 8));
        table_ = be(t.substr(24, 8));
        // Up to 8 bytes fit the 64-bit result of be, and a width of zero would divide by zero in
        // the checks below.
        if (off_size_ < 1 || off_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return std::nullopt;
        if (num_objects_ == 0 || top >= num_objects_) return std::nullopt;
        std::uint64_t table_end = b_.size() - 32;
        // Divides rather than multiplies, since a huge count times the width could overflow. Ten
        // objects with two-byte offsets need 20 bytes between the table's start and the trailer.
        // Afterwards object can read the entry of a valid reference without another check.
        if (table_ > table_end || num_objects_ > (table_end - table_) / off_size_)
            return std::nullopt;
        auto dict = object(top);
        if (!dict || dict->marker >> 4 != 0xD) return std::nullopt;
        auto count = length(*dict);
        if (!count) return std::nullopt;
        std::uint64_t pos = count->second;
        // The payload is n key references followed by n value references, 2 * n * ref_size_ bytes
        // in all, again tested by division to avoid overflow.
        if (pos > b_.size() || count->first > (b_.size() - pos) / ref_size_ / 2)
            return std::nullopt;
        std::uint64_t n = count->first;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t kref = be(b_.substr(pos + i * ref_size_, ref_size_));
            // Many keys may name one long string: each is compared in time
            // bounded by the wanted key, never copied, so a dictionary costs
            // time linear in its size.
            if (!text_is(kref, key)) continue;
            // The value of key i lies n references after it: with n = 3 and one-byte references,
            // key 1 is at pos + 1 and its value at pos + 4.
            std::uint64_t vref = be(b_.substr(pos + (n + i) * ref_size_, ref_size_));
            // The first matching key decides; if its value is not a string, the result is none and
            // later keys are not tried.
            return text(vref);
        }
        return std::nullopt;
    }

  private:
    struct Obj {
        std::uint8_t marker;
        std::uint64_t pos;  // offset of the marker byte
    };

    // Reads a big-endian number. Callers pass at most 8 bytes, as the top bits of a longer run
    // would be shifted out.
    static std::uint64_t be(std::string_view s) {
        std::uint64_t v = 0;
        for (char c : s) v = (v << 8) | std::uint8_t(c);
        return v;
    }

    std::optional<Obj> object(std::uint64_t ref) {
        if (ref >= num_objects_) return std::nullopt;
        std::uint64_t off = be(b_.substr(table_ + ref * off_size_, off_size_));
        // An object has to start after the header and before the trailer, so reading its marker
        // stays in bounds.
        if (off < 8 || off >= b_.size() - 32) return std::nullopt;
        return Obj{std::uint8_t(b_[off]), off};
    }

    // The element count of an object and where its payload starts.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> length(const Obj& o) {
        // The low four bits hold a count up to 14; 15 means that an integer object with the real
        // count follows. The bytes 5F 10 14 describe 20 ASCII characters whose payload starts
        // three bytes after the marker.
        std::uint64_t n = o.marker & 0x0F;
        std::uint64_t pos = o.pos + 1;
        if (n != 0x0F) return std::pair{n, pos};
        if (pos >= b_.size()) return std::nullopt;
        std::uint8_t m = std::uint8_t(b_[pos]);
        if (m >> 4 != 0x1) return std::nullopt;
        // The low bits give the width as a power of two. The shift is at most 15, and widths above
        // 8 bytes are refused next.
        std::uint64_t width = std::uint64_t(1) << (m & 0x0F);
        if (width > 8 || pos + 1 + width > b_.size()) return std::nullopt;
        return std::pair{be(b_.substr(pos + 1, width)), pos + 1 + width};
    }

    // Whether the string object `ref` holds `want`, reading at most as much
    // of it as `want` could match.
    bool text_is(std::uint64_t ref, std::string_view want) {
        auto o = object(ref);
        if (!o) return false;
        auto len = length(*o);
        if (!len) return false;
        auto [n, pos] = *len;
        std::uint8_t kind = o->marker >> 4;
        // Comparing lengths first avoids copying a string that cannot match. For the 26-character
        // key used by plist_version, a UTF-16 string is decoded if it has 9 to 26 units; bounding
        // n first also keeps n * 3 from overflowing.
        if (kind == 0x5) return n == want.size() && text(ref) == std::optional<std::string>(want);
        // A UTF-16 unit gives at most three bytes of UTF-8, and at least one.
        if (kind == 0x6 && n <= want.size() && n * 3 >= want.size())
            return text(ref) == std::optional<std::string>(want);
        return false;
    }

    std::optional<std::string> text(std::uint64_t ref) {
        auto o = object(ref);
        if (!o) return std::nullopt;
        auto len = length(*o);
        if (!len) return std::nullopt;
        auto [n, pos] = *len;
        std::uint8_t kind = o->marker >> 4;
        if (kind == 0x5) {  // ASCII
            if (pos > b_.size() || n > b_.size() - pos) return std::nullopt;
            return std::string(b_.substr(pos, n));
        }
        if (kind == 0x6) {  // UTF-16 big-endian
            // The count is in 16-bit units, so the payload takes twice as many bytes.
            if (pos > b_.size() || n > (b_.size() - pos) / 2) return std::nullopt;
            std::string out;
            for (std::uint64_t i = 0; i < n; ++i) {
                char32_t u = char32_t(be(b_.substr(pos + 2 * i, 2)));
                // Two surrogates combine into one character, and the extra increment consumes the
                // second. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
                    char32_t lo = char32_t(be(b_.substr(pos + 2 * (i + 1), 2)));
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        ++i;
                    }
                }
                // A surrogate without its partner has no valid UTF-8 form and becomes U+FFFD; a
                // combined value lies above this range.
                if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
                utf8::append(out, u);
            }
            return out;
        }
        return std::nullopt;
    }

    std::string_view b_;
    std::uint8_t off_size_ = 0;
    std::uint8_t ref_size_ = 0;
    std::uint64_t num_objects_ = 0;
    std::uint64_t table_ = 0;
};

// XML property lists: a small reader for the top-level dictionary's
// key/string pairs. Comments, the prolog and the doctype are skipped;
// nested containers are stepped over whole.
class XmlPlist {
  public:
    // The position moves forward and is not reset, so one reader serves one lookup.
    explicit XmlPlist(std::string_view s) : s_(s) {}

    std::optional<std::string> lookup(std::string_view key) {
        // Find the first element of <plist>: it must be <dict>.
        std::string name;
        bool closing = false, empty = false;
        if (!next_tag(name, closing, empty) || name != "plist" || closing || empty)
            return std::nullopt;
        if (!next_tag(name, closing, empty) || name != "dict" || closing) return std::nullopt;
        if (empty) return std::nullopt;
        while (true) {
            if (!next_tag(name, closing, empty)) return std::nullopt;
            if (closing && name == "dict") return std::nullopt;
            // Keys and values must alternate, so a tag other than an opening key here means the
            // structure is broken and the search ends.
            if (name != "key" || closing) return std::nullopt;
            std::string k;
            if (empty) {
                k.clear();
            } else {
                auto t = content("key");
                if (!t) return std::nullopt;
                k = *t;
            }
            // The value element.
            if (!next_tag(name, closing, empty) || closing) return std::nullopt;
            // As in the binary reader, the first match decides. A value of another type gives
            // none, while an empty string element is a real, empty value.
            if (k == key) {
                if (name != "string") return std::nullopt;
                if (empty) return std::string();
                return content("string");
            }
            // Steps past the value's end tag, so keys inside nested dictionaries are not mistaken
            // for top-level ones. An element such as <true/> has nothing to step over.
            if (!empty && !skip(name)) return std::nullopt;
        }
    }

  private:
    // Moves past the next element tag, skipping text, comments, processing
    // instructions and declarations.
    bool next_tag(std::string& name, bool& closing, bool& empty) {
        while (true) {
            auto lt = s_.find('<', pos_);
            if (lt == std::string_view::npos) return false;
            // Tested before the general "<!" case: a comment may contain '>' and would otherwise
            // end too early.
            if (s_.compare(lt, 4, "<!--") == 0) {
                auto e = s_.find("-->", lt + 4);
                if (e == std::string_view::npos) return false;
                pos_ = e + 3;
                continue;
            }
            if (s_.compare(lt, 2, "<?") == 0 || s_.compare(lt, 2, "<!") == 0) {
                auto e = s_.find('>', lt);
                if (e == std::string_view::npos) return false;
                pos_ = e + 1;
                continue;
            }
            auto gt = s_.find('>', lt);
            if (gt == std::string_view::npos) return false;
            std::string_view tag = s_.substr(lt + 1, gt - lt - 1);
            pos_ = gt + 1;
            // In "/key" the slash leads and marks an end tag, in "true/" it trails and marks an
            // empty element. The name stops at the first blank, which drops attributes such as a
            // version.
            closing = !tag.empty() && tag.front() == '/';
            if (closing) tag.remove_prefix(1);
            empty = !tag.empty() && tag.back() == '/';
            if (empty) tag.remove_suffix(1);
            auto sp = tag.find_first_of(" \t\r\n");
            name = std::string(tag.substr(0, sp));
            return true;
        }
    }

    // The text up to </name>, with entities and CDATA decoded.
    std::optional<std::string> content(std::string_view name) {
        std::string out;
        std::string close = "</" + std::string(name) + ">";
        while (pos_ < s_.size()) {
            // The end tag must match letter for letter, without a blank before '>'; otherwise the
            // '<' check below refuses it.
            if (s_.compare(pos_, close.size(), close) == 0) {
                pos_ += close.size();
                return out;
            }
            if (s_.compare(pos_, 9, "<![CDATA[") == 0) {
                auto e = s_.find("]]>", pos_ + 9);
                if (e == std::string_view::npos) return std::nullopt;
                // Copied as it stands: entities are not decoded inside CDATA.
                out.append(s_.substr(pos_ + 9, e - pos_ - 9));
                pos_ = e + 3;
                continue;
            }
            if (s_.compare(pos_, 4, "<!--") == 0) {
                auto e = s_.find("-->", pos_ + 4);
                if (e == std::string_view::npos) return std::nullopt;
                pos_ = e + 3;
                continue;
            }
            char c = s_[pos_];
            // A child element inside the text makes the whole value unreadable.
            if (c == '<') return std::nullopt;
            if (c == '&') {
                auto semi = s_.find(';', pos_);
                if (semi == std::string_view::npos) return std::nullopt;
                std::string_view ent = s_.substr(pos_ + 1, semi - pos_ - 1);
                if (ent == "amp")
                    out += '&';
                else if (ent == "lt")
                    out += '<';
                else if (ent == "gt")
                    out += '>';
                else if (ent == "quot")
                    out += '"';
                else if (ent == "apos")
                    out += '\'';
                else if (ent.size() > 1 && ent[0] == '#') {
                    bool hex = ent[1] == 'x' || ent[1] == 'X';
                    std::string digits(ent.substr(hex ? 2 : 1));
                    // Eight digits, even all hexadecimal, fit 32 bits, so strtoul cannot overflow.
                    if (digits.empty() || digits.size() > 8) return std::nullopt;
                    char* endp = nullptr;
                    unsigned long cp = std::strtoul(digits.c_str(), &endp, hex ? 16 : 10);
                    // endp must have reached the end, so "12x" is refused, as are surrogates and
                    // values past the Unicode range. "#x41" gives 'A'.
                    if (*endp != '\0' || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                        return std::nullopt;
                    utf8::append(out, char32_t(cp));
                } else {
                    return std::nullopt;
                }
                pos_ = semi + 1;
                continue;
            }
            out += c;
            ++pos_;
        }
        return std::nullopt;
    }

    // Steps over the rest of an element whose start tag was just read.
    bool skip(const std::string& open) {
        // Counts nesting without comparing names. After <array>, the rest
        // "<string>a</string></array>" takes the depth from 1 to 2, 1 and 0.
        int depth = 1;
        std::string name;
        bool closing = false, empty = false;
        (void)open;
        while (depth > 0) {
            if (!next_tag(name, closing, empty)) return false;
            if (closing)
                --depth;
            else if (!empty)
                ++depth;
        }
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> plist_string(std::string_view bytes, std::string_view key) {
    if (bytes.substr(0, 6) == "bplist") return BinaryPlist(bytes).lookup(key);
    // Checked once for the whole text, because content copies its bytes through unchanged.
    if (!utf8::valid(bytes)) return std::nullopt;
    return XmlPlist(bytes).lookup(key);
}

}  // namespace plugins
