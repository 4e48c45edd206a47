/*
 * Sorts bridge requests into kinds of work, divides job and thread limits between ordinary hub
 * calls and long polls, and accounts for the bytes that connections hold. The ledger keeps its
 * entries in order of entry, an index from id to entry, and a count of readers for each shared
 * text, whose bytes are counted once. An id must enter before hold, stage or progress has any
 * effect on it. A hold that does not fit may take room from other entries, which are dropped and
 * returned by id to the caller.
 */
#include "bridge_admission.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>

#include "utf8.h"

namespace bridge::admission {

namespace {

// A query parameter's name as a web server reads it: "+" is a space and
// "%XX" the byte it names (a broken escape stays as it is); a name followed
// by brackets ("wait[]") is that name's list; case does not count, as some
// servers fold it.
std::string read_name(std::string_view raw) {
    // Folding and the bracket cut both work on decoded characters, so "W%41IT%5B%5D" reads as
    // "wait". A name that starts with a bracket is kept whole, not cut to nothing.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < raw.size()) {
            int hi = utf8::hex_digit(raw[i + 1]);
            int lo = utf8::hex_digit(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = char(hi * 16 + lo);
                i += 2;
            }
        }
        out.push_back((c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c);
    }
    if (auto bracket = out.find('['); bracket != std::string::npos && bracket > 0)
        out.resize(bracket);
    return out;
}

}  // namespace

// The name must be given in lower case, as read_name folds what it is compared with. Splitting
// comes before decoding, so an escaped "&" or "=" stays part of a name.
bool has_parameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        // "&" parts parameters; some servers take ";" as well.
        auto end = query.find_first_of("&;");
        auto pair = query.substr(0, end);
        if (read_name(pair.substr(0, pair.find('='))) == name) return true;
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would not end.
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return false;
}

Kind kind_of(Route route, std::optional<std::string_view> query) {
    switch (route) {
        case Route::Status:
            return Kind::Status;
        case Route::Proxy:
            // Only the presence of the parameter counts, not its value: "wait=0" and a bare "wait"
            // are long polls too.
            return query && has_parameter(*query, "wait") ? Kind::LongPoll : Kind::Hub;
        case Route::SendVersion:
        case Route::SendStills:
            return Kind::Hub;
        case Route::Plugins:
        case Route::None:
            break;
    }
    return Kind::Local;
}

WorkShares work_shares(std::size_t max_hub_work, unsigned max_workers,
                       std::size_t connection_bound) {
    // Hub work gets at most half the connections, and at least 2 jobs so that both shares below
    // get one. With max_hub_work 64 and connection_bound 40, total is 20: 2 poll jobs and 18 hub
    // jobs.
    std::size_t total = std::max<std::size_t>(
        2, std::min(max_hub_work, std::max<std::size_t>(1, connection_bound / 2)));
    WorkShares s;
    s.poll_jobs = std::max<std::size_t>(1, total / 8);
    s.hub_jobs = total - s.poll_jobs;
    s.hub_threads = std::max(1u, max_workers);
    s.poll_threads = static_cast<unsigned>(s.poll_jobs);
    return s;
}

WhenFull when_full(Kind kind) {
    return kind == Kind::Status ? WhenFull::LocalStatus : WhenFull::Busy;
}

Leave leave_for_newcomer(Doing doing) {
    switch (doing) {
        case Doing::Waiting:
        case Doing::Header:
            return Leave::Busy;
        case Doing::Body:
            return Leave::BusyLingering;
        case Doing::Closing:
        case Doing::Writing:
            break;
    }
    return Leave::Close;
}

Ledger::Ledger(Rule rule, std::size_t bound, std::size_t floor, std::size_t small,
               std::chrono::milliseconds stall, std::chrono::milliseconds grace)
    : rule_(rule),
      bound_(bound),
      large_bound_(bound - std::min(bound, floor)),
      small_(small),
      stall_(stall),
      grace_(grace) {}

