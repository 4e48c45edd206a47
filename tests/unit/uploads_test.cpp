/*
 * Exercises the upload state machine, the upload record and the queue file through their public
 * calls, mostly on records built by one helper with a total of 100 bytes. State changes are
 * checked twice: as a pure function from state and event to the next state, then through apply,
 * which also moves the byte counter. The queue tests go from in-memory records to text and back,
 * and then through real files in temporary folders. Reading comes in two strengths: a strict parse
 * that refuses a whole text for one bad record, and a row-wise parse that keeps the readable ones.
 * Loading a file it cannot fully read moves that file to a free name first, and a later save to
 * the same path depends on that move having worked.
 */
#include "uploads.h"

#include <gtest/gtest.h>

#include <set>

#include "support/mount_namespace.h"
#include "support/paths.h"
#include "utf8.h"

using uploads::Event;
using uploads::Queue;
using uploads::Upload;
using uploads::UploadState;

namespace {

// The total is fixed at 100, which is the number the capped and finished counters in the tests
// below come out at.
Upload sample(UploadState state = UploadState::queued(), std::uint64_t sent = 0) {
    Upload u =
        Upload::create("p1", "Cut 3", "/media/cut 3.mov", 100, "v9", "https://tus.example/files");
    // State and counter are assigned directly instead of being reached through apply, so a test
    // can begin at a chosen pair, such as queued with 7 bytes sent, without replaying events. The
    // upload_id stays the generated one, so tests that compare exact text overwrite it or splice
    // it in.
    u.state = std::move(state);
    u.bytes_sent = sent;
    return u;
}

// Returns an owned std::string, so the result can be joined with + in trace texts and compared
// with the table's entries.
std::string label(const UploadState& s) {
    return std::string(s.label());
}

}  // namespace

TEST(UploadStateMachine, FollowsTheTransitionTable) {
    // The position in this list is the row number in the table below, and the position in the
    // event list is the column number. Adding or reordering a state or event means changing the
    // table in step.
    const std::vector<UploadState> states = {UploadState::queued(), UploadState::uploading(),
                                             UploadState::done(), UploadState::failed("old")};
    const std::vector<Event> events = {Event::start(),  Event::progress(5),
                                       Event::finish(), Event::fail("boom"),
                                       Event::retry(),  Event::interrupted()};
    // Rows are states, columns events; "" is a refusal.
    const std::vector<std::vector<std::string>> table = {
        {"Uploading", "", "", "Failed", "", ""},
        {"", "Uploading", "Done", "Failed", "", "Queued"},
        {"", "", "", "", "", ""},
        {"", "", "", "", "Queued", ""},
    };
    for (std::size_t s = 0; s < states.size(); ++s) {
        for (std::size_t e = 0; e < events.size(); ++e) {
            // The free function is given the state and event alone, with no record, so this test
            // covers the choice of the next state and leaves the byte counter to the next test.
            auto next = uploads::transition(states[s], events[e]);
            SCOPED_TRACE(label(states[s]) + " + " + std::string(events[e].label()));
            if (table[s][e].empty()) {
                ASSERT_FALSE(next);
                // The error carries both inputs back, and the refusal text checked further down
                // names the same two things.
                EXPECT_EQ(next.error().from, states[s]);
                EXPECT_EQ(next.error().event, events[e]);
            } else {
                ASSERT_TRUE(next);
                EXPECT_EQ(label(*next), table[s][e]);
                // In the table Failed is reached only by the fail event, from Queued or Uploading.
                // The message must then be the event's "boom", not a text carried by the starting
                // state.
                if (next->kind == UploadState::Kind::Failed) {
                    EXPECT_EQ(next->error, "boom");
                }
            }
        }
    }
}

