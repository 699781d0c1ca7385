#pragma once
// Decoding of one leaf column: pages read one at a time from the file,
// decompressed, their levels and values decoded, and handed out whole
// records at a time across row groups.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/byte_source.hpp"
#include "formats/decode_buffers.hpp"
#include "formats/parquet_codec.hpp"
#include "formats/parquet_encoding.hpp"
#include "formats/parquet_error.hpp"
#include "formats/parquet_metadata.hpp"
#include "formats/parquet_schema.hpp"

namespace velmora::formats {

// Bytes per stored value (booleans one byte); 0 for byte arrays.
int physical_width(const ColumnDescriptor& c);

// Levels and non-null values of one leaf column for one batch.
struct LeafBatch {
    std::vector<int16_t> def, rep;
    // Top-level flat columns keep validity instead of levels: one byte per
    // row, allocated only once a null shows up.
    std::vector<uint8_t> validity;
    int64_t nulls = 0;
    int64_t entries = 0;
    std::vector<uint8_t> fixed;  // physical values (booleans one byte each)
    ByteArrays var;
    int64_t values = 0;
};

// What the pages of one read's columns hold between batches (their rests,
// streams and dictionaries), against the share of memory the read has.
struct PageShare {
    size_t limit = 0;
    size_t held = 0;
};

// A page too expanded to hold, decompressed a window at a time.
struct PageStream {
    std::unique_ptr<PageInflater> inflater;
    std::vector<uint8_t> window;
    size_t len = 0;  // bytes of the window decompressed

    const uint8_t* end() const { return window.data() + len; }
    bool done() const { return !inflater || inflater->left() == 0; }
    // Moves what is left from `cur` (in the window) to its start and
    // decompresses after it until `need` bytes are there or the page ends;
    // returns the window's start.
    const uint8_t* refill(const uint8_t* cur, size_t need);
};

// Decoded values of one page, handed out in order.
class PageValues {
public:
    enum Mode { None, PlainFixed, PlainBytes, PlainBool, Dict, RleBool, Delta, DeltaLength, DeltaBytes, Split };

    Mode mode = None;
    int width = 0;
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    size_t bit_pos = 0;
    RleDecoder rle;
    DeltaDecoder delta;
    DeltaLengthDecoder delta_length;
    DeltaByteArrayDecoder delta_bytes;
    ByteStreamSplitDecoder split;
    // Set when the values come from a stream rather than a page in memory
    // (plain, dictionary indices and DELTA_BINARY_PACKED only).
    PageStream* stream = nullptr;

    // Back to no values, keeping the decode buffers' capacity for the next
    // page.
    void reset();
    // The bytes of the page still to be read, and a copy of them to `to`
    // (room for rest_size() bytes), from which reading goes on.
    size_t rest_size() const;
    void move_to(uint8_t* to);
    void take(size_t k, LeafBatch& out, const std::vector<uint8_t>& dict_fixed, const ByteArrays& dict_var,
              size_t dict_size);

private:
    // Makes `need` bytes from the read position available, where the page
    // holds them.
    void want(size_t need);
};

// Reads one leaf column across all row groups, record by record.
class ColumnReader {
public:
    // `flat`: the column is a top-level field with at most one definition
    // level, so its levels reduce to validity.
    ColumnReader(const ByteSource& src, const FileMetaData& meta, const ColumnDescriptor& desc, int column, bool flat,
                 ScratchBuffer& raw, ScratchBuffer& shared_page, PageShare& share)
        : src_(src), meta_(meta), desc_(desc), column_(column), width_(physical_width(desc)), raw_(raw),
          shared_page_(shared_page), share_(share), flat_(flat && desc.max_rep == 0 && desc.max_def <= 1) {}

    // Appends up to n whole records; returns how many were read (fewer only
    // at the end of the file).
    int64_t read_records(int64_t n, LeafBatch& out);

    // Nulls of a flat column stay out of its values: only validity and the
    // non-null values are produced (the reader's packed arrays).
    void keep_values_packed() { packed_ = true; }