void Ledger::enter(Id id, Stage stage, Clock::time_point now) {
    // Entering twice changes nothing: the entry keeps its place, stage and bytes.
    if (index_.count(id)) return;
    index_[id] = entries_.insert(entries_.end(), Entry{id, 0, stage, now, 0, now});
}

// Lists whom hold may take from, in the order to try them. Under Rule::Bodies these are the
// arriving entries that entered before the asker, oldest first, so an older one cannot displace a
// newer. Otherwise they are senders without progress for stall_, the longest stalled first,
// followed by readers of replaced texts.
std::vector<std::list<Ledger::Entry>::iterator> Ledger::takeable(std::list<Entry>::iterator asker,
                                                                 Clock::time_point now, Key shared,
                                                                 std::uint64_t generation) {
    std::vector<std::list<Entry>::iterator> out;
    if (rule_ == Rule::Bodies) {
        for (auto it = entries_.begin(); it != asker; ++it)
            if (it->stage == Stage::Arriving && it->bytes > 0) out.push_back(it);
        return out;
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it != asker && it->stage == Stage::Sending && it->bytes > 0 &&
            now - it->since >= stall_)
            out.push_back(it);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a->since < b->since; });
    if (!shared) return out;
    // Then the readers of texts a newer one replaced, the oldest text first;
    // a text with a reader still within the grace (or not yet writing) stays
    // whole, as taking its other readers would free nothing.
    std::map<std::pair<std::uint64_t, Key>, std::vector<std::list<Entry>::iterator>> stale;
    // One reader that is not yet sending, or is within its grace, puts the whole text here.
    std::unordered_set<Key> kept;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it == asker || !it->shared || it->shared == shared) continue;
        auto s = shared_.find(it->shared);
        if (s == shared_.end() || s->second.generation >= generation) continue;
        if (it->stage != Stage::Sending || now - it->began < grace_) kept.insert(it->shared);
        stale[{s->second.generation, it->shared}].push_back(it);
    }
    // A stalled sender may also read a replaced text; listing it twice would make hold drop it
    // twice.
    std::unordered_set<Id> listed;
    for (auto it : out) listed.insert(it->id);
    for (auto& [key, readers] : stale) {
        if (kept.count(key.second)) continue;
        for (auto it : readers)
            if (!listed.count(it->id)) out.push_back(it);
    }
    return out;
}

std::optional<Ledger::Key> Ledger::newest_shared() const {
    std::optional<Key> best;
    std::uint64_t generation = 0;
    for (const auto& [key, s] : shared_)
        if (!best || s.generation > generation) {
            best = key;
            generation = s.generation;
        }
    return best;
}

