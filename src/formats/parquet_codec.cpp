#include "formats/parquet_codec.hpp"

#include <algorithm>
#include <cstring>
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
    int rc = inflate(&zs, Z_FINISH);
    size_t produced = dst_size - zs.avail_out;
    inflateEnd(&zs);
    if ((rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_out == 0 && dst_size == 0)) ||
        produced != dst_size)
        corrupt(Codec::Gzip);
}

#ifdef VELMORA_HAVE_LZ4
// The older LZ4 codec is either Hadoop's framing (big-endian uncompressed
// and compressed lengths before each block) or a bare LZ4 block.
bool lz4_hadoop(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) {
    size_t in = 0, out = 0;
    auto be32 = [&](size_t at) {
        return uint32_t(src[at]) << 24 | uint32_t(src[at + 1]) << 16 | uint32_t(src[at + 2]) << 8 |
               uint32_t(src[at + 3]);
    };
    while (in < src_size) {
        if (src_size - in < 8) return false;
        uint32_t raw = be32(in), comp = be32(in + 4);
        in += 8;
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
            if (src_size != dst_size) fail("Uncompressed page size does not match its header");
            if (dst_size) std::memcpy(dst, src, dst_size);
            return;
        case Codec::Snappy: {
            size_t n = 0;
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
            thread_local Ctx tls;
            if (!tls.ctx) fail("Failed to start ZSTD decompression");
            size_t n = ZSTD_decompressDCtx(tls.ctx, dst, dst_size, src, src_size);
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
            size_t n = dst_size;
            if (BrotliDecoderDecompress(src_size, src, &n, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
                n != dst_size)
                corrupt(codec);
            return;
        }
#endif
        default:
            fail("Unsupported Parquet compression codec " + std::string(codec_name(codec)) + " (" +
                 std::to_string(int(codec)) + ")");
    }
}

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
            size_t n = ZSTD_compress(out.data() + base, out.size() - base, src, src_size,
                                     level ? level : 1);
            if (ZSTD_isError(n)) fail("ZSTD compression failed");
            out.resize(base + n);
            return;
        }
        case Codec::Gzip: {
            z_stream zs{};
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
            if (rc != Z_STREAM_END) fail("GZIP compression failed");
            out.resize(base + n);
            return;
        }
        default:
            fail("Writing with codec " + std::string(codec_name(codec)) + " is not supported");
    }
}

}  // namespace velmora::formats
