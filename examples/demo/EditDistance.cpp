#include "EditDistance.h"

#include <algorithm>
#include <random>
#include <utility>

namespace CrvHxDemo {

namespace {

constexpr char kLetters[4] = {'A', 'C', 'G', 'T'};

// std::mt19937 produces the same numbers on every standard library; the
// standard distributions do not, so the demo derives its choices from the
// raw output only. That keeps the printed distance identical everywhere.
char randomLetter(std::mt19937& random) { return kLetters[random() & 3U]; }

} // namespace

SequencePair makeSequencePair(std::size_t length, std::uint32_t seed) {
    std::mt19937 random(seed);
    SequencePair pair;
    pair.a.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        pair.a.push_back(randomLetter(random));
    }

    // Walk along A, copying it into B with about 8 % edits: 4 % substitutions,
    // 2 % insertions and 2 % deletions, until B is as long as A. Letters of A
    // left over at the end are deletions too.
    pair.b.reserve(length);
    std::size_t i = 0;
    while (pair.b.size() < length) {
        const std::uint32_t roll = random() % 100U;
        if (i < length && roll < 4U) { // substitute: a different letter
            const char original = pair.a[i++];
            char replacement = randomLetter(random);
            while (replacement == original) {
                replacement = randomLetter(random);
            }
            pair.b.push_back(replacement);
            ++pair.edits;
        } else if (roll < 6U || i >= length) { // insert a letter into B
            pair.b.push_back(randomLetter(random));
            ++pair.edits;
        } else if (roll < 8U) { // delete a letter of A
            ++i;
            ++pair.edits;
        } else { // keep
            pair.b.push_back(pair.a[i++]);
        }
    }
    pair.edits += length - i;
    return pair;
}

EditDistanceTiles::EditDistanceTiles(const SequencePair& pair, int grid, int tile)
    : a(pair.a),
      b(pair.b),
      grid(grid),
      tile(tile),
      length(static_cast<std::size_t>(grid) * static_cast<std::size_t>(tile)),
      bottomRows(static_cast<std::size_t>(grid) + 1, std::vector<std::uint32_t>(length + 1)),
      rightColumns(static_cast<std::size_t>(grid) + 1, std::vector<std::uint32_t>(length + 1)) {
    // The borders of D: D[0][x] = x and D[y][0] = y (turning a prefix into
    // the empty sequence, or back, takes one edit per letter).
    for (std::size_t x = 0; x <= length; ++x) {
        bottomRows[0][x] = static_cast<std::uint32_t>(x);
        rightColumns[0][x] = static_cast<std::uint32_t>(x);
    }
    // Where a tile edge meets a border, its first entry is the border value.
    for (std::size_t k = 1; k <= static_cast<std::size_t>(grid); ++k) {
        const auto border = static_cast<std::uint32_t>(k * static_cast<std::size_t>(tile));
        bottomRows[k][0] = border;
        rightColumns[k][0] = border;
    }
}

void EditDistanceTiles::computeTile(int row, int column) {
    const auto t = static_cast<std::size_t>(tile);
    const std::size_t y0 = static_cast<std::size_t>(row) * t;    // first row of D above the tile
    const std::size_t x0 = static_cast<std::size_t>(column) * t; // first column of D left of it

    const std::vector<std::uint32_t>& above = bottomRows[static_cast<std::size_t>(row)];
    const std::vector<std::uint32_t>& left = rightColumns[static_cast<std::size_t>(column)];
    std::vector<std::uint32_t>& below = bottomRows[static_cast<std::size_t>(row) + 1];
    std::vector<std::uint32_t>& right = rightColumns[static_cast<std::size_t>(column) + 1];

    // previous holds row y - 1 of D over columns x0 .. x0 + t, current row y.
    std::vector<std::uint32_t> previous(above.begin() + static_cast<std::ptrdiff_t>(x0),
                                        above.begin() + static_cast<std::ptrdiff_t>(x0 + t + 1));
    std::vector<std::uint32_t> current(t + 1);

    for (std::size_t r = 1; r <= t; ++r) {
        const char letterOfA = a[y0 + r - 1];
        current[0] = left[y0 + r];
        for (std::size_t c = 1; c <= t; ++c) {
            const std::uint32_t substitute = previous[c - 1] + (letterOfA != b[x0 + c - 1] ? 1U : 0U);
            const std::uint32_t insertOrDelete = std::min(previous[c], current[c - 1]) + 1U;
            current[c] = std::min(substitute, insertOrDelete);
        }
        right[y0 + r] = current[t];
        std::swap(previous, current);
    }
    // After the last swap, previous is the tile's bottom row.
    std::copy(previous.begin() + 1, previous.end(), below.begin() + static_cast<std::ptrdiff_t>(x0 + 1));
}

std::uint32_t EditDistanceTiles::distance() const { return bottomRows.back().back(); }

bool EditDistanceTiles::sameEdgesAs(const EditDistanceTiles& other) const {
    return bottomRows == other.bottomRows && rightColumns == other.rightColumns;
}

void computeAllTilesSequentially(EditDistanceTiles& tiles) {
    for (int row = 0; row < tiles.gridSize(); ++row) {
        for (int column = 0; column < tiles.gridSize(); ++column) {
            tiles.computeTile(row, column);
        }
    }
}

} // namespace CrvHxDemo