TEST(UploadStateMachine, ApplyMovesTheCounterAsEachEventSays) {
    struct Case {
        UploadState from;
        std::uint64_t sent;
        Event event;
        bool ok;
        std::uint64_t sent_after;
    };
    // Each row gives the start state, the bytes sent before, the event, whether it is accepted,
    // and the bytes sent after. Finish lifts 10 to the full 100, while retry and interrupted leave
    // 40 at 40, so going back to the queue does not lose the count.
    const std::vector<Case> cases = {
        {UploadState::uploading(), 10, Event::progress(250), true, 100},  // capped at the total
        {UploadState::uploading(), 50, Event::progress(0), true, 0},      // set, not raised
        {UploadState::uploading(), 10, Event::finish(), true, 100},
        {UploadState::queued(), 7, Event::progress(50), false, 7},
        {UploadState::failed("x"), 40, Event::retry(), true, 40},
        {UploadState::uploading(), 40, Event::interrupted(), true, 40},
        {UploadState::failed("old"), 3, Event::fail("new"), false, 3},
    };
    for (const auto& c : cases) {
        Upload u = sample(c.from, c.sent);
        // The copy is taken before apply, so a refused event can be compared over the whole record
        // and not just its state and counter.
        const Upload before = u;
        auto r = u.apply(c.event);
        EXPECT_EQ(r.has_value(), c.ok) << label(c.from) << " " << c.event.label();
        EXPECT_EQ(u.bytes_sent, c.sent_after);
        if (!c.ok) {
            EXPECT_EQ(u, before);  // a refusal changes nothing at all
        }
    }
}

TEST(UploadStateMachine, RefusalTextsNameEventAndState) {
    // Retry is accepted from Failed alone, so the three other states each give a refusal text. The
    // event comes first in the text and the state second.
    for (auto [state, text] : std::vector<std::pair<UploadState, std::string>>{
             {UploadState::queued(), "invalid transition Retry from Queued"},
             {UploadState::uploading(), "invalid transition Retry from Uploading"},
             {UploadState::done(), "invalid transition Retry from Done"}}) {
        Upload u = sample(state);
        auto r = u.apply(Event::retry());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), text);
    }
    Upload failed = sample(UploadState::failed("old"));
    EXPECT_EQ(failed.apply(Event::fail("new")).error().text(),
              "invalid transition Fail from Failed");
    // The refused event brought its own message, "new"; the record must still hold the first
    // failure's text.
    EXPECT_EQ(failed.state.error, "old");
}

TEST(UploadRecord, NewRecordsAreQueuedWithFreshVersion4Ids) {
    // Fifty ids go into a set, which drops duplicates, so a final size of 50 proves that no two
    // were equal.
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        Upload u = Upload::create("p", "t", "/f", 9, "v", "https://h/files");
        EXPECT_EQ(u.state, UploadState::queued());
        EXPECT_EQ(u.bytes_sent, 0u);
        EXPECT_FALSE(u.tus_url);
        EXPECT_FALSE(u.still_id);
        const auto& id = u.upload_id;
        // An assertion that ends the test, because the fixed positions 14 and 19 are indexed below
        // and a shorter id would be read out of bounds.
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            // The 36 characters are groups of 8, 4, 4, 4 and 12 hex digits, which puts the hyphens
            // at indexes 8, 13, 18 and 23.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(id[k], '-');
            } else {
                // Hex digits must be lower case. The cast to unsigned char is needed because the
                // ctype functions are undefined for negative char values.
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) &&
                            !std::isupper(static_cast<unsigned char>(id[k])));
            }
        }
        // Index 14 opens the third group and holds the UUID version digit.
        EXPECT_EQ(id[14], '4');
        // Index 19 opens the fourth group. Its top two bits are the variant, binary 10, which
        // leaves the digits 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST(UploadRecord, ViewsCarryTheErrorOnlyWhenFailed) {
    Upload q = sample(UploadState::queued(), 5);
    auto v = q.view();
    EXPECT_EQ(v.state, "queued");
    EXPECT_FALSE(v.error);
    // The ordered form keeps the keys in the order expected here and writes error as null when
    // there is none, unlike the queue file, which leaves the key out. The random upload_id is
    // spliced into the expected text.
    EXPECT_EQ(jsonio::dump(v.to_ordered_json()),
              R"({"upload_id":")" + q.upload_id +
                  R"(","project_id":"p1","title":"Cut 3","path":"/media/cut 3.mov",)"
                  R"("bytes_total":100,"bytes_sent":5,"state":"queued","error":null})");
    Upload f = sample(UploadState::failed("network: down"), 5);
    auto fv = f.view();
    EXPECT_EQ(fv.state, "failed");
    EXPECT_EQ(fv.error, "network: down");
    // As an in-memory value the keys come in byte order.
    EXPECT_EQ(jsonio::dump(fv.to_json()).substr(0, 40),
              R"({"bytes_sent":5,"bytes_total":100,"error)");
}

