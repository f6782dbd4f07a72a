#pragma once

// The computation behind the wavefront part of the demo, free of any
// threading: the edit (Levenshtein) distance of two sequences, computed in
// square tiles.
//
// The dynamic-programming table D has (n + 1) x (n + 1) cells, where
// D[y][x] is the distance between the first y letters of A and the first x
// letters of B. Each cell needs its upper, left and upper-left neighbours,
// so a tile can run once the tile above it and the tile to its left are
// done (the upper-left one is then done too, since both of those needed it).
// That is the dependency pattern the demo hands to the task queue.
//
// Only the edges of the tiles are kept: a tile reads the bottom row of the
// tile above and the right column of the tile to its left, and publishes its
// own bottom row and right column. Every edge segment is written by exactly
// one tile and read only by the tiles that depend on it, so tiles that run at
// the same time never touch the same memory, and no lock is needed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CrvHxDemo {

/// Two sequences over the letters ACGT: B is A with random substitutions,
/// insertions and deletions. The same seed always gives the same pair.
struct SequencePair {
    std::string a;
    std::string b;
    /// Number of single-letter edits that turned A into B: an upper bound of
    /// their edit distance, which the demo uses as an independent sanity check.
    std::size_t edits = 0;
};

/// Makes a pair of sequences of exactly `length` letters each.
SequencePair makeSequencePair(std::size_t length, std::uint32_t seed);

/// The tiled edit-distance table of a pair of sequences of length
/// grid * tile. computeTile may be called from any thread, as long as each
/// tile is computed once, after the tile above it and the tile to its left.
class EditDistanceTiles {
public:
    EditDistanceTiles(const SequencePair& pair, int grid, int tile);

    /// Computes tile (row, column), 0-based. Requires tiles (row - 1, column)
    /// and (row, column - 1) to be done, where they exist.
    void computeTile(int row, int column);

    /// The edit distance of the whole sequences: the bottom-right cell.
    /// Valid once every tile is done.
    std::uint32_t distance() const;

    /// True when both tables hold identical values on every tile edge.
    bool sameEdgesAs(const EditDistanceTiles& other) const;

    int gridSize() const { return grid; }
    int tileSize() const { return tile; }
    std::size_t sequenceLength() const { return length; }

private:
    const std::string& a;
    const std::string& b;
    const int grid;
    const int tile;
    const std::size_t length; // grid * tile

    // bottomRows[r] holds row r * tile of D (all length + 1 columns): row 0
    // is the top border, row r > 0 the bottom row of tile row r - 1.
    // rightColumns[c] holds column c * tile of D the same way.
    std::vector<std::vector<std::uint32_t>> bottomRows;
    std::vector<std::vector<std::uint32_t>> rightColumns;
};

/// Computes every tile on the calling thread, in row-major order (which
/// respects the dependencies): the sequential reference.
void computeAllTilesSequentially(EditDistanceTiles& tiles);

} // namespace CrvHxDemo
