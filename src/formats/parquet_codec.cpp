/*
 * Decompresses Parquet pages, whole or in pieces, and compresses pages for writing. A whole-page
 * decode must produce exactly the size the caller states, or it fails. For decoding in pieces,
 * can_stream tells whether a page qualifies; a PageInflater then keeps its own copy of the input
 * and the decoder's state, and each read lowers the count of bytes still owed. LZ4 and Brotli take
 * part only in builds that define their macros.
 */
#include "formats/parquet_codec.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <snappy.h>
#include <zlib.h>
#include <zstd.h>
#ifdef VELMORA_HAVE_LZ4
#include <lz4.h>
#endif
#ifdef VELMORA_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include "formats/parquet_error.hpp"

namespace velmora::formats {

std::string_view codec_name(Codec codec) {
    switch (codec) {
        case Codec::Uncompressed: return "UNCOMPRESSED";
        case Codec::Snappy: return "SNAPPY";
        case Codec::Gzip: return "GZIP";
        case Codec::Lzo: return "LZO";
        case Codec::Brotli: return "BROTLI";
        case Codec::Lz4: return "LZ4";
        case Codec::Zstd: return "ZSTD";
        case Codec::Lz4Raw: return "LZ4_RAW";
    }
    // Reached by a number outside the enum, so error messages can still be built for it.
    return "unknown";
}

namespace {

[[noreturn]] void corrupt(Codec codec) {
    fail("Corrupt " + std::string(codec_name(codec)) + " page data");
}

void inflate_gzip(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) {
    z_stream zs{};
    // 15 + 32: accept both gzip and zlib headers.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) fail("Failed to start GZIP decompression");
    zs.next_in = const_cast<uint8_t*>(src);
    zs.avail_in = uInt(src_size);
    zs.next_out = dst;
    zs.avail_out = uInt(dst_size);
    // Z_FINISH asks for the whole stream in one call, so Z_STREAM_END comes back only if all of it
    // fitted into dst.
    int rc = inflate(&zs, Z_FINISH);
    size_t produced = dst_size - zs.avail_out;
    inflateEnd(&zs);
    // An empty page has no output room, so zlib may answer Z_BUF_ERROR although nothing is
    // missing; that is accepted for dst_size 0 alone. Otherwise the stream must have ended and
    // filled dst exactly.
    if ((rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_out == 0 && dst_size == 0)) ||
        produced != dst_size)
        corrupt(Codec::Gzip);
}

#ifdef VELMORA_HAVE_LZ4
// The older LZ4 codec is either Hadoop's framing (big-endian uncompressed
// and compressed lengths before each block) or a bare LZ4 block.
bool lz4_hadoop(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) {
    // A mismatch returns false and does not fail, because the caller then tries the same bytes as
    // a bare block. dst may be partly written by then; that second attempt starts again at its
    // beginning.
    size_t in = 0, out = 0;
    auto be32 = [&](size_t at) {
        return uint32_t(src[at]) << 24 | uint32_t(src[at + 1]) << 16 | uint32_t(src[at + 2]) << 8 |
               uint32_t(src[at + 3]);
    };
    while (in < src_size) {
        if (src_size - in < 8) return false;
        uint32_t raw = be32(in), comp = be32(in + 4);
        in += 8;
        // Both lengths come from the data, so they are held against what is left of each buffer
        // before decoding. A header of 00 00 00 0A 00 00 00 07 gives raw 10 and comp 7: in moves
        // on by 15 in total, out by 10.
        if (comp > src_size - in || raw > dst_size - out) return false;
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src + in),
                                    reinterpret_cast<char*>(dst + out), int(comp), int(raw));
        if (n < 0 || uint32_t(n) != raw) return false;
        in += comp;
        out += raw;
    }
    return out == dst_size;
}
#endif

}  // namespace