// ---------------------------------------------------------------------------
// The queue file

TEST(UploadQueueFile, WritesRecordsInDeclaredOrderWithTwoSpaceIndent) {
    // The two records cover both sides of each optional field. An unset tus_url is written as
    // null, while an unset still_id or error is left out. The quotes inside the error are escaped,
    // and the accented letter in the title stays as plain UTF-8.
    Queue q;
    Upload a = sample();
    a.upload_id = "a";
    Upload b = sample(UploadState::failed("server answered 500: \"oops\""), 40);
    b.upload_id = "b";
    b.title = "Still é";
    b.tus_url = "https://tus.example/files/x";
    b.still_id = "s7";
    q.uploads = {a, b};
    const std::string expected = R"({
  "uploads": [
    {
      "upload_id": "a",
      "project_id": "p1",
      "title": "Cut 3",
      "path": "/media/cut 3.mov",
      "bytes_total": 100,
      "bytes_sent": 0,
      "version_id": "v9",
      "creation_url": "https://tus.example/files",
      "tus_url": null,
      "state": "queued"
    },
    {
      "upload_id": "b",
      "project_id": "p1",
      "title": "Still é",
      "path": "/media/cut 3.mov",
      "bytes_total": 100,
      "bytes_sent": 40,
      "version_id": "v9",
      "creation_url": "https://tus.example/files",
      "tus_url": "https://tus.example/files/x",
      "still_id": "s7",
      "state": "failed",
      "error": "server answered 500: \"oops\""
    }
  ]
})";
    EXPECT_EQ(q.serialize(), expected);
    // An empty queue still writes its uploads key, with the array closed on the same line. The
    // strict reader refuses an object without that key.
    EXPECT_EQ(Queue{}.serialize(), "{\n  \"uploads\": []\n}");

    // Reading back the expected literal, not the serializer's output, checks the reader on its own
    // against the same layout.
    auto back = Queue::parse(expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->uploads, q.uploads);
}

TEST(UploadQueueFile, ReadsLooselyWhereAllowedAndWritesBackInOrder) {
    // Tolerated here: keys in any order, unknown keys even when repeated, white space after the
    // object, a null still_id, an error beside a state that is not failed, and no tus_url at all.
    const std::string text = R"({"other": 1, "uploads": [{"state": "done", "error": "ignored",
        "bytes_sent": 900, "bytes_total": 10, "upload_id": "u", "project_id": "p", "title": "t",
        "path": "/f", "version_id": "v", "creation_url": "https://h/f", "extra": [1, {"x": 2}],
        "extra": true, "still_id": null}]}  )";
    auto q = Queue::parse(text);
    ASSERT_TRUE(q) << q.error();
    ASSERT_EQ(q->uploads.size(), 1u);
    const auto& u = q->uploads[0];
    EXPECT_EQ(u.state, UploadState::done());
    EXPECT_EQ(u.bytes_sent, 900u);  // not validated beyond the shape
    EXPECT_FALSE(u.tus_url);
    EXPECT_FALSE(u.still_id);
    const std::string out = q->serialize();
    // The missing tus_url comes back as an explicit null, while the null still_id and the unknown
    // keys vanish. A load followed by a save therefore drops what the record has no field for.
    EXPECT_NE(out.find("\"tus_url\": null"), std::string::npos);
    EXPECT_EQ(out.find("still_id"), std::string::npos);
    EXPECT_EQ(out.find("extra"), std::string::npos);
    EXPECT_EQ(out.find("other"), std::string::npos);
    EXPECT_LT(out.find("\"upload_id\""), out.find("\"bytes_total\""));
}