    // Takes the page buffers from `pool`, and gives them back to it.
    void borrow_buffers(DecodeBuffers& pool) {
        page_buf_ = pool.take();
        dict_buf_ = pool.take();
    }
    void return_buffers(DecodeBuffers& pool) {
        pool.give(std::move(page_buf_));
        pool.give(std::move(dict_buf_));
    }

private:
    int64_t read_into(int64_t n, LeafBatch& out);
    bool open_next_chunk();
    bool next_page();
    void load_dictionary(const PageHeader& h, const uint8_t* data, size_t size);
    void load_data_page(const PageHeader& h, const uint8_t* data, size_t size);
    void set_values(Encoding enc, const uint8_t* data, size_t size, size_t non_null);
    // Sets up a page's levels to be read as they are consumed; false when
    // every level equals max_level and `out` was left unset (only when
    // `may_skip`).
    bool open_levels(Encoding enc, const uint8_t*& p, const uint8_t* end, int16_t max_level, LevelDecoder& out,
                     size_t n, bool length_prefixed, size_t v2_len, bool may_skip = false);
    // Decodes the levels of the page's next stretch into the window.
    void next_level_window();
    // Sets up a flat column's levels (one bit each) to be read as they are
    // consumed; false when every level is 1 (nothing to read).
    bool stream_def_levels(const uint8_t*& p, const uint8_t* end, size_t n, bool length_prefixed, size_t v2_len,
                           size_t& non_null);
    const uint8_t* page_data(const uint8_t* data, size_t size, size_t uncompressed, bool compressed);
    // Starts reading the page's values (`data`, compressed) as a stream when
    // it expands too far to be held past the read's share.
    bool stream_page(Encoding enc, const uint8_t* data, size_t size, size_t uncompressed, size_t page_bytes);
    // A streamed page's levels, ahead of its values, into stream_levels_.
    void read_stream_levels(Encoding rep, Encoding def, size_t n);
    // Brings the share up to what this column holds now.
    void recount();
    void consume(size_t from, size_t to, LeafBatch& out);
    void consume_levels(size_t from, size_t to, LeafBatch& out);
    [[noreturn]] void corrupt(const std::string& what) const {
        fail("Column " + column_name(desc_) + ": " + what);
    }

    const ByteSource& src_;
    const FileMetaData& meta_;
    const ColumnDescriptor& desc_;
    int column_;
    int width_;
    ScratchBuffer& raw_;  // pages copied out of a source that has no view; shared by all columns
    // Pages are decompressed into one buffer shared by all columns, which
    // stays in cache from one column to the next; a page that outlives its
    // batch moves what is left of it into the column's own page_buf_.
    ScratchBuffer& shared_page_;
    PageShare& share_;
    size_t dict_held_ = 0, page_held_ = 0, counted_ = 0;
    bool flat_;
    bool packed_ = false;

    size_t next_rg_ = 0;
    bool in_chunk_ = false;
    bool expect_record_start_ = false;
    Codec codec_ = Codec::Uncompressed;
    uint64_t chunk_pos_ = 0;
    uint64_t chunk_end_ = 0;
    int64_t chunk_values_ = 0;
    int64_t chunk_values_left_ = 0;
    int64_t chunk_rows_ = 0;
    int64_t chunk_rows_read_ = 0;

    bool has_dict_ = false;
    std::vector<uint8_t> dict_fixed_;
    ByteArrays dict_var_;
    size_t dict_size_ = 0;

    ScratchBuffer page_buf_;  // the rest of a page read across batches; reused page to page
    bool page_shared_ = false;  // the current page's values are in shared_page_
    ScratchBuffer dict_buf_;
    // Levels are decoded a window at a time: a page may hold 16M of them.
    static constexpr size_t kLevelWindow = 1024;
    LevelDecoder rep_levels_, def_levels_;
    bool def_window_ = false;  // definition levels go through the window
    std::vector<int16_t> win_rep_, win_def_;
    size_t win_start_ = 0, win_end_ = 0;  // the page's levels the window holds
    size_t page_n_ = 0;
    size_t page_pos_ = 0;
    bool page_all_valid_ = true;
    // A flat column's definition levels are read as they are consumed rather
    // than decoded for the whole page ahead: a page spans many batches, and
    // a wide file has thousands of pages open at once.
    bool def_streamed_ = false;
    RleDecoder def_stream_;
    PageValues values_;
    PageStream stream_;
    std::vector<uint8_t> stream_levels_;
};

}  // namespace velmora::formats