void decompress(Codec codec, const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) {
    switch (codec) {
        case Codec::Uncompressed:
            // Nothing is decoded here, so the two sizes have to be equal before the copy, which
            // reads dst_size bytes from src.
            if (src_size != dst_size) fail("Uncompressed page size does not match its header");
            if (dst_size) std::memcpy(dst, src, dst_size);
            return;
        case Codec::Snappy: {
            size_t n = 0;
            // RawUncompress is not told how large dst is. The length stored in the data must
            // therefore be compared with dst_size before it runs, and the order of these
            // conditions ensures that.
            if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(src), src_size, &n) ||
                n != dst_size ||
                !snappy::RawUncompress(reinterpret_cast<const char*>(src), src_size,
                                       reinterpret_cast<char*>(dst)))
                corrupt(codec);
            return;
        }
        case Codec::Gzip:
            inflate_gzip(src, src_size, dst, dst_size);
            return;
        case Codec::Zstd: {
            // One context per thread: making one per page costs more than
            // decoding a small page.
            struct Ctx {
                ZSTD_DCtx* ctx = ZSTD_createDCtx();
                ~Ctx() { ZSTD_freeDCtx(ctx); }
            };
            // Built on a thread's first zstd page and freed when that thread ends. If creation
            // failed, the null stays, and later zstd pages on that thread fail too.
            thread_local Ctx tls;
            if (!tls.ctx) fail("Failed to start ZSTD decompression");
            size_t n = ZSTD_decompressDCtx(tls.ctx, dst, dst_size, src, src_size);
            // A frame that decodes without error but yields fewer bytes than dst_size is also
            // refused, since the rest of dst would be left unwritten.
            if (ZSTD_isError(n) || n != dst_size) corrupt(codec);
            return;
        }
#ifdef VELMORA_HAVE_LZ4
        case Codec::Lz4Raw: {
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                        int(src_size), int(dst_size));
            if (n < 0 || size_t(n) != dst_size) corrupt(codec);
            return;
        }
        case Codec::Lz4: {
            if (lz4_hadoop(src, src_size, dst, dst_size)) return;
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                        int(src_size), int(dst_size));
            if (n < 0 || size_t(n) != dst_size) corrupt(codec);
            return;
        }
#endif
#ifdef VELMORA_HAVE_BROTLI
        case Codec::Brotli: {
            // n goes in as the room in dst and comes out as the number of bytes written.
            size_t n = dst_size;
            if (BrotliDecoderDecompress(src_size, src, &n, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
                n != dst_size)
                corrupt(codec);
            return;
        }
#endif
        // Also takes LZ4 and Brotli pages when the build lacks their libraries, as their cases are
        // then compiled out.
        default:
            fail("Unsupported Parquet compression codec " + std::string(codec_name(codec)) + " (" +
                 std::to_string(int(codec)) + ")");
    }
}

namespace {

// can_stream, the decoder's own limit and held_bytes share this value. Raising it in one place
// only would make the decoder refuse accepted pages or make the memory estimate too low.
constexpr int kMaxStreamWindowLog = 23;  // 8 MiB

// The window a zstd frame asks of its decoder, read from its header (the
// frame format's own layout); none when the data does not start with a frame.
std::optional<uint64_t> zstd_window(const uint8_t* p, size_t n) {
    // Six bytes cover the magic number, the descriptor byte p[4] and the byte after it, which the
    // first branch reads.
    if (n < 6 || p[0] != 0x28 || p[1] != 0xB5 || p[2] != 0x2F || p[3] != 0xFD) return std::nullopt;
    const uint8_t fhd = p[4];
    const bool single_segment = fhd & 0x20;
    if (!single_segment) {
        const uint8_t wd = p[5];
        // The upper five bits of wd give a power of two and the lower three add eighths of it. For
        // 0x68 that is 2^23, exactly 8 MiB, which can_stream accepts; 0x69 adds one eighth, giving
        // 9 MiB, which it refuses.
        const uint64_t base = uint64_t(1) << (10 + (wd >> 3));
        return base + base / 8 * (wd & 7);
    }
    // One segment: the window is the content, whose size follows the
    // dictionary id.
    static constexpr size_t kDictIdBytes[] = {0, 1, 2, 4};
    static constexpr size_t kSizeBytes[] = {1, 2, 4, 8};
    // Such a frame has no window byte, so the dictionary id, if present, starts at offset 5 and
    // the size comes right after it.
    const size_t at = 5 + kDictIdBytes[fhd & 3];
    const size_t len = kSizeBytes[fhd >> 6];
    if (n < at + len) return std::nullopt;
    uint64_t size = 0;
    for (size_t i = 0; i < len; ++i) size |= uint64_t(p[at + i]) << (8 * i);
    // The two-byte form stores the size less 256: bytes 00 01 read as 256 and mean 512.
    return len == 2 ? size + 256 : size;
}

}  // namespace