// The file an upload sends is kept beside its address; files written before
// it was kept, and hand-edited values that are not one, still load: the
// record has no file, and its upload is then created anew.
TEST(UploadQueueFile, KeepsTheSentFileBesideItsAddressAndLoadsRecordsWithoutIt) {
    Queue q;
    Upload a = sample(UploadState::uploading(), 40);
    a.upload_id = "a";
    a.tus_url = "https://tus.example/files/x";
    // The negative mtime_ns checks that this field is signed in both directions; a negative size,
    // by contrast, makes the reader drop the source, as shown below.
    a.source = uploads::Source{100, -1'500'000'000, 2049, 1234567};
    q.uploads = {a};
    const std::string text = q.serialize();
    EXPECT_NE(text.find(R"(      "tus_url": "https://tus.example/files/x",
      "source": {
        "size": 100,
        "mtime_ns": -1500000000,
        "device": 2049,
        "inode": 1234567
      },
      "state": "uploading")"),
              std::string::npos)
        << text;
    auto back = Queue::parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->uploads, q.uploads);

    // As written before the file was kept: an upload cut off mid-transfer.
    const std::string older = R"({
  "uploads": [
    {
      "upload_id": "o",
      "project_id": "p1",
      "title": "Cut 3",
      "path": "/media/cut 3.mov",
      "bytes_total": 100,
      "bytes_sent": 40,
      "version_id": "v9",
      "creation_url": "https://tus.example/files",
      "tus_url": "https://tus.example/files/x",
      "state": "uploading"
    }
  ]
})";
    auto old = Queue::parse(older);
    ASSERT_TRUE(old) << old.error();
    ASSERT_EQ(old->uploads.size(), 1u);
    EXPECT_EQ(old->uploads[0].tus_url, "https://tus.example/files/x");
    EXPECT_FALSE(old->uploads[0].source);
    // The rewritten text equals the old one byte for byte, so an absent source is left out and not
    // written as null.
    EXPECT_EQ(old->serialize(), older);

    // These stand for a wrong type, null, a missing mtime_ns, a negative size and a fractional
    // time. A bad source costs only the source, whereas a bad required field makes the strict
    // reader refuse the file.
    for (const char* odd : {R"("x")", "null", R"({"size": 1, "device": 2, "inode": 3})",
                            R"({"size": -1, "mtime_ns": 0, "device": 2, "inode": 3})",
                            R"({"size": 1, "mtime_ns": 0.5, "device": 2, "inode": 3})"}) {
        std::string edited = older;
        // Replacing zero characters is an insertion: the source key goes in just before the state
        // key, and the rest of the text is untouched.
        edited.replace(edited.find("\"state\""), 0, std::string("\"source\": ") + odd + ", ");
        auto loaded = Queue::parse(edited);
        ASSERT_TRUE(loaded) << odd << ": " << loaded.error();
        EXPECT_FALSE(loaded->uploads.at(0).source) << odd;
    }
}

TEST(UploadQueueFile, RefusesAnythingOffTheShape) {
    // The fields of a good record without its state, so each case can add its own ending. The
    // count cases cut this text off before bytes_sent and write the remainder anew; appending a
    // second bytes_sent would be refused as a repeated key and would not test the number.
    const std::string rec =
        R"("upload_id": "u", "project_id": "p", "title": "t", "path": "/f", "bytes_total": 10,)"
        R"( "bytes_sent": 0, "version_id": "v", "creation_url": "https://h/f")";
    // Some near misses are worth knowing: 1.0 is refused although it is a whole number, and
    // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit count can hold.
    // The text with a NUL is given its length, 17, because a plain literal would be cut at the NUL
    // and look valid.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"empty file", ""},
        {"empty object", "{}"},
        {"text after the object", R"({"uploads": []} x)"},
        {"two objects", R"({"uploads": []}{})"},
        {"uploads twice", R"({"uploads": [], "uploads": []})"},
        {"uploads not an array", R"({"uploads": {}})"},
        {"capitalised state", R"({"uploads": [{)" + rec + R"(, "state": "Queued"}]})"},
        {"unknown state", R"({"uploads": [{)" + rec + R"(, "state": "paused"}]})"},
        {"failed without error", R"({"uploads": [{)" + rec + R"(, "state": "failed"}]})"},
        {"failed with null error",
         R"({"uploads": [{)" + rec + R"(, "state": "failed", "error": null}]})"},
        {"known key twice", R"({"uploads": [{)" + rec + R"(, "title": "x", "state": "done"}]})"},
        {"missing field", R"({"uploads": [{"upload_id": "u", "state": "done"}]})"},
        {"negative count",
         R"({"uploads": [{)" + rec.substr(0, rec.find("\"bytes_sent\"")) +
             R"("bytes_sent": -1, "version_id": "v", "creation_url": "c", "state": "done"}]})"},
        {"fractional count",
         R"({"uploads": [{)" + rec.substr(0, rec.find("\"bytes_sent\"")) +
             R"("bytes_sent": 1.0, "version_id": "v", "creation_url": "c", "state": "done"}]})"},
        {"count beyond 64 bits",
         R"({"uploads": [{)" + rec.substr(0, rec.find("\"bytes_sent\"")) +
             R"("bytes_sent": 18446744073709551616, "version_id": "v", "creation_url": "c",)"
             R"( "state": "done"}]})"},
        {"tus_url not a string",
         R"({"uploads": [{)" + rec + R"(, "tus_url": 5, "state": "done"}]})"},
        {"one bad record among good ones",
         R"({"uploads": [{)" + rec + R"(, "state": "done"}, {)" + rec + R"(, "state": "x"}]})"},
        {"invalid UTF-8", "{\"uploads\": [], \"x\": \"\xff\"}"},
        {"a NUL after the object", std::string("{\"uploads\": []}\0x", 17)},
        {"nested past the depth limit",
         R"({"uploads": [], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& [name, text] : bad) {
        EXPECT_FALSE(Queue::parse(text)) << name;
    }
    // The control for the cases above: the same base fields with a good state do parse, so a
    // refusal comes from what each case changed.
    EXPECT_TRUE(Queue::parse(R"({"uploads": [{)" + rec + R"(, "state": "done"}]})"));
    // "-0" is a zero like any other.
    auto zero = Queue::parse(R"({"uploads": [{)" + rec.substr(0, rec.find("\"bytes_sent\"")) +
                             R"("bytes_sent": -0, "version_id": "v", "creation_url": "c",)"
                             R"( "state": "done"}]})");
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(zero->uploads[0].bytes_sent, 0u);
}

