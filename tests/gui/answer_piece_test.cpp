// Where the settings page's channel cuts a long answer into pieces.
#include <gtest/gtest.h>

#include <QString>

#include "gui/settings_window.h"

namespace {

// "a", then U+1F600 (a surrogate pair), then "bc": units a H L b c.
const QString kText = QStringLiteral("a") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("bc");

TEST(AnswerPieces, CutsNeverSplitASurrogatePair) {
    struct Case {
        const char* what;
        // All three count UTF-16 units: from and end are offsets into the text, with end
        // exclusive, while piece is a length.
        qsizetype from, piece, end;
    };
    // From 0 a piece of 2 would end at 2, between H and L, so it ends at 1. From 1 that step back
    // would leave nothing, so the pair goes whole and the end is 3.
    const Case cases[] = {
        {"a whole piece of plain text", 3, 2, 5},
        {"the end of the text", 3, 100, 5},
        {"a cut that would fall inside the pair moves before it", 0, 2, 1},
        {"a cut just after the pair stays", 0, 3, 3},
        {"a one-unit piece starting a pair takes the pair", 1, 1, 3},
        {"a piece of zero still moves on", 0, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::answer_piece_end(kText, c.from, c.piece), c.end) << c.what;
}

TEST(AnswerPieces, PiecesJoinedGiveTheTextBack) {
    QString text;
    // Every step adds two units, with pairs at 0, 6, 12 and so on; a piece of 7 from 0 would cut
    // the pair at 6.
    for (int i = 0; i < 500; ++i)
        text += (i % 3 ? QStringLiteral("x\"") : QString::fromUcs4(U"\U0001F600"));
    for (qsizetype piece : {1, 2, 3, 7, 64}) {
        QString joined;
        for (qsizetype from = 0; from < text.size();) {
            const qsizetype end = app::answer_piece_end(text, from, piece);
            // Fatal, since an end equal to from would loop forever.
            ASSERT_GT(end, from);
            const QString part = text.sliced(from, end - from);
            EXPECT_FALSE(part.back().isHighSurrogate()) << "piece " << piece << " at " << from;
            joined += part;
            from = end;
        }
        EXPECT_EQ(joined, text) << "piece " << piece;
    }
}

}  // namespace