// Owns the input copy and whichever decoder the codec needs. It lives on the heap because zlib's
// internal state points back to zs, which must not change address once initialised. The destructor
// releases only what was opened, so it also cleans up when the PageInflater constructor fails
// partway.
struct PageInflater::State {
    Codec codec;
    // zs.next_in points into this vector, so it must not be resized after construction.
    std::vector<uint8_t> in;
    // How far Zstd and Brotli have consumed the input; Gzip keeps its place in zs instead.
    size_t in_pos = 0;
    z_stream zs{};
    bool zs_open = false;
    ZSTD_DStream* zd = nullptr;
#ifdef VELMORA_HAVE_BROTLI
    BrotliDecoderState* br = nullptr;
#endif
    ~State() {
        if (zs_open) inflateEnd(&zs);
        if (zd) ZSTD_freeDStream(zd);
#ifdef VELMORA_HAVE_BROTLI
        if (br) BrotliDecoderDestroyInstance(br);
#endif
    }
};

bool PageInflater::can_stream(Codec codec, const uint8_t* src, size_t src_size) {
    switch (codec) {
        case Codec::Gzip:
            return true;
        case Codec::Zstd: {
            auto window = zstd_window(src, src_size);
            // A page whose window cannot be read is turned down just like one whose window is too
            // large.
            return window && *window <= (uint64_t(1) << kMaxStreamWindowLog);
        }
#ifdef VELMORA_HAVE_BROTLI
        case Codec::Brotli:
            return true;
#endif
        default:
            return false;
    }
}

PageInflater::PageInflater(Codec codec, const uint8_t* src, size_t src_size, size_t out_size)
    : st_(std::make_unique<State>()), left_(out_size) {
    State& st = *st_;
    st.codec = codec;
    // The copy lets the caller release src as soon as the constructor returns.
    st.in.assign(src, src + src_size);
    switch (codec) {
        case Codec::Gzip:
            if (inflateInit2(&st.zs, 15 + 32) != Z_OK) fail("Failed to start GZIP decompression");
            st.zs_open = true;
            st.zs.next_in = st.in.data();
            st.zs.avail_in = uInt(st.in.size());
            return;
        case Codec::Zstd:
            st.zd = ZSTD_createDStream();
            if (!st.zd || ZSTD_isError(ZSTD_DCtx_setParameter(st.zd, ZSTD_d_windowLogMax, kMaxStreamWindowLog)))
                fail("Failed to start ZSTD decompression");
            return;
#ifdef VELMORA_HAVE_BROTLI
        case Codec::Brotli:
            st.br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
            if (!st.br) fail("Failed to start BROTLI decompression");
            return;
#endif
        default:
            fail("Unsupported Parquet compression codec " + std::string(codec_name(codec)) + " (" +
                 std::to_string(int(codec)) + ")");
    }
}

// Defined here because unique_ptr can destroy State only where that type is complete.
PageInflater::~PageInflater() = default;

size_t PageInflater::held_bytes() const {
    // The decoders' own state: zlib's window and tables, zstd's window and
    // block buffer, brotli's ring buffer, at most.
    constexpr size_t kDecoderState = size_t(1) << 16;
    // An upper estimate, not a measurement: for Zstd 8 MiB plus 128 KiB, for Brotli 16 MiB,
    // otherwise 64 KiB, each on top of the input copy.
    size_t state = st_->codec == Codec::Zstd ? (size_t(1) << kMaxStreamWindowLog) + (size_t(1) << 17)
                   : st_->codec == Codec::Brotli ? size_t(16) << 20
                                                 : kDecoderState;
    return st_->in.capacity() + state;
}