TEST(UploadQueueFile, LoadHandlesMissingUnparsableAndUnreadableFiles) {
    testsupport::TempDir dir;
    const auto path = dir / "uploads.json";
    const auto corrupt = dir / "uploads.json.corrupt";

    // Missing: empty, nothing appears, nothing said.
    std::string note;
    // The note is an out parameter for something the user should be told. A missing file is an
    // ordinary first start and leaves it empty.
    auto q = Queue::load(path, &note);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->uploads.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(note, "");

    // Unparsable: set aside, empty queue, one line naming the copy.
    testsupport::write_file(path, "{\"uploads\": [] trailing");
    q = Queue::load(path, &note);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->uploads.empty());
    // The file was moved, not copied, so the path is free for the next save while its bytes live
    // on under the .corrupt name.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(testsupport::read_file(corrupt), "{\"uploads\": [] trailing");
    EXPECT_EQ(note.rfind("upload queue unreadable: ", 0), 0u) << note;
    EXPECT_NE(note.find("set aside as " + corrupt.string()), std::string::npos) << note;
    EXPECT_EQ(note.find('\n'), std::string::npos);

    // A save then a load give the records back.
    Queue full;
    full.uploads = {sample(), sample(UploadState::uploading(), 30)};
    ASSERT_TRUE(full.save(path));
    EXPECT_EQ(testsupport::read_file(path), full.serialize());
    // Cleared so that the empty note expected below speaks for this load and not for the one
    // before.
    note.clear();
    q = Queue::load(path, &note);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->uploads, full.uploads);
    EXPECT_EQ(note, "");
}

TEST(UploadQueueFile, EveryFileSetAsideKeepsANameOfItsOwn) {
    // Three unreadable files in a row, of the kinds a start meets: none
    // replaces a copy set aside before it.
    testsupport::TempDir dir;
    const auto path = dir / "uploads.json";
    // The middle text has an explicit length of 16 so that the bytes after its NUL are kept.
    const std::vector<std::string> texts = {
        "{\"uploads\": [], \"x\": \"\xff\"}",                // a byte that is not UTF-8
        std::string("{\"uploads\": [\0]}", 16),              // a raw NUL
        R"({"uploads": [{"upload_id": "u", "state": 3}]})",  // no record to take at all
    };
    // The first copy has no number and the next ones count from 2, so there is no name ending in
    // .1.
    const std::vector<std::string> names = {"uploads.json.corrupt", "uploads.json.corrupt.2",
                                            "uploads.json.corrupt.3"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        testsupport::write_file(path, texts[i]);
        std::string note;
        auto q = Queue::load(path, &note);
        ASSERT_TRUE(q) << i;
        EXPECT_TRUE(q->uploads.empty()) << i;
        EXPECT_NE(note.find("set aside as " + (dir / names[i]).string()), std::string::npos)
            << note;
        // The parser quotes what it read last: a byte that is not UTF-8 is
        // shown escaped, never written to standard error as it is.
        EXPECT_TRUE(utf8::valid(note)) << note;
        if (i == 0) {
            // The doubled backslash means the note holds the four visible characters of the
            // escape, not the byte itself.
            EXPECT_NE(note.find("\\xff"), std::string::npos) << note;
        }
    }
    // Compared only after all three loads, when a later copy that had replaced an earlier one
    // would show up as the wrong text under that name.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(testsupport::read_file(dir / names[i]), texts[i]) << names[i];
}