// Sets what an entry holds to bytes in all, not bytes more, plus a reference to shared. The
// outcome is worked out on copies first, so a refusal takes nobody and leaves the entry with what
// it had.
Ledger::Verdict Ledger::hold(Id id, std::size_t bytes, Clock::time_point now, Key shared,
                             std::size_t shared_bytes, bool take, std::uint64_t generation,
                             bool beyond) {
    Verdict v;
    auto found = index_.find(id);
    if (found == index_.end()) return v;
    auto self = found->second;
    // References to shared bytes as they would stand, for the keys looked at.
    std::unordered_map<Key, std::size_t> refs;
    auto refs_of = [&](Key k) -> std::size_t& {
        auto it = refs.find(k);
        if (it == refs.end()) {
            auto s = shared_.find(k);
            it = refs.emplace(k, s == shared_.end() ? 0 : s->second.refs).first;
        }
        return it->second;
    };
    auto size_of = [&](Key k) {
        auto s = shared_.find(k);
        return s == shared_.end() ? shared_bytes : s->second.bytes;
    };
    // With held_ at 90 and an entry going from 10 to 30, total is 110.
    std::size_t total = held_ - self->bytes + bytes;
    std::size_t large = large_ - large_part(self->bytes) + large_part(bytes);
    if (self->shared != shared) {
        // A shared text adds its bytes only with its first reader, and gives them back only when
        // the last one goes.
        if (shared && refs_of(shared)++ == 0) {
            total += shared_bytes;
            large += large_part(shared_bytes);
        }
        if (self->shared && --refs_of(self->shared) == 0) {
            total -= size_of(self->shared);
            large -= large_part(size_of(self->shared));
        }
    }
    // Over the bound, only shared bytes others already hold (nothing but its
    // own part is added), or the one shared text when others hold none.
    auto may_go_beyond = [&] {
        if (!beyond) return false;
        for (const auto& [key, s] : shared_) {
            std::size_t others = s.refs - (key == self->shared ? 1 : 0);
            if (others > 0 && key != shared) return false;
        }
        return true;
    };
    std::vector<std::list<Entry>::iterator> picked;
    if (!fits(total, large) && take) {
        for (auto it : takeable(self, now, shared, generation)) {
            std::size_t freed = it->bytes, freed_large = large_part(it->bytes);
            // The counts include the asker's new reference and the picks so far. Of two readers of
            // a 40-byte text, the first frees just its own bytes, the second its own and the 40.
            bool last = it->shared && refs_of(it->shared) == 1;
            if (last) {
                freed += size_of(it->shared);
                freed_large += large_part(size_of(it->shared));
            }
            // When only the large share is short, small holders are no help.
            // (Readers of one shared text are taken together: its bytes go
            // with the last of them.)
            if (total <= bound_ && freed_large == 0 && !it->shared) continue;
            if (it->shared) --refs_of(it->shared);
            picked.push_back(it);
            total -= freed;
            large -= freed_large;
            if (fits(total, large)) break;
        }
    }
    if (!fits(total, large)) {
        if (!may_go_beyond()) return v;
        // Going beyond the bound takes nobody, as the picks would not have made enough room.
        picked.clear();
    }
    for (auto it : picked) {
        v.taken.push_back(it->id);
        drop(it);
    }
    if (self->shared != shared) {
        refer(shared, shared_bytes, generation);
        unrefer(self->shared);
        self->shared = shared;
    }
    // Dropping the picks and moving the reference have already adjusted held_ and large_, so only
    // the entry's own bytes are left to exchange.
    held_ = held_ - self->bytes + bytes;
    large_ = large_ - large_part(self->bytes) + large_part(bytes);
    self->bytes = bytes;
    v.ok = true;
    return v;
}

void Ledger::refer(Key key, std::size_t bytes, std::uint64_t generation) {
    if (!key) return;
    // For a key already present the first size and generation stand, and the bytes are not added
    // again.
    auto [it, fresh] = shared_.try_emplace(key, Shared{bytes, 0, generation});
    if (fresh) {
        held_ += bytes;
        large_ += large_part(bytes);
    }
    ++it->second.refs;
}

void Ledger::unrefer(Key key) {
    if (!key) return;
    auto it = shared_.find(key);
    if (it == shared_.end() || --it->second.refs > 0) return;
    // Subtracts the size stored at the first reference, so the sums return to what they were.
    held_ -= it->second.bytes;
    large_ -= large_part(it->second.bytes);
    shared_.erase(it);
}

// Restarts both clocks: since, which the stall is measured from, and began, which the grace is
// measured from.
void Ledger::stage(Id id, Stage stage, Clock::time_point now) {
    auto found = index_.find(id);
    if (found == index_.end()) return;
    found->second->stage = stage;
    found->second->since = now;
    found->second->began = now;
}

// Moves only since, so a reader that keeps making progress still outlives its grace.
void Ledger::progress(Id id, Clock::time_point now) {
    auto found = index_.find(id);
    if (found != index_.end()) found->second->since = now;
}

// An unknown id is ignored, so an entry that hold has already taken can still leave.
void Ledger::leave(Id id) {
    auto found = index_.find(id);
    if (found != index_.end()) drop(found->second);
}

void Ledger::drop(std::list<Entry>::iterator it) {
    held_ -= it->bytes;
    large_ -= large_part(it->bytes);
    unrefer(it->shared);
    // The id is read from the list node, so the node has to be erased last.
    index_.erase(it->id);
    entries_.erase(it);
}

}  // namespace bridge::admission