size_t PageInflater::read(uint8_t* out, size_t n) {
    State& st = *st_;
    // The request is cut to what the page still owes, so the result is smaller than asked only at
    // the end of the page, and 0 once all has been read.
    n = std::min(n, left_);
    size_t done = 0;
    while (done < n) {
        size_t made = 0;
        bool stuck = false;
        switch (st.codec) {
            case Codec::Gzip: {
                st.zs.next_out = out + done;
                // avail_out is a 32-bit field in common builds, so one turn offers at most 1 GiB
                // and the loop covers the rest.
                st.zs.avail_out = uInt(std::min<size_t>(n - done, size_t(1) << 30));
                const uInt before = st.zs.avail_out;
                int rc = inflate(&st.zs, Z_NO_FLUSH);
                made = before - st.zs.avail_out;
                // Z_BUF_ERROR only says that this call could make no progress; the next line
                // decides whether that ends the read.
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) corrupt(st.codec);
                stuck = made == 0 && (rc == Z_STREAM_END || st.zs.avail_in == 0 || rc == Z_BUF_ERROR);
                break;
            }
            case Codec::Zstd: {
                ZSTD_outBuffer o{out + done, n - done, 0};
                ZSTD_inBuffer i{st.in.data(), st.in.size(), st.in_pos};
                size_t rc = ZSTD_decompressStream(st.zd, &o, &i);
                if (ZSTD_isError(rc)) corrupt(st.codec);
                made = o.pos;
                // A call may take in input, such as a header, without giving output yet. Only when
                // neither side moves is there nothing more to come; without this test the loop
                // would spin forever on a cut-off page.
                stuck = made == 0 && i.pos == st.in_pos;
                st.in_pos = i.pos;
                break;
            }
#ifdef VELMORA_HAVE_BROTLI
            case Codec::Brotli: {
                size_t avail_in = st.in.size() - st.in_pos;
                const uint8_t* next_in = st.in.data() + st.in_pos;
                size_t avail_out = n - done;
                uint8_t* next_out = out + done;
                BrotliDecoderResult rc =
                    BrotliDecoderDecompressStream(st.br, &avail_in, &next_in, &avail_out, &next_out, nullptr);
                if (rc == BROTLI_DECODER_RESULT_ERROR) corrupt(st.codec);
                made = (n - done) - avail_out;
                stuck = made == 0 && size_t(next_in - st.in.data()) == st.in_pos;
                st.in_pos = size_t(next_in - st.in.data());
                break;
            }
#endif
            default:
                // The constructor refuses every codec that has no case here.
                corrupt(st.codec);
        }
        // The data ends before the size its header gives.
        if (stuck) corrupt(st.codec);
        done += made;
    }
    left_ -= n;
    return n;
}

// Appends to out and leaves its earlier contents in place. The codecs other than Uncompressed grow
// it to a worst-case size, write from base on and trim it to the n bytes produced. src must not
// point into out, since growing may move the buffer.
void compress(Codec codec, const uint8_t* src, size_t src_size, std::vector<uint8_t>& out, int level) {
    size_t base = out.size();
    switch (codec) {
        case Codec::Uncompressed:
            out.insert(out.end(), src, src + src_size);
            return;
        case Codec::Snappy: {
            out.resize(base + snappy::MaxCompressedLength(src_size));
            size_t n = 0;
            snappy::RawCompress(reinterpret_cast<const char*>(src), src_size,
                                reinterpret_cast<char*>(out.data() + base), &n);
            out.resize(base + n);
            return;
        }
        case Codec::Zstd: {
            out.resize(base + ZSTD_compressBound(src_size));
            // Level 0 stands for the default, which is 1 here; Gzip below turns it into zlib's own
            // default, and Snappy ignores the level.
            size_t n = ZSTD_compress(out.data() + base, out.size() - base, src, src_size,
                                     level ? level : 1);
            if (ZSTD_isError(n)) fail("ZSTD compression failed");
            out.resize(base + n);
            return;
        }
        case Codec::Gzip: {
            z_stream zs{};
            // 15 + 16 selects the largest window and a gzip header and trailer in place of zlib's.
            if (deflateInit2(&zs, level ? level : Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                             Z_DEFAULT_STRATEGY) != Z_OK)
                fail("GZIP compression failed");
            out.resize(base + deflateBound(&zs, uLong(src_size)) + 32);
            zs.next_in = const_cast<uint8_t*>(src);
            zs.avail_in = uInt(src_size);
            zs.next_out = out.data() + base;
            zs.avail_out = uInt(out.size() - base);
            int rc = deflate(&zs, Z_FINISH);
            size_t n = out.size() - base - zs.avail_out;
            deflateEnd(&zs);
            // Checked after deflateEnd, so zlib's state is released on failure too. With all input
            // and enough room given, a single Z_FINISH call has to reach the end of the stream.
            if (rc != Z_STREAM_END) fail("GZIP compression failed");
            out.resize(base + n);
            return;
        }
        default:
            fail("Writing with codec " + std::string(codec_name(codec)) + " is not supported");
    }
}

}  // namespace velmora::formats