TEST(UploadQueueFile, TheRecordsThatCanBeReadAreLoaded) {
    // Unlike the base text in the strict test, this one has no creation_url, so each case decides
    // whether to add it.
    const std::string rec =
        R"("upload_id": "u", "project_id": "p", "title": "t", "path": "/f", "bytes_total": 10,)"
        R"( "bytes_sent": 0, "version_id": "v")";
    const std::string url = R"(, "creation_url": "https://h/f")";
    struct Case {
        std::string name, record;
        bool taken;
    };
    // A record without creation_url needs none once it is done or failed.
    const std::vector<Case> cases = {
        {"queued", rec + url + R"(, "state": "queued")", true},
        {"done without creation_url", rec + R"(, "state": "done")", true},
        {"failed without creation_url", rec + R"(, "state": "failed", "error": "e")", true},
        {"queued without creation_url", rec + R"(, "state": "queued")", false},
        {"uploading without creation_url", rec + R"(, "state": "uploading")", false},
        {"creation_url not a string", rec + R"(, "creation_url": 5, "state": "done")", false},
        {"unknown state", rec + url + R"(, "state": "paused")", false},
        {"not an object", "", false},
    };
    std::string text = R"({"uploads": [)";
    std::size_t want = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i) text += ", ";
        // An empty record text stands for an array element that is not an object, written as the
        // bare number 7.
        text += cases[i].record.empty() ? "7" : "{" + cases[i].record + "}";
        // Counts the cases marked as taken, since true adds 1. Three of the eight are, which
        // leaves the five that the note reports further down.
        want += cases[i].taken;
    }
    text += "]}";

    auto rows = Queue::parse_rows(text);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->queue.uploads.size(), want);
    EXPECT_EQ(rows->left_out, cases.size() - want);
    // Positions in messages count from 1 over all rows of the file: index 3, the queued record
    // without creation_url, is upload 4. Only the first problem is described; the others are just
    // counted.
    EXPECT_EQ(rows->first_problem, "upload 4: missing field `creation_url`");
    // Taken records close up, so index 1 here is the done record, whose missing creation_url reads
    // as an empty string.
    EXPECT_EQ(rows->queue.uploads[1].creation_url, "");
    EXPECT_EQ(rows->queue.uploads[2].state, UploadState::failed("e"));
    // The strict reader still refuses such a file whole.
    EXPECT_FALSE(Queue::parse(text));

    // Loaded: the file as it was is set aside for the records left out, and
    // a save of what was taken reads back the same.
    testsupport::TempDir dir;
    const auto path = dir / "uploads.json";
    // An earlier copy already holds the first name, so this one must go to .corrupt.2 and leave
    // the old bytes alone.
    testsupport::write_file(dir / "uploads.json.corrupt", "an earlier copy");
    testsupport::write_file(path, text);
    std::string note;
    auto q = Queue::load(path, &note);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->uploads, rows->queue.uploads);
    EXPECT_EQ(testsupport::read_file(dir / "uploads.json.corrupt.2"), text);
    EXPECT_EQ(testsupport::read_file(dir / "uploads.json.corrupt"), "an earlier copy");
    EXPECT_EQ(note,
              "upload queue: 5 of 8 uploads could not be read (upload 4: missing field "
              "`creation_url`); the file is set aside as " +
                  (dir / "uploads.json.corrupt.2").string() + " and the others are loaded");
    ASSERT_TRUE(q->save(path));
    // The saved file goes through the strict reader, so records that were accepted without a
    // creation_url must be written in a form it takes.
    auto back = Queue::parse(testsupport::read_file(path));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->uploads, q->uploads);
}

TEST(UploadQueueFile, AFileWrittenBeforeStillLoads) {
    // The layout every earlier copy wrote, still_id and all.
    const std::string before = R"({
  "uploads": [
    {
      "upload_id": "0b5e1f0e-3c5a-4d7e-9a63-1d2f3e4a5b6c",
      "project_id": "12",
      "title": "Cut 7",
      "path": "/home/tess/cut 7.mov",
      "bytes_total": 67108864,
      "bytes_sent": 16777216,
      "version_id": "301",
      "creation_url": "https://hub.example/files",
      "tus_url": "https://hub.example/files/ab12",
      "state": "uploading"
    },
    {
      "upload_id": "5d2c8e47-1f3b-4a6d-8e9f-0a1b2c3d4e5f",
      "project_id": "12",
      "title": "Stills",
      "path": "/home/tess/a.jpg",
      "bytes_total": 1000,
      "bytes_sent": 0,
      "version_id": "302",
      "creation_url": "https://hub.example/files",
      "tus_url": null,
      "still_id": "s1",
      "state": "failed",
      "error": "network: down"
    }
  ]
})";
    testsupport::TempDir dir;
    testsupport::write_file(dir / "uploads.json", before);
    std::string note;
    auto q = Queue::load(dir / "uploads.json", &note);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(note, "");
    ASSERT_EQ(q->uploads.size(), 2u);
    // Byte equality covers key order, indentation, the null tus_url and the optional keys
    // together. Any new field that is written when unset would break this.
    EXPECT_EQ(q->serialize(), before);
}

TEST(UploadQueueFile, AnUnreadableFileIsMovedAsideAndNeverWrittenOver) {
    // A folder in the file's place cannot be read; it is set aside beside
    // an earlier copy, and the error names where.
    testsupport::TempDir dir;
    const auto path = dir / "uploads.json";
    // The inner folders mark which tree is which: after the move, "inside" must be found under
    // .corrupt.2 and "older" still under .corrupt.
    std::filesystem::create_directories(path / "inside");
    std::filesystem::create_directories(dir / "uploads.json.corrupt" / "older");
    auto q = Queue::load(path);
    // Load returns an error here, whereas text that does not parse gives an empty queue and a
    // note. A caller must therefore handle both outcomes.
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().find("set aside as " + (dir / "uploads.json.corrupt.2").string()),
              std::string::npos)
        << q.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "uploads.json.corrupt.2" / "inside"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "uploads.json.corrupt" / "older"));
    // Moved aside: saving is allowed again.
    EXPECT_TRUE(Queue{}.save(path));

    // When it cannot even be moved (its folder is read-only), saves to that
    // path are refused for the rest of the run.
    auto report = testsupport::in_mount_namespace([]() -> Result<std::string> {
        testsupport::TempDir dir2;
        const auto path2 = dir2 / "uploads.json";
        std::filesystem::create_directories(path2 / "records");
        // With the containing folder mounted read-only, the rename that would set the entry aside
        // cannot succeed. This is the branch that blocks later saves to the path.
        if (auto r = testsupport::bind_read_only(dir2.path()); !r) return fail(r.error());
        std::string out;
        auto loaded = Queue::load(path2);
        if (loaded) return std::string("loaded");
        // The refusal depends on the failed load just before it, so the load must come first, in
        // the same run and with the same path.
        auto saved = Queue{}.save(path2);
        out += saved ? "saved" : saved.error();
        // Looked at after the save attempt, so it shows that neither the load nor the save removed
        // what was there.
        out += std::filesystem::is_directory(path2 / "records") ? " | kept" : " | gone";
        return out;
    });
    // Where the namespace cannot be set up the rest is skipped with its reason; the checks above
    // have already run by then.
    if (!report) GTEST_SKIP() << report.error();
    // These words can come only from the save's error, since a successful load or save puts other
    // text in the report. The leading bar in the next check keeps its "kept" apart from this one.
    EXPECT_NE(report->out.find("kept as it is"), std::string::npos) << report->out;
    EXPECT_NE(report->out.find(" | kept"), std::string::npos) << report->out;
}

TEST(UploadQueueFile, SaveReportsTheSystemError) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "file", "x");
    // A regular file stands where a folder is needed, so the path cannot be created. Only a
    // non-empty message is required, because the wording belongs to the system.
    auto r = Queue{}.save(dir / "file" / "uploads.json");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}
